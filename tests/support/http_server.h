#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::test {

struct Request {
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers; // lower-case names
};

// What a handler answers, with the faults a test can inject.
struct Response {
    int status = 200;
    std::string reason; // the status line's phrase; empty: the standard one
    std::map<std::string, std::string> headers;
    std::string body;
    bool send_content_length = true;
    // Close the connection after this many body bytes (a short body).
    std::optional<size_t> cut_after;
    // Wait this long before the first body byte, or before cutting.
    std::chrono::milliseconds stall{0};
    // Send the body in pieces of this size with this pause between them.
    size_t chunk = 0;
    std::chrono::milliseconds chunk_pause{0};
    // Produce the body piece by piece instead of `body` (large answers):
    // called with the offset, returns the next piece, empty at the end.
    std::function<std::string(uint64_t offset)> generate;
    std::optional<uint64_t> generated_length; // Content-Length for `generate`
    // Send the body with Transfer-Encoding: chunked (no Content-Length).
    bool chunked_encoding = false;
};

using Handler = std::function<Response(const Request &)>;

// A real HTTP/1.1 server on 127.0.0.1 (HTTPS with a self-signed certificate
// when asked), one thread per connection.  Lives for the test that makes it.
class HttpServer
{
  public:
    explicit HttpServer(bool tls = false);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // The longest matching path prefix wins; no match answers 404.
    void route(const std::string &prefix, Handler handler);
    // Serves a file's bytes with Range support ("bytes=N-" and "bytes=N-M").
    void serve_bytes(const std::string &path, std::string bytes);

    std::string url(const std::string &target = "/") const; // http(s)://127.0.0.1:PORT + target
    uint16_t port() const;
    // PEM file of the certificate, for clients that should trust it.
    std::string certificate_file() const;
    std::vector<Request> requests() const;

    // A Range answer helper for handlers: honours the request's range on
    // `bytes` (206 with Content-Range, or 416 past the end).
    static Response ranged(const Request &request, const std::string &bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace orvalis::test
