// Fetching a guide from a real HTTP server on 127.0.0.1 and from files:
// compression told by header, name or bytes; the limits; every failure
// keeping the stored guide; the provider guide and its password; the
// worker that reports on the main loop.
#include <chrono>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/language.h"
#include "bench/xmltv_generator.h"
#include "guide/guide_database.h"
#include "guide/guide_error.h"
#include "guide/guide_feed.h"
#include "guide/guide_refresh.h"
#include "guide/guide_updater.h"
#include "guide/xmltv_time.h"
#include "providers/credential_store.h"
#include "providers/xtream_text.h"
#include "tests/guide/guide_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Request;
using test::Response;

// Midday of the date in the UK fixture's name. The fixture's clock returns it, so the fetch time
// can be compared exactly.
const int64_t NOON = utc_seconds(2021, 3, 13, 12, 0);

// Read from disk once, on first use. The static string lives until the program ends, so route
// handlers can refer to it at any time.
const std::string &uk_guide()
{
    static const std::string bytes =
        test::xmltv_fixture("iptv-org-epg-ontvtonight-uk-2021-03-13.xml");
    return bytes;
}

Response answer(std::string body, std::map<std::string, std::string> headers = {})
{
    Response response;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

// Each test gets its own server and options, and refresh() blocks until the guide is stored or has
// failed. Tests change the options before they refresh or build an updater.
class GuideFetch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_language("es");
        options.clock = [] { return NOON; };
        // Short enough that a stalled answer fails quickly, yet above the 100 ms pauses of the
        // slow route, which has to succeed.
        options.read_timeout_ms = 400;
        options.connect_timeout_ms = 2000;
    }

    GuideRefresh refresh(std::vector<GuideSource> sources)
    {
        return refresh_guide(sources, options);
    }

    GuideRefresh refresh(const std::string &url) { return refresh({GuideSource::address(url)}); }

    GuideRefreshOptions options;
    HttpServer server;
};

// One guide travels in six forms and has to give the same 2691 programmes each time. Afterwards
// the same compressed bytes are read from a file, and a missing file has to give an error.
TEST_F(GuideFetch, ToldCompressedByHeaderNameOrBytes)
{
    const std::string compressed = test::gzip(uk_guide());
    server.route("/plain.xml", [&](const Request &) { return answer(uk_guide()); });
    server.route("/by-header", [&](const Request &) {
        return answer(compressed, {{"Content-Encoding", "gzip"}});
    });
    server.route("/by-name.xml.gz", [&](const Request &) { return answer(compressed); });
    // Neither the path nor a header tells of compression here, so the body's own bytes have to.
    server.route("/by-bytes", [&](const Request &) { return answer(compressed); });
    // Raw deflate data has no signature at its start, unlike gzip; the header is what announces
    // it.
    server.route("/raw-deflate", [&](const Request &) {
        return answer(test::gzip(uk_guide(), true), {{"Content-Encoding", "deflate"}});
    });
    // The gzip data is spread over chunks of 1000 bytes, so decompression has to carry on across
    // their borders.
    server.route("/chunked", [&](const Request &) {
        Response response = answer(compressed);
        response.chunked_encoding = true;
        response.chunk = 1000;
        return response;
    });
    for (const char *path :
         {"/plain.xml", "/by-header", "/by-name.xml.gz", "/by-bytes", "/raw-deflate", "/chunked"}) {
        GuideRefresh result = refresh(server.url(path));
        EXPECT_TRUE(result.stored) << path << ": " << result.error;
        EXPECT_EQ(result.error, "") << path;
        EXPECT_EQ(result.info.programmes, 2691) << path;
        EXPECT_EQ(result.info.fetched_at, NOON);
    }
    // The first request is the one for /plain.xml: compression is offered before anything is known
    // about the answer. Header names are looked up in lower case.
    const Request first = server.requests().front();
    EXPECT_EQ(first.headers.at("accept-encoding"), "gzip, deflate");
    EXPECT_EQ(first.headers.at("user-agent"), "Orvalis/0.1 (+Linux)");
    // A newly opened database shows that the guide reached the disk and not just the returned
    // result.
    EXPECT_EQ(GuideDatabase().info().programmes, 2691);

    // A file picked by the user, plain or compressed.
    std::filesystem::path file = test::test_root() / "guide.xml.gz";
    test::write_file(file, compressed);
    GuideRefresh from_file = refresh({GuideSource::file(file)});
    EXPECT_TRUE(from_file.stored) << from_file.error;
    EXPECT_EQ(from_file.info.programmes, 2691);
    GuideRefresh missing = refresh({GuideSource::file(test::test_root() / "missing.xml")});
    EXPECT_FALSE(missing.stored);
    // The message ends with the system's own error text, which stays English here while the rest
    // is Spanish.
    EXPECT_EQ(missing.error, "No se pudo abrir la guía de programación: No such file or directory");
}

