// The client against a real local provider over HTTP and HTTPS, with the
// faults real servers show.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/language.h"
#include "providers/xtream_client.h"
#include "tests/providers/xtream_test_server.h"

namespace orvalis {
namespace {

using test::Request;
using test::Response;
using test::XtreamTestServer;

// The tests log in with the pair that the server compares each request against, so a refusal has
// to be provoked by passing something else.
constexpr const char *USER = XtreamTestServer::USERNAME;
constexpr const char *PASSWORD = XtreamTestServer::PASSWORD;

// Each test gets its own client. The language is fixed before each test because the expected
// errors are literal Spanish texts.
class XtreamClientTest : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }

    // Turns the outcome of a connect into text, so that success and failure can be compared in one
    // line. Only XtreamError is caught; another exception type escapes and fails the test.
    std::string connect_error(const std::string &server, const std::string &password = PASSWORD)
    {
        try {
            client.connect(server, USER, password);
        } catch (const XtreamError &error) {
            return error.what();
        }
        return "(no error)";
    }

    XtreamClient client;
};

// Picks the channels of one content type and keeps their order. The converted list is a temporary
// that lives until the loop ends, so its elements can be moved out instead of copied.
std::vector<Channel> of_type(const XtreamResult &result, const std::string &type)
{
    std::vector<Channel> out;
    for (Channel &channel : to_channels(result.playlist.channels))
        if (channel.content_type == type)
            out.push_back(std::move(channel));
    return out;
}

TEST_F(XtreamClientTest, ConnectsAndSendsTheRequestsAsTheApiWants)
{
    XtreamTestServer server(false, "/panel");
    // The slash at the end and the spaces around the name are there to be removed: the checks
    // below expect a bare "ana" in the query and the address without its slash in the profile.
    XtreamResult result = client.connect(server.address() + "/", "  ana ", PASSWORD);
    EXPECT_EQ(of_type(result, "live").size(), 4u);
    EXPECT_EQ(of_type(result, "movie").size(), 2u);
    EXPECT_EQ(of_type(result, "series").size(), 2u);
    EXPECT_EQ(of_type(result, "movie")[0].group, "Action");
    EXPECT_EQ(result.profile.at("server"), server.address());

    std::vector<Request> requests = server.http().requests();
    // Seven is the account check plus a category list and an entry list for each of live, movies
    // and series.
    ASSERT_EQ(requests.size(), 7u);
    // The account check comes first and alone; the password travels encoded.
    EXPECT_EQ(requests[0].target, "/panel/player_api.php?username=ana&password=s3cret+%26+%3D%3F");
    std::set<std::string> actions;
    for (const Request &request : requests) {
        EXPECT_EQ(request.path, "/panel/player_api.php");
        EXPECT_EQ(request.headers.at("user-agent"), "Orvalis/0.2 (+Linux)");
        EXPECT_EQ(request.headers.at("accept"), "application/json");
        // The parsed query holds the decoded value, so it equals the plain password although the
        // raw target carries "s3cret+%26+%3D%3F".
        EXPECT_EQ(request.query.at("password"), PASSWORD);
        if (request.query.count("action"))
            actions.insert(request.query.at("action"));
    }
    // Six different actions among seven requests, the first of which has none, means that no list
    // was asked for twice.
    EXPECT_EQ(actions.size(), 6u);
    // The list requests run in parallel, so any of the six may be logged second; only what they
    // share is checked.
    EXPECT_EQ(requests[1].target.find("/panel/player_api.php?username=ana&password="), 0u);
    EXPECT_NE(requests[1].target.find("&action=get_"), std::string::npos);
}

TEST_F(XtreamClientTest, CatalogueRequestsRunFourAtATime)
{
    XtreamTestServer server;
    // The first counts the requests being answered at this moment, the second keeps the highest
    // count seen. Both are atomic because the hook runs on several server threads at once.
    std::atomic<int> running{0}, most{0};
    server.on_request([&](const Request &request) {
        if (!request.query.count("action"))
            return;
        int now = ++running;
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the stored value is at least now: with now at 3 and 4 stored meanwhile by another
        // thread, nothing is written.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds each request long enough for the others to arrive, otherwise quick answers might
        // not overlap and the peak would come out too low.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --running;
    });
    XtreamResult result = client.connect(server.address(), USER, PASSWORD);
    EXPECT_EQ(result.playlist.channels.size(), 8u);
    // Six lists are wanted, so a higher limit could show up as 5 or 6 and a lower one as less than
    // 4.
    EXPECT_EQ(most.load(), 4);
}

