#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/curl_handle.h"
#include "base/http_client.h"
#include "base/language.h"
#include "base/network_failure.h"
#include "tests/support/http_server.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Request;
using test::Response;

// Runs `undo` when the scope ends, passed or failed.
template <typename F>
struct Finally {
    F undo;
    ~Finally() { undo(); }
};
template <typename F>
Finally(F) -> Finally<F>;

Response redirect_to(const std::string &location)
{
    Response response;
    response.status = 302;
    response.headers["Location"] = location;
    return response;
}

HttpError failure(const std::string &url, const HttpOptions &options = {})
{
    try {
        http_get_body(url, options);
    } catch (const HttpError &error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return HttpError(HttpError::kOther, 0, "none");
}

HttpError::Kind error_kind(const std::string &url, const HttpOptions &options,
                           std::string *text = nullptr)
{
    try {
        http_get_body(url, options);
    } catch (const HttpError &error) {
        if (text)
            *text = error.what();
        return error.kind;
    }
    ADD_FAILURE() << "no error";
    return HttpError::kOther;
}

TEST(HttpClient, HeadersFollowRedirectsToAnotherHostAndOnlyTheLastBodyArrives)
{
    HttpServer target;
    target.serve_bytes("/file", "payload");
    HttpServer origin;
    std::string next = target.url("/file");
    origin.route("/", [next](const Request &) {
        Response response;
        response.status = 301;
        response.headers["Location"] = next;
        response.body = "redirect body";
        return response;
    });
    HttpOptions options;
    options.headers = {"User-Agent: Test/1", "X-Token: abc"};
    HttpResponse response;
    EXPECT_EQ(http_get_body(origin.url("/start"), options, &response), "payload");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_length, 7u);
    EXPECT_EQ(response.headers.at("accept-ranges"), "bytes");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].headers.at("x-token"), "abc");
    EXPECT_EQ(target.requests()[0].headers.at("user-agent"), "Test/1");

    options.follow_redirects = false;
    EXPECT_EQ(http_get_body(origin.url("/start"), options, &response), "redirect body");
    EXPECT_EQ(response.status, 301);
}

TEST(HttpClient, SizeLimitAndEarlyStopAreNotErrors)
{
    HttpServer server;
    server.serve_bytes("/big", std::string(100000, 'x'));
    HttpOptions options;
    options.max_bytes = 1000;
    HttpResponse response;
    EXPECT_EQ(http_get_body(server.url("/big"), options, &response).size(), 1001u);
    EXPECT_TRUE(response.truncated);

    size_t seen = 0;
    http_get(server.url("/big"), {}, [&](std::string_view piece) {
        seen += piece.size();
        return false;
    });
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 100000u);
}

TEST(HttpClient, PiecesChunkedBodiesAndBodiesWithoutLength)
{
    HttpServer server;
    std::string body(50000, 'c');
    server.route("/", [body](const Request &request) {
        Response response;
        response.body = body;
        response.chunk = 7000;
        response.chunk_pause = 5ms;
        response.chunked_encoding = request.path == "/chunked";
        response.send_content_length = request.path == "/length";
        return response;
    });
    for (const char *path : {"/chunked", "/length", "/close"}) {
        HttpResponse response;
        EXPECT_EQ(http_get_body(server.url(path), {}, &response), body) << path;
        EXPECT_EQ(response.content_length.has_value(), std::string(path) == "/length");
    }
}

TEST(HttpClient, FailuresHaveKinds)
{
    HttpServer server;
    server.route("/cut", [](const Request &) {
        Response response;
        response.body = std::string(10000, 'x');
        response.cut_after = 100;
        return response;
    });
    server.route("/gone", [](const Request &) {
        Response response;
        response.status = 410;
        return response;
    });
    server.route("/teapot", [](const Request &) {
        Response response;
        response.status = 418;
        response.body = "short and stout";
        return response;
    });
    std::string text;
    EXPECT_EQ(error_kind(server.url("/cut"), {}), HttpError::kRead);
    EXPECT_EQ(error_kind(server.url("/gone"), {}, &text), HttpError::kStatus);
    EXPECT_EQ(text, "HTTP 410");
    try {
        http_get_body(server.url("/teapot"), {});
    } catch (const HttpError &error) {
        EXPECT_EQ(error.status, 418);
    }

    std::string secret = "http://me:hunter2@127.0.0.1:1/x";
    EXPECT_EQ(error_kind(secret, {}, &text), HttpError::kConnect);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(error_kind("ftp://127.0.0.1/x", {}), HttpError::kOther);
}

TEST(HttpClient, ReadTimeOutAndCancellationActWithinMilliseconds)
{
    HttpServer server;
    server.route("/stall", [](const Request &) {
        Response response;
        response.body = std::string(1000, 'x');
        response.cut_after = 10;
        response.stall = 20s;
        return response;
    });
    HttpOptions options;
    options.read_timeout_ms = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_kind(server.url("/stall"), options), HttpError::kTimeout);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 280ms);
    EXPECT_LT(elapsed, 900ms);

    HttpOptions cancel;
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    cancel.cancelled = [deadline] { return std::chrono::steady_clock::now() > deadline; };
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_kind(server.url("/stall"), cancel), HttpError::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
}