// A good guide is stored first, then each bad source is tried against it. The stored counts are
// read back after the failures, so a partial write would show.
TEST_F(GuideFetch, EveryFailureKeepsTheStoredGuide)
{
    server.route("/good.xml", [&](const Request &) { return answer(uk_guide()); });
    // Without a stored guide the later checks would have nothing to compare, so a failure stops
    // the test.
    ASSERT_TRUE(refresh(server.url("/good.xml")).stored);
    // 8 MiB of blanks shrink to several hundred times less, far past the allowed 100.
    std::string bomb = test::gzip(test::xmltv_document(std::string(8 * 1024 * 1024, ' ')));
    std::string damaged = test::gzip(uk_guide());
    // Flipping bits in the middle leaves the gzip header intact, so the damage comes to light only
    // after decompression has begun.
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    server.route("/error", [](const Request &) {
        Response response;
        response.status = 500;
        return response;
    });
    server.route("/truncated", [&](const Request &) {
        Response response = answer(uk_guide());
        response.cut_after = uk_guide().size() / 2;
        return response;
    });
    server.route("/silent", [&](const Request &) {
        Response response = answer(uk_guide());
        // 1500 ms of silence against a read time-out of 400 ms.
        response.stall = 1500ms;
        return response;
    });
    server.route("/slow", [&](const Request &) {
        Response response = answer(uk_guide());
        // Every pause is 100 ms, below the read time-out of 400 ms, however long the whole
        // transfer takes.
        response.chunk = 64 * 1024;
        response.chunk_pause = 100ms;
        return response;
    });
    // The answer arrives without an error status, so it is the lack of channels and programmes
    // that has to refuse it; otherwise an empty guide would replace the stored one.
    server.route("/html", [](const Request &) {
        return answer("<html><body>Service unavailable</body></html>");
    });
    server.route("/bomb.xml.gz", [&](const Request &) { return answer(bomb); });
    server.route("/damaged.xml.gz", [&](const Request &) { return answer(damaged); });
    struct Case {
        const char *path;
        std::string error;
    } cases[] = {
        {"/error",
         "No se pudo descargar la guía de programación: el servidor tuvo un error (HTTP 500)"},
        {"/truncated", "No se pudo descargar la guía de programación: "},
        {"/silent",
         "No se pudo descargar la guía de programación: el servidor tardó demasiado en responder"},
        {"/html", "La guía de programación no contiene canales ni programas."},
        {"/bomb.xml.gz",
         "La guía de programación comprimida se expande más de 100 veces su tamaño."},
        {"/damaged.xml.gz", "La guía de programación comprimida está dañada."},
    };
    // Only the start of the message is compared, because the text after the colon for /truncated
    // is left open. The database is opened anew in each round to see what is on disk after that
    // failure.
    for (const Case &c : cases) {
        GuideRefresh result = refresh(server.url(c.path));
        EXPECT_FALSE(result.stored) << c.path;
        EXPECT_TRUE(result.error.starts_with(c.error)) << c.path << ": " << result.error;
        GuideDatabase stored;
        EXPECT_EQ(stored.info().programmes, 2691) << c.path;
        EXPECT_EQ(stored.channels().size(), 98u) << c.path;
    }
    // A guide of many pieces whose gzip data stops short: the pieces read
    // before the end never reach the stored guide.
    uint64_t xml_bytes = 0;
    // The call also fills xml_bytes with the size before compression; the check below makes sure
    // the guide is large enough to be read in many pieces.
    std::string cut = bench::XmltvGenerator::gzipped(40, 2, NOON, xml_bytes);
    ASSERT_GT(xml_bytes, 4u * 1024 * 1024);
    // Keeping three quarters leaves valid data at the front and loses the gzip trailer at the end.
    cut.resize(cut.size() * 3 / 4);
    std::filesystem::path cut_file = test::test_root() / "cut.xml.gz";
    test::write_file(cut_file, cut);
    GuideRefresh short_gzip = refresh({GuideSource::file(cut_file)});
    EXPECT_FALSE(short_gzip.stored);
    EXPECT_EQ(short_gzip.error, "La guía de programación comprimida está dañada.");
    EXPECT_EQ(GuideDatabase().info().programmes, 2691);

    // Certificates are verified: a server nobody vouches for is refused.
    HttpServer untrusted(true);
    untrusted.route("/guide.xml", [&](const Request &) { return answer(uk_guide()); });
    GuideRefresh refused = refresh(untrusted.url("/guide.xml"));
    EXPECT_FALSE(refused.stored);
    EXPECT_TRUE(refused.error.starts_with("No se pudo descargar la guía de programación: "))
        << refused.error;
    // The same address succeeds once its certificate is accepted, so the refusal above came from
    // the certificate. The setting does not belong to the options, so it is taken back right after
    // this one refresh.
    set_http_extra_ca_file(untrusted.certificate_file());
    GuideRefresh trusted = refresh(untrusted.url("/guide.xml"));
    set_http_extra_ca_file("");
    EXPECT_TRUE(trusted.stored) << trusted.error;

    // A slow server that keeps sending within the read time-out is read.
    GuideRefresh slow = refresh(server.url("/slow"));
    EXPECT_TRUE(slow.stored) << slow.error;
    // After all these failures and successes no file of this name may remain beside the database.
    EXPECT_FALSE(std::filesystem::exists(guide_database_path().string() + ".new"));
}