TEST_F(XtreamClientTest, HttpsWithATrustedCertificate)
{
    XtreamTestServer server(true);
    // The test server's certificate is not known to the system, so it is added as an extra
    // authority for the first connection.
    set_http_extra_ca_file(server.http().certificate_file());
    XtreamResult result = client.connect(server.address(), USER, PASSWORD);
    EXPECT_EQ(result.playlist.channels.size(), 8u);
    set_http_extra_ca_file("");

    XtreamTestServer untrusted(true);
    // Code 60 is curl's error for a peer certificate that it cannot verify.
    EXPECT_EQ(connect_error(untrusted.address()),
              "No se pudo contactar con el proveedor: no se pudo establecer una conexión segura "
              "con el servidor (curl 60).");
    // The TLS handshake fails before any HTTP is sent, so the request with the user name and
    // password in its query does not reach the server.
    EXPECT_TRUE(untrusted.http().requests().empty());
}

TEST_F(XtreamClientTest, AccountCheckFailures)
{
    XtreamTestServer server;
    struct Case {
        Response response;
        const char *message;
    };
    auto with = [](int status, std::string body) {
        Response response;
        response.status = status;
        response.body = std::move(body);
        return response;
    };
    // The body is a valid account answer, so only the cut can make this case fail. Code 18 is
    // curl's error for a transfer that ends before its announced length.
    Response cut = with(200, R"({"user_info":{"auth":1,"status":"Active"}})");
    cut.cut_after = 10;
    // The cases separate the stages of the check: the HTTP status, then whether the body is JSON,
    // then whether it holds an account, then whether that account is accepted. Only 401 and 403
    // are read as refused credentials; other bad statuses show their number.
    std::vector<Case> cases = {
        {with(401, "{}"), "El servidor rechazó el usuario o la contraseña."},
        {with(403, "{}"), "El servidor rechazó el usuario o la contraseña."},
        {with(500, "{}"),
         "No se pudo contactar con el proveedor: el servidor tuvo un error (HTTP 500)."},
        {with(404, "not here"), "No se pudo contactar con el proveedor: el servidor no encontró lo "
                                "que se pidió (HTTP 404)."},
        {with(200, "<!DOCTYPE html><html><body>Panel</body></html>"),
         "El servidor no devolvió una respuesta IPTV válida."},
        {with(200, "[]"), "El servidor no reconoce el acceso de proveedor IPTV."},
        {with(200, R"({"user_info":{"auth":0}})"), "El usuario o la contraseña no son válidos."},
        {cut, "No se pudo contactar con el proveedor: la conexión se cortó antes de terminar (curl "
              "18)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        server.answer("", c.response);
        EXPECT_EQ(connect_error(server.address()), c.message);
    }
    // With a good account answer back in place, the refusal of "wrong" comes from the server's own
    // credential check and not from a prepared answer.
    server.answer_user_info(XtreamTestServer::sample_user_info());
    EXPECT_EQ(connect_error(server.address(), "wrong"),
              "El usuario o la contraseña no son válidos.");
    EXPECT_EQ(connect_error(server.address(), ""), "Escribe la contraseña.");
    // The helper sends the fixed user name, so the blank one needs a direct call. Reaching
    // ADD_FAILURE means that connect accepted it.
    try {
        client.connect(server.address(), "  ", PASSWORD);
        ADD_FAILURE();
    } catch (const XtreamError &error) {
        EXPECT_STREQ(error.what(), "Escribe el nombre de usuario.");
    }
    // Nothing beyond the account check was asked for after a refusal.
    for (const Request &request : server.http().requests())
        EXPECT_EQ(request.query.count("action"), 0u);
}

TEST_F(XtreamClientTest, NobodyListening)
{
    // The inner scope ends the server but keeps its port number, which gives a port that was just
    // in use and now has no listener. Code 7 is curl's failure to connect.
    uint16_t port;
    {
        test::HttpServer gone;
        port = gone.port();
    }
    // The address has no scheme here, and the client is still expected to get as far as the
    // connection.
    EXPECT_EQ(connect_error("127.0.0.1:" + std::to_string(port)),
              "No se pudo contactar con el proveedor: el servidor rechazó la conexión (curl 7).");
}

TEST_F(XtreamClientTest, SlowAnswerTimesOut)
{
    XtreamTestServer server;
    Response slow;
    slow.body = R"({"user_info":{"auth":1}})";
    // The stall is five times the 300 ms timeout set below, so the client has to give up first.
    slow.stall = std::chrono::milliseconds(1500);
    server.answer("", slow);
    client.set_timeout_for_testing(300);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_error(server.address()),
              "No se pudo contactar con el proveedor: el servidor tardó demasiado en responder.");
    // The bound lies under the 1500 ms stall, which proves that the client stopped waiting and did
    // not just fail after the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

    // A slow list only empties its own part.
    server.answer_user_info(XtreamTestServer::sample_user_info());
    Response slow_list;
    slow_list.body = "[]";
    slow_list.stall = std::chrono::milliseconds(1500);
    server.answer("get_series", slow_list);
    XtreamResult result = client.connect(server.address(), USER, PASSWORD);
    EXPECT_TRUE(of_type(result, "series").empty());
    EXPECT_EQ(of_type(result, "live").size(), 4u);
    // The list of failed kinds tells a series list that could not be loaded from one that is
    // really empty.
    EXPECT_EQ(result.failed_kinds, std::vector<ContentKind>{ContentKind::SERIES});
}

