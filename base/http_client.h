#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

struct HttpResponse;

// One GET through libcurl: certificates verified, redirects followed (the
// request headers go along, never from https to http), time-outs on
// connecting and on each read, and a floor speed (base/curl_handle.h).
struct HttpOptions {
    std::vector<std::string> headers; // "Name: value"
    long connect_timeout_ms = 15000;
    long read_timeout_ms = 15000; // no byte arriving for this long fails
    // Stop reading after max_bytes + 1 body bytes, so callers can tell a body
    // of exactly the limit from a larger one.  Not an error.
    std::optional<uint64_t> max_bytes;
    bool follow_redirects = true;
    // Polled while waiting and from libcurl's progress callback; returning
    // true ends the request as kCancelled.
    std::function<bool()> cancelled;
    // Told the final answer's status and headers once, before its first body
    // byte reaches the sink (a body that is decoded by its Content-Encoding).
    std::function<void(const HttpResponse &)> on_headers;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers; // lower-case names, of the final answer
    std::optional<uint64_t> content_length;
    bool truncated = false; // max_bytes + 1 reached
};

class HttpError : public std::runtime_error
{
  public:
    enum Kind {
        kResolve,
        kConnect,
        kTls,
        kTimeout,
        kStatus,
        kRead,
        kCancelled,
        kOther,
        kInsecureRedirect, // sent from https to plain http
        kSlow,             // under the floor speed for the low-speed window
    };
    // `text` is technical and in English, for logs; users see
    // network_failure_text (base/network_failure.h).
    HttpError(Kind kind, long status, const std::string &text, long curl_code = 0)
        : std::runtime_error(text), kind(kind), status(status), curl_code(curl_code)
    {}
    Kind kind;
    long status;    // the HTTP status for kStatus, else 0
    long curl_code; // libcurl's result, when it ended the transfer
};

// Streams the body into `sink`; the sink returns false to stop early (not an
// error).  An HTTP status of 400 or above throws kStatus.  Error texts never
// hold the address, which may carry credentials.
HttpResponse http_get(const std::string &url, const HttpOptions &options,
                      const std::function<bool(std::string_view)> &sink);

// The whole body (at most max_bytes + 1 bytes).
std::string http_get_body(const std::string &url, const HttpOptions &options,
                          HttpResponse *response = nullptr);

// The standard phrase of a status ("Not Found"), empty for one it does not know.
std::string_view http_reason_phrase(long status);

// Tests trust their local server's self-signed certificate through this.
void set_http_extra_ca_file(const std::string &path);

} // namespace orvalis