// Three sources, the middle one breaking off, have to give the sum of the two whole ones. A second
// refresh in which no source works then has to leave that sum in place.
TEST_F(GuideFetch, SeveralSourcesMakeOneGuideAndAFailedOneAddsNothing)
{
    server.route("/uk.xml", [&](const Request &) { return answer(uk_guide()); });
    server.route("/ar.xml", [](const Request &) {
        return answer(test::xmltv_fixture("iptv-org-epg-epgshare01-ar-2025-02-08.xml"));
    });
    server.route("/broken.xml", [&](const Request &) {
        // Channels and programmes arrive, then the connection breaks.
        Response response = answer(test::xmltv_fixture("iptv-org-epg-makrodigital-2025-02-16.xml"));
        // Just the last 100 bytes are missing, so nearly all of this source has been read when it
        // fails; anything kept from it would raise the counts below.
        response.cut_after = response.body.size() - 100;
        return response;
    });
    options.clock = [] { return utc_seconds(2021, 3, 13); };
    GuideRefresh both = refresh({GuideSource::address(server.url("/uk.xml")),
                                 GuideSource::address(server.url("/broken.xml")),
                                 GuideSource::address(server.url("/ar.xml"))});
    // A refresh can be stored and still carry an error: the good sources count, and the message
    // tells of the broken one.
    EXPECT_TRUE(both.stored);
    EXPECT_TRUE(both.error.starts_with("No se pudo descargar la guía de programación"))
        << both.error;
    // 98 channels come from the UK guide, which leaves 2 for the other good source.
    EXPECT_EQ(both.info.channels, 100);
    EXPECT_EQ(both.info.programmes, 2691 + 203);
    // The fingerprint covers the sources as requested, including the one that failed.
    EXPECT_EQ(both.info.sources, sources_fingerprint(std::vector<GuideSource>{
                                     GuideSource::address(server.url("/uk.xml")),
                                     GuideSource::address(server.url("/broken.xml")),
                                     GuideSource::address(server.url("/ar.xml"))}));

    // The path /nowhere has no route, so neither source can deliver a guide.
    GuideRefresh none = refresh({GuideSource::address(server.url("/broken.xml")),
                                 GuideSource::address(server.url("/nowhere"))});
    EXPECT_FALSE(none.stored);
    EXPECT_EQ(GuideDatabase().info().programmes, 2691 + 203);
}

