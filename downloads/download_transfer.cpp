#include "downloads/download_transfer.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/boundary.h"
#include "base/curl_handle.h"
#include "base/unicode_text.h"
#include "downloads/download_manager.h"
#include "state/paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace orvalis {
namespace {

// The stop event and the stall bound are checked this often, even on a
// silent connection.
constexpr int STOP_POLL_MS = 100;

// A worker of a manager that was shut down may still be appending to a
// partial file when a newer manager takes the same item up again; the newer
// one waits until the older one lets go, so two writers never share a file.
class PartialClaims
{
  public:
    static PartialClaims &instance()
    {
        static PartialClaims *claims = new PartialClaims; // outlives abandoned workers
        return *claims;
    }
    bool acquire(const std::string &path, StopEvent &stop)
    {
        std::unique_lock lock(_mutex);
        while (_paths.count(path)) {
            if (stop.is_set())
                return false;
            _released.wait_for(lock, std::chrono::milliseconds(100));
        }
        _paths.insert(path);
        return true;
    }
    void release(const std::string &path)
    {
        {
            std::lock_guard lock(_mutex);
            _paths.erase(path);
        }
        _released.notify_all();
    }

  private:
    std::mutex _mutex;
    std::condition_variable _released;
    std::set<std::string> _paths;
};

// The digits after the last "/" of a Content-Range value, or 0.
int64_t range_total(const std::string &value)
{
    std::string text(trim_ascii(value));
    size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 >= text.size())
        return 0;
    std::string digits = text.substr(slash + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18)
        return 0;
    return std::stoll(digits);
}

// The first byte of a Content-Range value ("bytes 100-199/200"), or nothing.
std::optional<int64_t> range_start(const std::string &value)
{
    std::string text(trim_ascii(value));
    if (text.rfind("bytes ", 0) != 0)
        return std::nullopt;
    text = std::string(trim_ascii(text.substr(6)));
    size_t dash = text.find('-');
    std::string digits = text.substr(0, dash);
    if (dash == std::string::npos || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits);
}

int64_t whole_number(const std::string &value)
{
    std::string text(trim_ascii(value));
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(text);
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t done = ::write(fd, data, length);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        length -= size_t(done);
    }
    return true;
}

bool is_unreachable(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return true;
    default:
        return false;
    }
}

} // namespace

DownloadTransfer::DownloadTransfer(DownloadManager &manager, std::shared_ptr<DownloadItem> item,
                                   std::shared_ptr<StopEvent> stop, TransferTimings timings,
                                   int64_t max_unsized_bytes)
    : _manager(manager), _item(std::move(item)), _stop(std::move(stop)), _timings(timings),
      _max_unsized_bytes(max_unsized_bytes)
{}

DownloadTransfer::~DownloadTransfer()
{
    _close();
}

void DownloadTransfer::run()
{
    {
        std::lock_guard lock(_manager._mutex);
        _path = _item->path;
        _partial = _item->partial_path();
    }
    if (!PartialClaims::instance().acquire(_partial, *_stop)) {
        _manager._end_interrupted(_item);
        return;
    }
    struct Release {
        std::string path;
        ~Release() { PartialClaims::instance().release(path); }
    } release{_partial};

    std::string last_code;
    for (size_t attempt = 0; attempt <= _timings.retry_delays.size(); ++attempt) {
        if (attempt > 0 && _stop->wait_for(_timings.retry_delays[attempt - 1]))
            break;
        if (_stop->is_set())
            break;
        Outcome outcome = _attempt();
        if (outcome.result == Result::kCompleted)
            return;
        if (outcome.result == Result::kInterrupted)
            break;
        if (outcome.result == Result::kNoPassword) {
            _manager._await_account(_item);
            return;
        }
        if (outcome.result == Result::kTerminal) {
            _manager._fail(_item, outcome.code);
            return;
        }
        last_code = outcome.code;
        {
            std::lock_guard lock(_manager._mutex);
            _item->speed = 0;
        }
        _manager._report_item(_item);
    }
    if (_stop->is_set())
        _manager._end_interrupted(_item);
    else
        _manager._fail(_item, last_code.empty() ? "ORV-D202" : last_code);
}

