#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

// The one libcurl layer: global set-up, owning handles, the options every
// request shares and the loop that drives a transfer.  The playlist and
// provider reader (http_client) and the download transfer build on it; each
// keeps its own mapping from errors to its own messages and codes.
namespace orvalis {

struct CurlEasyDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct CurlMultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct CurlListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// curl_global_init, once per process; every handle is made after it.
void curl_global_once();

// Appends one "Name: value" line; false when out of memory.
bool curl_list_append(CurlList &list, const std::string &line);

struct CurlCommon {
    long connect_timeout_ms = 15000;
    bool follow_redirects = true;
    std::string_view user_agent; // empty: libcurl's own (none)
    // The address, when known before the options are set: one that starts
    // on https is only ever redirected to https.
    std::string_view url{};
};

// A transfer slower than this many bytes a second for the whole of the
// low-speed window ends as a time-out.
inline constexpr long LOW_SPEED_BYTES = 1024;
inline constexpr std::chrono::seconds LOW_SPEED_WINDOW{30};
// The window every handle made afterwards uses (at least one second); tests
// shorten it.
void set_low_speed_window(std::chrono::seconds window);

// Follows one transfer's requests: once one went over https, a later one
// over plain http is refused before it is sent.
struct CurlRedirectGuard {
    CURL *curl = nullptr;
    bool saw_https = false;
    bool refused = false; // a redirect left https for http
};

// What the options of one handle point at; it must outlive the transfer.
struct CurlKeep {
    std::shared_ptr<const std::string> ca_bundle;
    std::string user_agent;
    std::shared_ptr<CurlRedirectGuard> redirects;
};

// The options every request shares: certificates verified (with the tests'
// extra authority when one is set), http and https only, also after
// redirects, never from https back to http, at most 10 redirects,
// credentials never sent on to another host, a floor speed, no signals,
// and no verbose output, because an address may carry a password.
CurlKeep apply_common_options(CURL *curl, const CurlCommon &common);

// Whether the transfer that ended with `result` was stopped because a
// redirect left https for plain http.
bool left_https(const CurlKeep &keep, CURLcode result);

// Drives `easy` on `multi` until it ends, polling at most every `poll_ms`;
// `should_stop` is asked between polls.  Returns the transfer's result, or
// nothing when `should_stop` ended it first.  The handle is removed from
// `multi` either way.
std::optional<CURLcode> drive_transfer(CURLM *multi, CURL *easy, int poll_ms,
                                       const std::function<bool()> &should_stop);

} // namespace orvalis