// The same source is refreshed with no password, a wrong one and the right one. The password has
// to reach the server, and must not appear in the output, the source fingerprint or the database
// file.
TEST_F(GuideFetch, TheProviderGuideCarriesThePasswordOnlyInItsRequest)
{
    // The blank, slash, ampersand and equals sign need escaping in a query, so the plain and the
    // encoded forms differ and have to be searched for separately.
    const std::string secret = "Zq9!Leak pass/word&=K7";
    server.route("/xmltv.php", [&](const Request &request) {
        // The count comes first because at() throws on a missing key.
        if (request.query.count("username") == 0 || request.query.at("username") != "ana" ||
            request.query.at("password") != secret) {
            Response refused;
            refused.status = 401;
            return refused;
        }
        return answer(uk_guide());
    });
    CredentialStore credentials(nullptr);
    // The options keep a pointer, so the store has to outlive the refreshes below. Passwords added
    // later are found through it.
    options.credentials = &credentials;
    std::string address = server.url("/");
    // Drops the final slash. The source and the stored passwords use this same address and user
    // name, which is how they are matched.
    address.pop_back();
    GuideSource source = GuideSource::provider(address, "ana");

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    GuideRefresh without = refresh({source});
    credentials.store(address, "ana", "wrong", false);
    GuideRefresh wrong = refresh({source});
    credentials.store(address, "ana", secret, false);
    GuideRefresh right = refresh({source});
    // Capturing ends here, after the last refresh and before the checks, so the text holds what
    // the three refreshes printed.
    std::string output =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(without.error,
              "Vuelve a conectar la cuenta del proveedor para cargar la guía de programación.");
    EXPECT_EQ(wrong.error,
              "No se pudo descargar la guía de programación: el servidor denegó el acceso (HTTP "
              "401)");
    EXPECT_TRUE(right.stored) << right.error;
    EXPECT_EQ(right.info.programmes, 2691);
    // The server compares the decoded value, so the special characters survived the trip.
    EXPECT_EQ(server.requests().back().query.at("password"), secret);
    for (const std::string &form : {secret, form_encode(secret), percent_encode(secret)}) {
        EXPECT_EQ(output.find(form), std::string::npos);
        EXPECT_EQ(right.info.sources.find(form), std::string::npos);
        // The raw bytes of the database file are searched, which covers text in whatever table it
        // might stand.
        std::string stored = test::read_file(guide_database_path());
        EXPECT_EQ(stored.find(form), std::string::npos);
    }
    EXPECT_EQ(source.describe(), "provider 127.0.0.1");
}

// The limit is passed in as 1000 bytes: the first piece of 600 fits, the second goes past it. The
// message names 2 GB because its text does not follow the limit given here.
TEST_F(GuideFetch, RefusesAGuidePastItsSizeLimit)
{
    XmltvReader reader([](GuideChannel &&) {}, [](GuideProgramme &&) {});
    GuideFeed feed(reader, GuideFeed::Hint::kNone, 1000);
    std::string guide = test::xmltv_document(std::string(2000, ' '));
    try {
        feed.feed(guide.substr(0, 600));
        feed.feed(guide.substr(600));
        FAIL() << "not refused";
    } catch (const GuideError &error) {
        EXPECT_STREQ(error.what(), "La guía de programación supera el límite de 2 GB.");
    }
}