DownloadTransfer::Outcome DownloadTransfer::_attempt()
{
    std::string source;
    {
        std::lock_guard lock(_manager._mutex);
        source = _item->source;
    }
    std::optional<std::string> resolved;
    try {
        resolved = _manager._callbacks.resolve(source);
    } catch (...) {
        return {Result::kTerminal, "ORV-D301"};
    }
    if (!resolved)
        return {Result::kInterrupted, {}}; // the owner shut down after stopping this item
    if (resolved->empty())
        return {Result::kNoPassword, {}};
    std::string address = std::move(*resolved);

    std::error_code error;
    fs::create_directories(fs::path(_path).parent_path(), error);
    if (error)
        return {Result::kTerminal, "ORV-D402"};
    // What lies at the partial path is resumed only when it is a file of its
    // own: a link there (the folder may be shared) is never followed.
    fs::file_status partial_status = fs::symlink_status(_partial, error);
    auto size = fs::is_regular_file(partial_status) ? fs::file_size(_partial, error) : 0;
    _offset = error ? 0 : int64_t(size);
    _total = 0;
    _written = _offset;
    _last_sync = _offset;
    _writeback_start = _offset;
    _cached_start = _offset;
    _file_end = _offset;
    _buffer.clear();
    _buffer.reserve(CHUNK_BYTES);
    _write_errno = 0;
    _head_done = false;
    _stopped = false;
    _head_failure.reset();
    _discard_partial = false;
    _content_range.clear();
    _content_length.clear();
    _has_location = false;
    _samples.clear();

    curl_global_once();
    CurlEasy curl(curl_easy_init());
    CurlMulti multi(curl_multi_init());
    CurlList headers;
    if (!curl || !multi || !curl_list_append(headers, "Accept: */*") ||
        (_offset > 0 &&
         !curl_list_append(headers, "Range: bytes=" + std::to_string(_offset) + "-")))
        return {Result::kRetryable, "ORV-D202"};
    _curl = curl.get();
    CURL *easy = curl.get();
    CurlKeep keep =
        apply_common_options(easy, {.connect_timeout_ms = long(_timings.connect_timeout.count()),
                                    .user_agent = USER_AGENT});
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(CHUNK_BYTES));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DownloadTransfer::_header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DownloadTransfer::_write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    _last_activity = Clock::now();
    bool stalled = false;
    auto should_stop = [&] {
        if (_stop->is_set())
            return _stopped = true;
        return stalled = Clock::now() - _last_activity > _timings.connect_timeout;
    };
    CURLcode result =
        drive_transfer(multi.get(), easy, STOP_POLL_MS, should_stop).value_or(CURLE_OK);
    _curl = nullptr;
    address.assign(address.size(), '\0');

    if (_head_failure) {
        _close();
        if (_discard_partial) {
            fs::remove(_partial, error);
            std::lock_guard lock(_manager._mutex);
            _item->downloaded_bytes = 0;
        }
        return *_head_failure;
    }
    if (_stopped)
        return _finish_body();
    if (!_head_done) {
        _close();
        if (stalled || result == CURLE_OPERATION_TIMEDOUT)
            return {Result::kRetryable, "ORV-D203"};
        if (is_unreachable(result))
            return {Result::kRetryable, "ORV-D201"};
        return {Result::kRetryable, "ORV-D202"};
    }
    if (_write_errno != 0) {
        _close();
        return {_write_errno == ENOSPC ? Result::kTerminal : Result::kRetryable,
                _write_errno == ENOSPC ? "ORV-D401" : "ORV-D202"};
    }
    if (stalled || result != CURLE_OK) {
        _flush(); // what arrived is kept, but a broken body is not synced:
        _close(); // the next attempt resumes what is on disk
        return {Result::kRetryable, "ORV-D202"};
    }
    return _finish_body();
}

// The body ended or the stop event was set: make what was written durable,
// then either keep the partial file or move it into place.
DownloadTransfer::Outcome DownloadTransfer::_finish_body()
{
    if (_fd >= 0) {
        bool synced = _sync();
        int sync_errno = synced ? 0 : errno;
        if (::close(_fd) != 0 && synced)
            sync_errno = errno;
        _fd = -1;
        if (sync_errno != 0)
            return {sync_errno == ENOSPC ? Result::kTerminal : Result::kRetryable,
                    sync_errno == ENOSPC ? "ORV-D401" : "ORV-D202"};
    }
    {
        std::lock_guard lock(_manager._mutex);
        _item->downloaded_bytes = _written;
        _item->speed = 0;
    }
    if (_stop->is_set()) {
        _manager._save(true);
        return {Result::kInterrupted, {}};
    }
    if (_total > 0 && _written < _total)
        return {Result::kRetryable, "ORV-D202"};
    try {
        replace_file(_partial, _path);
    } catch (...) {
        return {Result::kTerminal, "ORV-D402"};
    }
    {
        std::lock_guard lock(_manager._mutex);
        _item->status = std::string(STATUS_DONE);
        _item->total_bytes = _written;
        _item->finished_at = wall_now();
        _item->code.clear();
        _item->message.clear();
    }
    _manager._report_item(_item);
    _manager._save(true);
    return {Result::kCompleted, {}};
}

