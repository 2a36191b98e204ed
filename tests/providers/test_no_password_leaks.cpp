// Runs the provider code through success and every kind of failure with a
// distinctive password, then looks for that password in everything the run
// produced: messages, captured output and every file under the test root.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json_writer.h"
#include "base/language.h"
#include "catalog/m3u_reader.h"
#include "providers/credential_store.h"
#include "providers/stream_url.h"
#include "providers/xtream_client.h"
#include "providers/xtream_text.h"
#include "state/library.h"
#include "state/paths.h"
#include "tests/providers/xtream_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

using test::Response;
using test::XtreamTestServer;

// The space, slash, ampersand and equals sign all need escaping in a URL, so the encoded password
// differs from the raw one and both have to be searched for.
constexpr const char *SECRET = "Zq9!Leak pass/word&=K7";

// Besides the raw text and the two encodings, the list holds the piece before the space and the
// piece after the slash. A message that splits or truncates the password at one of those
// characters is therefore still caught.
std::vector<std::string> secret_forms()
{
    return {SECRET, form_encode(SECRET), percent_encode(SECRET), "Zq9!Leak", "word&=K7"};
}

void expect_clean(const std::string &where, const std::string &text)
{
    for (const std::string &form : secret_forms())
        EXPECT_EQ(text.find(form), std::string::npos) << where << " holds the password";
}

// The run has a fixed order: one successful connect, then the failures, then the end of the
// capture, and only then the checks. The checks first prove that the password really was in use,
// since a search that finds nothing would otherwise mean little.
TEST(NoPasswordLeaks, NowhereInMessagesOutputOrFiles)
{
    set_language("es");
    setenv("ORVALIS_DEBUG", "1", 1);
    XtreamTestServer server;
    server.set_password(SECRET);
    XtreamClient client;
    // Must stay below the 1000 ms stall used further down, or the slow answer would count as a
    // success and the message total would be wrong.
    client.set_timeout_for_testing(300);
    std::vector<std::string> messages;
    // Keeps the text of whatever the call throws. A call that succeeds adds nothing, so the size
    // of `messages` also records how many calls failed.
    auto attempt = [&](auto &&call) {
        try {
            call();
        } catch (const std::exception &error) {
            messages.push_back(error.what());
        }
    };

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();

    // Runs before a failing answer is installed, because the profile and channels obtained here
    // feed the address, library and count checks below.
    XtreamResult result = client.connect(server.address(), "ana", SECRET);
    std::vector<Channel> episodes =
        client.get_series_episodes(server.address(), "ana", SECRET, "1");

    // Every failure the client can report, each with the password in the query.
    auto fail_with = [&](Response response, const char *action = "") {
        // An installed answer stays in force for later rounds. The default empty action affects
        // the account request and leaves the series request working until `get_series_info` gets
        // its own answer.
        server.answer(action, std::move(response));
        attempt([&] { client.connect(server.address(), "ana", SECRET); });
        attempt([&] { client.get_series_episodes(server.address(), "ana", SECRET, "1"); });
    };
    Response status;
    status.status = 500;
    fail_with(status);
    status.status = 401;
    fail_with(status);
    Response html;
    // The page repeats the password, so an error message that quoted the server's reply would be
    // caught.
    html.body = "<html>" + std::string(SECRET) + "</html>";
    fail_with(html);
    fail_with(html, "get_series_info");
    Response slow;
    slow.body = "{}";
    slow.stall = std::chrono::milliseconds(1000);
    fail_with(slow);
    Response cut;
    // Complete, this body is an accepted account, so it is the cut that makes the call fail.
    cut.body = R"({"user_info":{"auth":1}})";
    cut.cut_after = 5;
    fail_with(cut);
    XtreamTestServer untrusted(true);
    attempt([&] { client.connect(untrusted.address(), "ana", SECRET); });
    attempt([&] { client.connect("127.0.0.1:1", "ana", SECRET); });
    // Here the password is part of the address itself, which must be refused without quoting what
    // was typed.
    attempt([&] { client.connect("http://ana:" + std::string(SECRET) + "@host", "ana", SECRET); });

    // Addresses are built, used and dropped; their failures name nothing.
    std::string real = resolve_stream_url("xtream://live/1.ts", result.profile, SECRET);
    attempt([&] { resolve_stream_url("xtream://show/1", result.profile, SECRET); });
    attempt([&] {
        resolve_stream_url("xtream://live/1.ts", {{"server", "ftp://x"}, {"username", "a"}},
                           SECRET);
    });

    CredentialStore store(nullptr);
    store.store(server.address(), "ana", SECRET, true);
    std::string remembered = store.lookup(server.address(), "ana");

    // The capture has to end before the first expectation, so that the test framework's own output
    // is not searched.
    std::string output =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    // Three rounds fail only in `connect` (3), the three from the `get_series_info` answer onwards
    // fail in both calls (6), and the five single attempts add 5, which makes 14.
    EXPECT_EQ(messages.size(), 14u);
    // The resolved address must contain the password: it is the one place where it belongs, and
    // `real` is never searched for leaks.
    EXPECT_NE(real.find(percent_encode(SECRET)), std::string::npos);
    EXPECT_EQ(remembered, SECRET);
    EXPECT_EQ(result.playlist.channels.size(), 8u);
    EXPECT_EQ(episodes.size(), 2u);

    // What the library would store: the catalogue records and the profile.
    JsonWriter writer;
    writer.begin_object().key("provider").begin_object();
    for (const auto &[key, value] : result.profile)
        writer.key(key).string(value);
    writer.end_object().key("channels").begin_array();
    for (const Channel &channel : to_channels(result.playlist.channels))
        channel.to_dict(writer);
    for (const Channel &episode : episodes)
        episode.to_dict(writer);
    writer.end_array().end_object();
    // Written under the test root so that the directory walk below reads it like every other file
    // there.
    write_file_atomically(test::test_root() / "data" / "orvalis" / "library.json", writer.str());

    for (const std::string &message : messages)
        expect_clean("message \"" + message + "\"", message);
    expect_clean("captured output", output);
    expect_clean("account message", result.account_message);
    int files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(test::test_root())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        expect_clean(entry.path().string(), contents.str());
    }
    // Guards against a walk that found nothing and so passed without checking a file.
    EXPECT_GE(files, 1);
    unsetenv("ORVALIS_DEBUG");
}