TEST(HttpClient, RedirectsNeverLeaveHttpsForHttp)
{
    HttpServer plain;
    HttpServer secure(true);
    set_http_extra_ca_file(secure.certificate_file());
    Finally trust_nothing{[] { set_http_extra_ca_file(""); }};
    plain.serve_bytes("/file", "plain payload");
    secure.serve_bytes("/file", "secure payload");
    plain.route("/up", [&](const Request &) { return redirect_to(secure.url("/file")); });
    plain.route("/up-down", [&](const Request &) { return redirect_to(secure.url("/down")); });
    secure.route("/down", [&](const Request &) { return redirect_to(plain.url("/file")); });

    // Up from http to https is followed.
    EXPECT_EQ(http_get_body(plain.url("/up"), {}), "secure payload");

    // Down from https, first or later in the chain, is refused before the
    // plain request is sent.
    set_language("es");
    for (const std::string &start : {secure.url("/down"), plain.url("/up-down")}) {
        HttpError error = failure(start);
        EXPECT_EQ(error.kind, HttpError::kInsecureRedirect) << start << ": " << error.what();
        EXPECT_EQ(network_failure_text(error).find("el servidor redirigió a una dirección sin "
                                                   "cifrar (http), que no se sigue"),
                  0u)
            << network_failure_text(error);
    }
    for (const Request &request : plain.requests())
        EXPECT_NE(request.path, "/file");
}

TEST(HttpClient, ASlowDripEndsAtTheFloorSpeed)
{
    set_low_speed_window(1s);
    Finally restore{[] { set_low_speed_window(LOW_SPEED_WINDOW); }};
    HttpServer server;
    // 160 bytes a second, each piece well within the read time-out.
    server.route("/drip", [](const Request &) {
        Response response;
        response.body = std::string(20000, 'x');
        response.chunk = 16;
        response.chunk_pause = 100ms;
        return response;
    });
    HttpOptions options;
    auto give_up = std::chrono::steady_clock::now() + 6s;
    options.cancelled = [give_up] { return std::chrono::steady_clock::now() > give_up; };
    auto start = std::chrono::steady_clock::now();
    HttpError error = failure(server.url("/drip"), options);
    EXPECT_EQ(error.kind, HttpError::kSlow) << error.what();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    set_language("es");
    EXPECT_EQ(network_failure_text(error), "los datos llegaban demasiado despacio (curl 28)");
}

// Statuses and libcurl's failures become translated texts with the code;
// the server's own reason phrase never reaches them.
TEST(NetworkFailureText, TranslatedWithTheCodeAndWithoutTheServersWords)
{
    HttpServer server;
    for (int status : {401, 404, 418, 503}) {
        server.route("/" + std::to_string(status), [status](const Request &) {
            Response response;
            response.status = status;
            response.reason = "Words Of The Server";
            return response;
        });
    }
    struct Case {
        HttpError error;
        const char *spanish;
        const char *english;
    } cases[] = {
        {failure(server.url("/404")), "el servidor no encontró lo que se pidió (HTTP 404)",
         "the server did not find what was asked for (HTTP 404)"},
        {failure(server.url("/401")), "el servidor denegó el acceso (HTTP 401)",
         "the server denied access (HTTP 401)"},
        {failure(server.url("/503")), "el servidor tuvo un error (HTTP 503)",
         "the server had an error (HTTP 503)"},
        {failure(server.url("/418")), "el servidor rechazó la petición (HTTP 418)",
         "the server refused the request (HTTP 418)"},
        {failure("http://127.0.0.1:1/x"), "el servidor rechazó la conexión (curl 7)",
         "the server refused the connection (curl 7)"},
        {HttpError(HttpError::kResolve, 0, "x", CURLE_COULDNT_RESOLVE_HOST),
         "no se encontró el servidor; revisa la dirección (curl 6)",
         "the server was not found; check the address (curl 6)"},
        {HttpError(HttpError::kTls, 0, "x", CURLE_PEER_FAILED_VERIFICATION),
         "no se pudo establecer una conexión segura con el servidor (curl 60)",
         "no secure connection could be made with the server (curl 60)"},
        {HttpError(HttpError::kTimeout, 0, "x"), "el servidor tardó demasiado en responder",
         "the server took too long to answer"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(std::string(c.error.what()).find("Words"), std::string::npos) << c.error.what();
        set_language("es");
        EXPECT_EQ(network_failure_text(c.error), c.spanish);
        set_language("en");
        EXPECT_EQ(network_failure_text(c.error), c.english);
    }
    set_language("es");
}

} // namespace
} // namespace orvalis