// What a callback throws ends the attempt (a short write), never crosses libcurl.
size_t DownloadTransfer::_header_callback(char *data, size_t size, size_t count, void *self)
{
    auto *transfer = static_cast<DownloadTransfer *>(self);
    bool taken = guarded(G_LOG_DOMAIN, "download header", [&] {
                     return transfer->_on_header(std::string_view(data, size * count));
                 }).value_or(false);
    return taken ? size * count : 0;
}

size_t DownloadTransfer::_write_callback(char *data, size_t size, size_t count, void *self)
{
    auto *transfer = static_cast<DownloadTransfer *>(self);
    bool taken = guarded(G_LOG_DOMAIN, "download body", [&] {
                     return transfer->_on_body(data, size * count);
                 }).value_or(false);
    return taken ? size * count : 0;
}

bool DownloadTransfer::_on_header(std::string_view line)
{
    _last_activity = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim answer).
        _content_range.clear();
        _content_length.clear();
        _has_location = false;
        return true;
    }
    if (trim_ascii(line).empty()) {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL *>(_curl), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || (status >= 300 && status < 400 && _has_location))
            return true; // libcurl goes on to the next response
        return _on_head();
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return true;
    std::string name(line.substr(0, colon));
    for (char &c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value(trim_ascii(line.substr(colon + 1)));
    if (name == "content-range")
        _content_range = value;
    else if (name == "content-length")
        _content_length = value;
    else if (name == "location")
        _has_location = true;
    return true;
}

void DownloadTransfer::_fail_head(Result result, const char *code)
{
    _head_failure = Outcome{result, code};
}

// Where the body of this answer starts: a 200 (the range ignored) or a 206
// from byte 0 rewrites the file from the start; a 206 from anywhere but the
// offset asked for cannot be appended, so the partial file goes and the next
// attempt starts from zero.
bool DownloadTransfer::_range_fits(long status)
{
    if (_offset == 0)
        return true;
    if (status != 206) {
        _offset = 0;
        return true;
    }
    std::optional<int64_t> start = range_start(_content_range);
    if (start == _offset)
        return true;
    if (start == 0) {
        _offset = 0;
        return true;
    }
    std::error_code error;
    fs::remove(_partial, error);
    _fail_head(Result::kRetryable, "ORV-D403");
    return false;
}

// The response head is complete: decide where the body goes before the first
// byte of it arrives.
bool DownloadTransfer::_on_head()
{
    long status = 0;
    curl_easy_getinfo(static_cast<CURL *>(_curl), CURLINFO_RESPONSE_CODE, &status);
    std::error_code error;
    if (status == 401 || status == 403) {
        _fail_head(Result::kTerminal, "ORV-D301");
        return false;
    }
    if (status == 404 || status == 410) {
        _fail_head(Result::kTerminal, "ORV-D302");
        return false;
    }
    if (status == 416) {
        fs::remove(_partial, error);
        _fail_head(Result::kRetryable, "ORV-D403");
        return false;
    }
    if (status >= 300) {
        _fail_head(Result::kRetryable, "ORV-D303");
        return false;
    }
    if (!_range_fits(status))
        return false;
    _written = _offset;
    _last_sync = _offset;
    _writeback_start = _offset;
    _cached_start = _offset;
    _file_end = _offset;
    _buffer.clear();
    _buffer.reserve(CHUNK_BYTES);
    _total = range_total(_content_range);
    if (_total <= 0) {
        int64_t length = whole_number(_content_length);
        _total = length > 0 ? _offset + length : 0;
    }

    if (_total > 0) {
        struct statvfs volume {
        };
        fs::path folder = fs::path(_path).parent_path();
        if (::statvfs(folder.c_str(), &volume) == 0) {
            double free_bytes = double(volume.f_bavail) * double(volume.f_frsize);
            if (free_bytes < double(_total - _offset) * FREE_SPACE_MARGIN) {
                _fail_head(Result::kTerminal, "ORV-D401");
                return false;
            }
        }
    }
    int64_t known_total = 0;
    {
        std::lock_guard lock(_manager._mutex);
        known_total = _item->total_bytes;
    }
    _unsized_limit = known_total > 0 && known_total <= _max_unsized_bytes / 3 ? 3 * known_total
                                                                              : _max_unsized_bytes;
    if (_total > 0 && known_total > 0 && known_total != _total && _offset > 0) {
        fs::remove(_partial, error);
        _fail_head(Result::kRetryable, "ORV-D403");
        return false;
    }
    {
        std::lock_guard lock(_manager._mutex);
        _item->total_bytes = _total;
        _item->downloaded_bytes = _offset;
    }
    _manager._report_item(_item);

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (_offset > 0 ? O_APPEND : O_TRUNC);
    _fd = ::open(_partial.c_str(), flags, 0644);
    if (_fd < 0) {
        _fail_head(Result::kTerminal, "ORV-D402");
        return false;
    }
    auto now = Clock::now();
    _samples.push_back({now, _offset});
    _last_report = now;
    _head_done = true;
    return true;
}

