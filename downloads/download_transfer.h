#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/download_item.h"
#include "downloads/stop_event.h"

namespace orvalis {

class DownloadManager;

inline constexpr std::string_view USER_AGENT = "Orvalis/0.2 (+Linux)";
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{25000};
inline constexpr size_t CHUNK_BYTES = 262144;
inline constexpr int64_t SYNC_INTERVAL_BYTES = 67108864;
inline constexpr int64_t WRITEBACK_BYTES = 8388608;
inline constexpr double PROGRESS_INTERVAL_SECONDS = 0.5;
inline constexpr double SPEED_WINDOW_SECONDS = 12.0;
inline constexpr std::array<std::chrono::milliseconds, 3> RETRY_DELAYS{
    std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(10000)};
inline constexpr double FREE_SPACE_MARGIN = 1.05;
// A body without an announced length is cut off past this many bytes (or
// three times a size known from an earlier answer): a live stream behind a
// movie address would otherwise fill the disk.
inline constexpr int64_t MAX_UNSIZED_BYTES = int64_t(20) << 30;

// The socket time-out and the waits between attempts.  Only tests change
// them, so that a stall or a retry takes milliseconds instead of seconds.
struct TransferTimings {
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT; // connect and each read
    std::array<std::chrono::milliseconds, 3> retry_delays = RETRY_DELAYS;
};

// One item's transfer on a worker thread: up to four attempts into the
// partial file, resuming what is on disk.  The resolved address lives only
// inside one attempt; failures are reported as codes, never with it.
class DownloadTransfer
{
  public:
    DownloadTransfer(DownloadManager &manager, std::shared_ptr<DownloadItem> item,
                     std::shared_ptr<StopEvent> stop, TransferTimings timings,
                     int64_t max_unsized_bytes = MAX_UNSIZED_BYTES);
    ~DownloadTransfer();
    DownloadTransfer(const DownloadTransfer &) = delete;
    DownloadTransfer &operator=(const DownloadTransfer &) = delete;

    // Returns when the item is done, failed or interrupted.
    void run();

  private:
    enum class Result { kCompleted, kInterrupted, kRetryable, kTerminal, kNoPassword };
    struct Outcome {
        Result result;
        std::string code;
    };
    struct Sample {
        std::chrono::steady_clock::time_point time;
        int64_t bytes;
    };

    Outcome _attempt();
    Outcome _finish_body();
    bool _on_header(std::string_view line);
    bool _on_head();
    bool _on_body(const char *data, size_t length);
    bool _flush();
    bool _sync();
    bool _sync_in_background();
    bool _settle();
    int _wait_background_sync();
    void _close();
    void _report_progress(std::chrono::steady_clock::time_point now);
    void _fail_head(Result result, const char *code);
    bool _range_fits(long status);

    static size_t _header_callback(char *data, size_t size, size_t count, void *self);
    static size_t _write_callback(char *data, size_t size, size_t count, void *self);

    DownloadManager &_manager;
    std::shared_ptr<DownloadItem> _item;
    std::shared_ptr<StopEvent> _stop;
    TransferTimings _timings;
    int64_t _max_unsized_bytes;

    // One attempt's state.
    void *_curl = nullptr;
    std::string _path;
    std::string _partial;
    int64_t _offset = 0;
    int64_t _total = 0;
    int64_t _written = 0;
    int64_t _last_sync = 0;
    int64_t _file_end = 0;        // bytes in the partial file; the rest waits in _buffer
    int64_t _writeback_start = 0; // first byte whose writeback was not started yet
    int64_t _cached_start = 0;    // first byte that may still be in the page cache
    int _fd = -1;
    std::string _buffer;
    std::future<int> _background_sync; // errno of the sync of the previous range, or 0
    int _write_errno = 0;
    bool _head_done = false;
    bool _stopped = false;
    std::optional<Outcome> _head_failure; // or a failure found in the body
    int64_t _unsized_limit = 0;           // when no length was announced
    bool _discard_partial = false;
    std::string _content_range;
    std::string _content_length;
    bool _has_location = false;
    std::chrono::steady_clock::time_point _last_activity;
    std::chrono::steady_clock::time_point _last_report;
    std::deque<Sample> _samples;
};

} // namespace orvalis
