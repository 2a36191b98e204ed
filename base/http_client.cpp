/*
 * Runs one HTTP GET on a libcurl handle of its own and turns the outcome into a response or an
 * HttpError. The callbacks and the waiting loop share one Transfer: headers and body pieces update
 * it, the body goes on to the caller's sink, and each arrival renews the time that the read
 * time-out is measured from. Callbacks never throw; they note why they stopped, and http_get reads
 * those notes after the transfer in a fixed order, so that the most telling cause wins. Collecting
 * a whole body is a thin layer on top.
 */
#include "base/http_client.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/curl_handle.h"
#include "base/unicode_text.h"

namespace orvalis {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough to notice a cancellation or a read time-out promptly, short
// enough to cost nothing while bytes are flowing (a poll returns at once on
// activity).
constexpr int POLL_INTERVAL_MS = 50;

// Everything one transfer needs inside libcurl's callbacks.
struct Transfer {
    CURL *curl = nullptr;
    const HttpOptions *options = nullptr;
    const std::function<bool(std::string_view)> *sink = nullptr;
    // Filled in stages: headers as they arrive, the status before on_headers is told and again at
    // the end, content_length only after a successful transfer.
    HttpResponse response;
    // Counts the bytes handed to the sink, after any cut to the limit.
    uint64_t received = 0;
    bool stopped = false; // the sink or the size limit ended the body
    bool headers_told = false;
    long failed_status = 0; // a status of 400 or above ended the body
    bool cancelled = false; // the progress callback ended it
    // Renewed by each header line and body piece; http_get also resets it once the connection is
    // up.
    Clock::time_point last_activity = Clock::now();
    // An exception must not unwind through libcurl's C frames, so it is parked here and http_get
    // rethrows it with its type intact.
    std::exception_ptr sink_error;
};

void read_header(Transfer *t, std::string_view line)
{
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or a 100 Continue): only the last
        // one's headers count.
        t->response.headers.clear();
        return;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers[lower_ascii(trim_ascii(line.substr(0, colon)))] =
            std::string(trim_ascii(line.substr(colon + 1)));
}

size_t on_header(char *data, size_t size, size_t count, void *user) noexcept
{
    auto *t = static_cast<Transfer *>(user);
    size_t bytes = size * count;
    try {
        read_header(t, std::string_view(data, bytes));
    } catch (...) {
        // Out of memory inside libcurl's callback: end the transfer there.
        t->sink_error = std::current_exception();
        // Any count other than the one received makes libcurl end the transfer with a write error.
        return 0;
    }
    return bytes;
}

size_t on_body(char *data, size_t size, size_t count, void *user) noexcept
{
    auto *t = static_cast<Transfer *>(user);
    size_t bytes = size * count;
    t->last_activity = Clock::now();
    // The status is read from the handle because the status line itself is not parsed in
    // read_header. The body of an error answer never reaches the sink, and http_get reports the
    // status instead.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        t->failed_status = status;
        return CURL_WRITEFUNC_ERROR;
    }
    std::string_view piece(data, bytes);
    try {
        // This runs at the first body piece and not when the headers end, because an answer that
        // is only a redirect may be followed by another one. The listener sees status and headers,
        // but content_length is still unset.
        if (!t->headers_told && t->options->on_headers) {
            t->headers_told = true;
            t->response.status = status;
            t->options->on_headers(t->response);
        }
    } catch (...) {
        t->sink_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    const auto &limit = t->options->max_bytes;
    // One byte past the limit is let through as proof that the body is larger. With a limit of
    // 100, 90 bytes received and a piece of 20, the sum 110 exceeds 101, so the piece is cut to 11
    // and the total becomes 101.
    if (limit && t->received + piece.size() > *limit + 1) {
        piece = piece.substr(0, *limit + 1 - t->received);
        t->response.truncated = true;
    }
    t->received += piece.size();
    try {
        if (!(*t->sink)(piece))
            t->stopped = true;
    } catch (...) {
        t->sink_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    // Set only after the sink has had the shortened piece, so the extra byte is delivered before
    // the transfer ends.
    if (t->response.truncated)
        t->stopped = true;
    // The error code ends the transfer even though nothing went wrong; the stopped flag is what
    // lets http_get accept the resulting CURLE_WRITE_ERROR as success.
    return t->stopped ? CURL_WRITEFUNC_ERROR : bytes;
}

// Ends a transfer nobody waits for inside libcurl, between two pieces,
// rather than at the next poll.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto *t = static_cast<Transfer *>(user);
    if (!t->options->cancelled)
        return 0;
    try {
        t->cancelled = t->options->cancelled();
    } catch (...) {
        t->sink_error = std::current_exception();
        return 1;
    }
    // A non-zero return makes libcurl abort. The flag matters because the abort code alone would
    // map to kOther.
    return t->cancelled ? 1 : 0;
}

// Sorts libcurl's codes into the kinds callers act on. A time-out is always kTimeout here;
// http_get narrows it to kSlow when the request had already gone out. Codes not listed, a write
// error among them, become kOther.
HttpError::Kind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::kResolve;
    case CURLE_COULDNT_CONNECT:
        return HttpError::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError::kTls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpError::kRead;
    default:
        return HttpError::kOther;
    }
}

// libcurl's texts name hosts at most, but an address given whole (with its
// user and password) must never reach a message.
std::string without_address(std::string text, const std::string &url)
{
    // An empty search text matches at every position, and replacing it with nothing would make the
    // loop run for ever.
    if (!url.empty()) {
        for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at))
            text.replace(at, url.size(), "");
    }
    return text;
}