bool DownloadTransfer::_on_body(const char *data, size_t length)
{
    auto now = Clock::now();
    _last_activity = now;
    if (!_head_done || _fd < 0)
        return false;
    // libcurl hands the body over in 16 KiB pieces; one write per 256 KiB
    // costs far less than one per piece.
    _buffer.append(data, length);
    if (_buffer.size() >= CHUNK_BYTES && !_flush()) {
        _write_errno = errno;
        return false;
    }
    _written += int64_t(length);
    if (_total <= 0 && _written > _unsized_limit) {
        _fail_head(Result::kTerminal, "ORV-D404");
        _discard_partial = true;
        return false;
    }
    if (_written - _last_sync >= SYNC_INTERVAL_BYTES) {
        _last_sync = _written;
        if (!_sync_in_background()) {
            _write_errno = errno;
            return false;
        }
    }
    if (now - _last_report >= std::chrono::duration<double>(PROGRESS_INTERVAL_SECONDS)) {
        _last_report = now;
        _samples.push_back({now, _written});
        _report_progress(now);
    }
    if (_stop->is_set()) {
        _stopped = true;
        return false;
    }
    return true;
}

// Writes the buffered body to the partial file.
bool DownloadTransfer::_flush()
{
    if (!write_all(_fd, _buffer.data(), _buffer.size()))
        return false;
    _file_end += int64_t(_buffer.size());
    _buffer.clear();
    if (_file_end - _writeback_start >= WRITEBACK_BYTES) {
        // Start writing the last few MiB to disk now, while the network keeps
        // filling the next ones, so the sync below finds little left to do.
        ::sync_file_range(_fd, _writeback_start, _file_end - _writeback_start,
                          SYNC_FILE_RANGE_WRITE);
        _writeback_start = _file_end;
    }
    return true;
}

// Makes the written bytes durable and drops them from the page cache, so a
// long film being downloaded does not push out what the player needs.
bool DownloadTransfer::_sync()
{
    if (!_settle())
        return false;
    if (::fdatasync(_fd) != 0)
        return false;
    ::posix_fadvise(_fd, 0, off_t(_written), POSIX_FADV_DONTNEED);
    _cached_start = _written;
    return true;
}

// The periodic sync runs beside the transfer: waiting for the disk would
// otherwise stop the network read for as long as the disk needs.  Only one
// range is synced at a time, so at most two ranges (128 MiB) stay in the
// page cache, and a failure surfaces at the next sync point.
bool DownloadTransfer::_sync_in_background()
{
    if (!_settle())
        return false;
    int fd = _fd;
    int64_t start = _cached_start & ~int64_t(4095);
    int64_t end = _written;
    _cached_start = end;
    try {
        _background_sync = std::async(std::launch::async, [fd, start, end] {
            if (::fdatasync(fd) != 0)
                return errno;
            ::posix_fadvise(fd, off_t(start), off_t(end - start), POSIX_FADV_DONTNEED);
            return 0;
        });
    } catch (const std::system_error &) {
        return _sync(); // no thread to spare: sync here
    }
    return true;
}

// Puts every received byte in the file and collects the sync still running,
// whose failure (errno) is this call's.
bool DownloadTransfer::_settle()
{
    if (!_flush())
        return false;
    if (int error = _wait_background_sync()) {
        errno = error;
        return false;
    }
    return true;
}

int DownloadTransfer::_wait_background_sync()
{
    return _background_sync.valid() ? _background_sync.get() : 0;
}

void DownloadTransfer::_close()
{
    _wait_background_sync(); // it still uses the descriptor
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void DownloadTransfer::_report_progress(Clock::time_point now)
{
    using Seconds = std::chrono::duration<double>;
    while (_samples.size() > 2 &&
           Seconds(now - _samples.front().time).count() > SPEED_WINDOW_SECONDS)
        _samples.pop_front();
    double span = Seconds(now - _samples.front().time).count();
    double speed = span > 0 ? double(_written - _samples.front().bytes) / span : 0.0;
    {
        std::lock_guard lock(_manager._mutex);
        _item->downloaded_bytes = _written;
        _item->speed = std::max(0.0, speed);
    }
    _manager._report_item(_item);
    _manager._save(false);
}

} // namespace orvalis