TEST_F(XtreamClientTest, OneFailingListLeavesTheRest)
{
    XtreamTestServer server;
    // The complete catalogue is kept as the earlier state from which the missing movies are
    // restored further down.
    const XtreamResult whole = client.connect(server.address(), USER, PASSWORD);
    EXPECT_TRUE(whole.failed_kinds.empty());
    server.answer_json("get_vod_streams", "{}", 503);
    XtreamResult result = client.connect(server.address(), USER, PASSWORD);
    EXPECT_TRUE(of_type(result, "movie").empty());
    EXPECT_EQ(of_type(result, "live").size(), 4u);
    EXPECT_EQ(of_type(result, "series").size(), 2u);
    EXPECT_EQ(result.failed_kinds, std::vector<ContentKind>{ContentKind::MOVIE});
    // A refresh puts the movies it had back, where they stood.
    keep_failed_kinds(result, whole.playlist.channels);
    std::vector<Channel> kept = to_channels(result.playlist.channels);
    std::vector<Channel> before = to_channels(whole.playlist.channels);
    // The sizes are asserted first because the loop uses the index of one list in the other.
    ASSERT_EQ(kept.size(), before.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].id(), before[i].id()) << i;

    server.answer_json("get_vod_streams", XtreamTestServer::fixture("ektotv-get_vod_streams.json"));
    // Now the movie list works and its categories fail. The movies stay, under the default group,
    // but the kind still counts as failed.
    server.answer_json("get_vod_categories", "boom", 500);
    result = client.connect(server.address(), USER, PASSWORD);
    for (const Channel &movie : of_type(result, "movie"))
        EXPECT_EQ(movie.group, "Sin categoría");
    EXPECT_EQ(of_type(result, "movie").size(), 2u);
    EXPECT_EQ(result.failed_kinds, std::vector<ContentKind>{ContentKind::MOVIE});

    // With all three entry lists unreadable nothing is left to show, and connect throws instead of
    // returning an empty catalogue.
    for (const char *action : {"get_live_streams", "get_vod_streams", "get_series"})
        server.answer_json(action, "<html></html>");
    EXPECT_EQ(connect_error(server.address()),
              "La cuenta es válida, pero no contiene canales, películas ni series.");
}

TEST_F(XtreamClientTest, FollowsARedirectWithTheHeaders)
{
    XtreamTestServer server(false, "/moved");
    server.http().route("/player_api.php", [](const Request &request) {
        Response response;
        response.status = 302;
        // The query has to be carried over to the new place, or the credentials and the action
        // would be lost on the way.
        response.headers["Location"] =
            "/moved/player_api.php" + request.target.substr(request.target.find('?'));
        return response;
    });
    // Uses the bare root address, because server.address() would already point at /moved and skip
    // the redirect.
    XtreamResult result = client.connect(server.http().url(""), USER, PASSWORD);
    EXPECT_EQ(result.playlist.channels.size(), 8u);
    int moved = 0;
    for (const Request &request : server.http().requests()) {
        // The log also holds the requests that were answered with the redirect, so only the ones
        // that arrived at the new path are counted.
        if (request.path != "/moved/player_api.php")
            continue;
        ++moved;
        EXPECT_EQ(request.headers.at("user-agent"), "Orvalis/0.2 (+Linux)");
        EXPECT_EQ(request.headers.at("accept"), "application/json");
    }
    EXPECT_EQ(moved, 7);
}