// Covers a refresh that completes, one that is cancelled and one whose updater is destroyed.
// Results arrive only while this thread runs the main loop, so the test has to turn it by hand.
TEST_F(GuideFetch, TheUpdaterReportsOnTheMainLoopAndCanBeCancelled)
{
    server.route("/guide.xml", [&](const Request &) { return answer(uk_guide()); });
    server.route("/endless", [&](const Request &) {
        Response response = answer(uk_guide());
        // At 1024 bytes every 200 ms the guide takes longer than the 20 seconds the test waits, so
        // the transfer is still under way when it is cancelled.
        response.chunk = 1024;
        response.chunk_pause = 200ms;
        return response;
    });
    options.read_timeout_ms = 5000;
    // Starts one refresh and turns the main loop until it reports. The callback runs on this
    // thread, so done needs no lock; it stays empty if the 20 seconds pass without a report.
    auto run = [&](GuideUpdater &updater, const std::string &path, bool cancel) {
        std::optional<GuideRefresh> done;
        EXPECT_TRUE(updater.start({GuideSource::address(server.url(path))},
                                  [&](GuideRefresh result) { done = std::move(result); }));
        // The main loop has not turned since the first start, so that refresh has not reported yet
        // and a second one has to be turned down.
        EXPECT_FALSE(updater.start({}, [](GuideRefresh) {}));
        if (cancel) {
            // Gives the worker time to get into the transfer, so that the cancel interrupts a
            // running download.
            g_usleep(300 * 1000);
            updater.cancel();
        }
        auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
        EXPECT_FALSE(updater.running());
        return done;
    };
    // One updater serves both runs, so it has to be ready again after a report.
    GuideUpdater updater(options);
    std::optional<GuideRefresh> stored = run(updater, "/guide.xml", false);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->stored);
    std::optional<GuideRefresh> cancelled = run(updater, "/endless", true);
    ASSERT_TRUE(cancelled);
    // Cancelling still produces a report, marked as cancelled and without an error text; the guide
    // from the first run stays stored.
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(cancelled->error, "");
    EXPECT_EQ(GuideDatabase().info().programmes, 2691);

    // An updater destroyed while it reads waits for its thread and reports
    // nothing.
    bool reported = false;
    {
        // The inner block destroys the updater while its transfer runs. The flag lies outside the
        // block, so a late callback could still set it.
        GuideUpdater leaving(options);
        leaving.start({GuideSource::address(server.url("/endless"))},
                      [&](GuideRefresh) { reported = true; });
        g_usleep(100 * 1000);
    }
    // Handles whatever is still queued on the main loop: a report left behind by the destroyed
    // updater would run here and set the flag.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(reported);
}

// A system out of threads fails the refresh with a message; the next
// refresh runs once threads start again.
TEST_F(GuideFetch, AnUpdaterWhoseThreadCannotStartReportsAnError)
{
    server.route("/guide.xml", [&](const Request &) { return answer(uk_guide()); });
    GuideUpdater updater(options);
    // Takes the result by reference, so the loop sees the value that the callback sets while the
    // main loop turns.
    auto wait_for = [](const std::optional<GuideRefresh> &done) {
        auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    };
    std::optional<GuideRefresh> failed;
    {
        // Threads are blocked only for the start call. It still returns true, and the failure
        // comes through the callback like any other result.
        test::NoNewThreads no_threads;
        EXPECT_TRUE(updater.start({GuideSource::address(server.url("/guide.xml"))},
                                  [&](GuideRefresh result) { failed = std::move(result); }));
    }
    wait_for(failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "No se pudo actualizar la guía de programación: el sistema no pudo "
                             "iniciar otro hilo de trabajo");
    EXPECT_FALSE(updater.running());

    // The same updater is used again, so the failed start must not have left it marked as running.
    std::optional<GuideRefresh> stored;
    EXPECT_TRUE(updater.start({GuideSource::address(server.url("/guide.xml"))},
                              [&](GuideRefresh result) { stored = std::move(result); }));
    wait_for(stored);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->stored);
}

} // namespace
} // namespace orvalis