// The handle keeps bare pointers to the header list, the transfer and the error buffer, so the
// caller must keep them alive until the transfer ends. The same holds for the returned CurlKeep,
// which owns what the shared options point at.
CurlKeep set_options(CURL *curl, const std::string &url, const HttpOptions &options,
                     curl_slist *headers, Transfer &transfer, char *error_buffer)
{
    CurlCommon common;
    common.connect_timeout_ms = options.connect_timeout_ms;
    common.follow_redirects = options.follow_redirects;
    // Must be set before the shared options are applied, since they use the starting scheme to
    // decide which redirects are allowed.
    common.url = url;
    CurlKeep keep = apply_common_options(curl, common);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves the progress callback uncalled unless this is switched off, and cancelling in
    // mid-transfer relies on it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    return keep;
}

} // namespace

HttpResponse http_get(const std::string &url, const HttpOptions &options,
                      const std::function<bool(std::string_view)> &sink)
{
    curl_global_once();
    CurlEasy curl(curl_easy_init());
    CurlMulti multi(curl_multi_init());
    if (!curl || !multi)
        throw HttpError(HttpError::kOther, 0, "out of memory");

    CurlList headers;
    for (const std::string &header : options.headers)
        if (!curl_list_append(headers, header))
            throw HttpError(HttpError::kOther, 0, "out of memory");

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.options = &options;
    transfer.sink = &sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CurlKeep keep = set_options(curl.get(), url, options, headers.get(), transfer, error_buffer);

    // These record which test in should_stop ended the wait, because drive_transfer returns
    // nothing in either case.
    bool connected = false;
    bool cancelled = false;
    bool timed_out = false;
    const Clock::time_point started = Clock::now();
    const auto connect_limit = std::chrono::milliseconds(std::max(1L, options.connect_timeout_ms));
    auto should_stop = [&] {
        // Both returns assign on purpose: the flag is set and its value returned in one step.
        if (options.cancelled && options.cancelled())
            return cancelled = true;
        // The read time-out counts from the connection on; libcurl's own
        // connect time-out covers the time before.  Should the connect time
        // never show, the read time-out starts once connecting would have
        // timed out anyway.
        if (!connected) {
            curl_off_t connect_time = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connect_time);
            if (connect_time > 0 || Clock::now() - started >= connect_limit) {
                connected = true;
                // Connecting must not count as silence. If it took 10 seconds with a read time-out
                // of 5, the old time would end the request the moment the connection was up.
                transfer.last_activity = std::max(transfer.last_activity, Clock::now());
            }
        }
        auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                           transfer.last_activity);
        return timed_out = connected && quiet.count() >= options.read_timeout_ms;
    };
    std::optional<CURLcode> ended =
        drive_transfer(multi.get(), curl.get(), POLL_INTERVAL_MS, should_stop);
    // Checked first, so that a caller who gave up gets kCancelled whatever else happened, and
    // through whichever of the two paths noticed it.
    if (cancelled || transfer.cancelled)
        throw HttpError(HttpError::kCancelled, 0, "cancelled");
    // With cancellation dealt with, a missing result means the read time-out fired; CURLE_OK fills
    // the gap until the checks below get to timed_out.
    CURLcode result = ended.value_or(CURLE_OK);

    if (transfer.sink_error)
        std::rethrow_exception(transfer.sink_error);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // An error status says more than the stall or cut that may follow it.
    // The server's own reason phrase is left out: it is the server's text,
    // not ours.
    if (status >= 400)
        throw HttpError(HttpError::kStatus, status, "HTTP " + std::to_string(status));
    if (left_https(keep, result))
        throw HttpError(HttpError::kInsecureRedirect, 0, "redirected from https to http",
                        long(result));
    if (timed_out) {
        throw HttpError(HttpError::kTimeout, 0,
                        "Operation timed out: no data received for " +
                            std::to_string(options.read_timeout_ms) + " ms");
    }

    // A write error is forgiven only when the sink or the size limit asked for the stop.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.stopped)) {
        // libcurl does not fill the buffer for every failure; it starts zeroed, so an empty one
        // falls back to the general text for the code.
        std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
        HttpError::Kind kind = kind_of(result);
        // A time-out once the request went out is libcurl's floor speed:
        // the only limit it keeps past connecting.
        curl_off_t sent_at = 0;
        if (kind == HttpError::kTimeout &&
            curl_easy_getinfo(curl.get(), CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK &&
            sent_at > 0)
            kind = HttpError::kSlow;
        throw HttpError(kind, 0, without_address(std::move(text), url), long(result));
    }

    // This is the size the server announced, not the bytes received: a 5000-byte body cut at a
    // limit of 100 still reports 5000. A value that is not a number or does not fit leaves the
    // field unset.
    auto length = transfer.response.headers.find("content-length");
    if (length != transfer.response.headers.end()) {
        try {
            transfer.response.content_length = std::stoull(length->second);
        } catch (const std::exception &) {
        }
    }
    return std::move(transfer.response);
}

// The sink never stops the transfer, so only max_bytes can shorten the body. When http_get throws,
// the partial body is lost and *response stays untouched.
std::string http_get_body(const std::string &url, const HttpOptions &options,
                          HttpResponse *response)
{
    std::string body;
    HttpResponse answer = http_get(url, options, [&](std::string_view piece) {
        body.append(piece);
        return true;
    });
    if (response)
        *response = std::move(answer);
    return body;
}

// The views refer to string literals, so they stay valid for the whole run and callers need not
// copy them.
std::string_view http_reason_phrase(long status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 416:
        return "Range Not Satisfiable";
    case 418:
        return "I'm a teapot";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

} // namespace orvalis