TEST(NoPasswordLeaks, AProviderPlaylistAddressIsStoredWithoutItsPassword)
{
    set_language("es");
    test::HttpServer server;
    // The channel address carries `x` in the password position, so it can be stored unchanged
    // without setting off the search for SECRET.
    server.route("/get.php", [](const test::Request &) {
        Response answer;
        answer.body = "#EXTM3U\n#EXTINF:-1,Uno\nhttp://127.0.0.1/live/ana/x/1.ts\n";
        return answer;
    });
    // Two parameters carry the password, one of them in upper case. Both values must become `***`
    // while the names, their spelling, their order and the other parameters survive.
    const std::string query = "/get.php?username=ana&password=" + percent_encode(SECRET) +
                              "&PWD=" + percent_encode(SECRET) + "&type=m3u_plus";
    Playlist playlist = load_url(server.url(query));
    Library library;
    library.replace(std::move(playlist));

    EXPECT_EQ(library.source,
              server.url("/get.php?username=ana&password=***&PWD=***&type=m3u_plus"));
    // The channel addresses are the playlist's own and stay as given.
    EXPECT_EQ(library.channels()[0].url(), "http://127.0.0.1/live/ana/x/1.ts");
    // Checks both files the library keeps, since a clean `source` in memory does not prove what
    // reached the disk.
    for (const fs::path &file : {library.path, library.state_path})
        expect_clean(file.string(), test::read_file(file));
}

} // namespace
} // namespace orvalis
