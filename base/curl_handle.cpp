/*
 * Prepares and drives libcurl transfers under one policy: http and https only, certificates
 * verified, redirects limited, and no step back from https to http. apply_common_options sets up
 * an easy handle and returns a CurlKeep that owns memory libcurl merely points to, so it must be
 * held while the handle is in use. drive_transfer runs the handle, and left_https then reads the
 * result with that CurlKeep to tell a refused downgrade from other failures. The low-speed window
 * and the extra certificate are process-wide and reach only handles set up after a change.
 */
#include "base/curl_handle.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace orvalis {
namespace {

constexpr long MAX_REDIRECTS = 10;

std::atomic<long> low_speed_seconds{LOW_SPEED_WINDOW.count()};

bool starts_https(std::string_view url)
{
    // Setting bit 0x20 lowers ASCII letters, 'H' (0x48) to 'h' (0x68), and leaves ':' (0x3A)
    // alone, so "HTTPS:" matches too.
    constexpr std::string_view HTTPS = "https:";
    return url.size() >= HTTPS.size() && std::equal(HTTPS.begin(), HTTPS.end(), url.begin(),
                                                    [](char a, char b) { return a == (b | 0x20); });
}

// Called before each request of a transfer (the first and every redirect)
// is sent, once its connection stands: a plain http request after an https
// one would carry the request, and what the answer brings, in the clear.
int check_request(void *data, char *, char *, int, int) noexcept
{
    auto *guard = static_cast<CurlRedirectGuard *>(data);
    char *url = nullptr;
    curl_easy_getinfo(guard->curl, CURLINFO_EFFECTIVE_URL, &url);
    // A chain http, https, http is stopped at its third request, while one that stays on http
    // passes.
    if (url && starts_https(url)) {
        guard->saw_https = true;
    } else if (guard->saw_https) {
        guard->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// The extra certificate of the tests, joined to the system bundle so that
// verification stays on and ordinary hosts still pass.
struct ExtraCa {
    std::mutex lock;
    std::string path;
    std::shared_ptr<const std::string> bundle;
};

ExtraCa &extra_ca()
{
    static ExtraCa extra;
    return extra;
}

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::shared_ptr<const std::string> ca_bundle(CURL *curl)
{
    ExtraCa &extra = extra_ca();
    std::lock_guard guard(extra.lock);
    if (extra.path.empty())
        return nullptr;
    // Built on first use and then shared. The lock is held during the reading, so threads arriving
    // together build it once.
    if (!extra.bundle) {
        std::string bundle;
        char *system_file = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file)
            bundle = read_whole(system_file);
        // The line breaks keep a file without a final newline from running into the next
        // certificate's first line.
        bundle += "\n" + read_whole(extra.path) + "\n";
        extra.bundle = std::make_shared<const std::string>(std::move(bundle));
    }
    return extra.bundle;
}

} // namespace

void set_http_extra_ca_file(const std::string &path)
{
    ExtraCa &extra = extra_ca();
    std::lock_guard guard(extra.lock);
    extra.path = path;
    // Handles already set up keep the old bundle alive through their own CurlKeep.
    extra.bundle.reset();
}

void set_low_speed_window(std::chrono::seconds window)
{
    // Zero would switch libcurl's low-speed check off, hence at least one second.
    low_speed_seconds = std::max<long>(1, long(window.count()));
}

void curl_global_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool curl_list_append(CurlList &list, const std::string &line)
{
    // On failure libcurl returns null and leaves the old list intact, still owned by `list`.
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    // Appending to a list returns the same head, so a reset without this release would free the
    // list just grown.
    list.release();
    list.reset(grown);
    return true;
}

CurlKeep apply_common_options(CURL *curl, const CurlCommon &common)
{
    CurlKeep keep;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A start on http may still move up to https; check_request then guards against the way back.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_https(common.url) ? "https" : "http,https");
    // On the heap, so that the address given to libcurl holds when the CurlKeep is moved.
    keep.redirects = std::make_shared<CurlRedirectGuard>();
    keep.redirects->curl = curl;
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_request);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, keep.redirects.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, common.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, common.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed_seconds.load());
    if (!common.user_agent.empty()) {
        // A string_view need not end in a null byte, which libcurl expects.
        keep.user_agent = std::string(common.user_agent);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, keep.user_agent.c_str());
    }
    keep.ca_bundle = ca_bundle(curl);
    if (keep.ca_bundle) {
        // With NOCOPY libcurl reads the string in place, so keep.ca_bundle has to outlive its use.
        curl_blob blob{const_cast<char *>(keep.ca_bundle->data()), keep.ca_bundle->size(),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    return keep;
}

bool left_https(const CurlKeep &keep, CURLcode result)
{
    if (keep.redirects && keep.redirects->refused)
        return true;
    // Refused by the redirect protocols of a transfer that began on https.
    return result == CURLE_UNSUPPORTED_PROTOCOL && keep.redirects && keep.redirects->saw_https;
}

std::optional<CURLcode> drive_transfer(CURLM *multi, CURL *easy, int poll_ms,
                                       const std::function<bool()> &should_stop)
{
    // The multi interface instead of curl_easy_perform: a stop or a read that
    // went quiet is noticed within one poll, far below libcurl's one-second
    // low-speed check, even on a silent connection.
    curl_multi_add_handle(multi, easy);
    std::optional<CURLcode> result;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // With this one handle added, none running means it has finished, and its message carries
        // the real result.
        if (running == 0) {
            result = CURLE_OK;
            int queued = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            break;
        }
        // A stop leaves the result empty, which tells it apart from a transfer that ended or
        // failed.
        if (should_stop())
            break;
        curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

} // namespace orvalis