// Builds a valid account answer of exactly the given length. The fixed parts take 31 and 2
// characters, so a total of 40 gets 7 of padding; a total under 33 would wrap the unsigned
// subtraction.
std::string padded_account(size_t total)
{
    std::string head = R"({"user_info":{"auth":1},"pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST_F(XtreamClientTest, AnswerSizeLimit)
{
    XtreamTestServer server;
    // The limit itself is still accepted and one byte more is refused. Both bodies are valid JSON,
    // so only the size decides.
    for (uint64_t size : {XTREAM_MAX_ANSWER_BYTES, XTREAM_MAX_ANSWER_BYTES + 1}) {
        SCOPED_TRACE(size);
        Response big;
        big.body = padded_account(size);
        server.answer("", big);
        std::string error = connect_error(server.address());
        EXPECT_EQ(error, size == XTREAM_MAX_ANSWER_BYTES
                             ? "(no error)"
                             : "La respuesta del proveedor es demasiado grande.");
    }
}

TEST_F(XtreamClientTest, SeriesEpisodes)
{
    XtreamTestServer server;
    // No connect comes before this: the call takes the address and credentials itself.
    auto episodes = client.get_series_episodes(server.address(), USER, PASSWORD, "1");
    ASSERT_EQ(episodes.size(), 2u);
    EXPECT_EQ(episodes[0].url, "xtream://series/935666.mp4");
    EXPECT_EQ(episodes[0].group, "Temporada 1");
    EXPECT_EQ(episodes[0].number, "1");
    EXPECT_EQ(episodes[0].content_type, "episode");
    // The identifier joins host, port, user and episode id, so equal episode ids from two accounts
    // stay apart.
    EXPECT_EQ(episodes[0].tvg_id,
              "xtream:127.0.0.1:" + std::to_string(server.http().port()) + ":ana:episode:935666");
    EXPECT_EQ(episodes[0].release_date, "2025-02-24");
    EXPECT_EQ(episodes[0].rating, "10");
    EXPECT_FALSE(episodes[0].plot.empty());
    EXPECT_EQ(server.http().requests().back().query.at("series_id"), "1");

    // Seasons and episodes are given out of order, with numbers both as numbers and as text. The
    // result is sorted by season and then by numeric episode, so "2" comes before 10 and the entry
    // without a number goes last. The empty id, the bare 5 and the season that is not a list are
    // dropped, which leaves 1 + 3 = 4 episodes.
    server.answer_json("get_series_info", R"({"episodes":{
        "2":[{"id":"b10","episode_num":10,"title":"Diez","container_extension":"MKV","info":[]},
             {"id":"b2","episode_num":"2","title":"dos","info":{"plot":"P","rating":7.5,"genre":"Drama"}},
             {"id":"bx","title":"","info":null},
             {"id":"","title":"sin id"}, 5],
        "1":[{"id":"a1","episode_num":"1","title":"Uno","genre":["Drama"," Misterio "]}],
        "3":"not a list"}})");
    episodes = client.get_series_episodes(server.address(), USER, PASSWORD, "9");
    ASSERT_EQ(episodes.size(), 4u);
    EXPECT_EQ(episodes[0].name, "Uno");
    EXPECT_EQ(episodes[0].search_terms, "Uno Drama Misterio"); // the title is a search field
    EXPECT_EQ(episodes[1].name, "dos");
    EXPECT_EQ(episodes[1].plot, "P");
    EXPECT_EQ(episodes[1].rating, "7.5");
    EXPECT_EQ(episodes[1].search_terms, "dos Drama");
    EXPECT_EQ(episodes[2].name, "Diez");
    // The extension is lowered from "MKV" for the address.
    EXPECT_EQ(episodes[2].url, "xtream://series/b10.mkv");
    // An empty title is replaced by a default name, so the entry still has something to show.
    EXPECT_EQ(episodes[3].name, "Episodio");
    EXPECT_EQ(episodes[3].group, "Temporada 2");

    // An answer of the wrong shape, a series without usable episodes and a body that is not JSON
    // each have their own message.
    struct Case {
        const char *json;
        const char *message;
    } cases[] = {
        {"[]", "El proveedor no devolvió los episodios de la serie."},
        {R"({"episodes":[]})", "Esta serie no contiene episodios disponibles."},
        {R"({"info":{}})", "Esta serie no contiene episodios disponibles."},
        {R"({"episodes":{"1":[{"id":""}]}})", "Esta serie no contiene episodios disponibles."},
        {"<html></html>", "El servidor no devolvió una respuesta IPTV válida."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        server.answer_json("get_series_info", c.json);
        try {
            client.get_series_episodes(server.address(), USER, PASSWORD, "9");
            ADD_FAILURE();
        } catch (const XtreamError &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
} // namespace orvalis
