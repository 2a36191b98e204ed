#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "tests/support/http_server.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Request;
using test::Response;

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
    EXPECT_EQ(text, "HTTP Error 410: Gone");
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

} // namespace
} // namespace orvalis
