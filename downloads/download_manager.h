#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloads/download_callbacks.h"
#include "downloads/download_item.h"
#include "downloads/download_naming.h"
#include "downloads/download_request.h"
#include "downloads/download_store.h"
#include "downloads/download_transfer.h"
#include "downloads/stop_event.h"
#include "downloads/stop_intent.h"

namespace orvalis {

inline constexpr int MAX_CONCURRENCY = 3;

struct DownloadOptions {
    std::optional<std::filesystem::path> root; // default_download_dir() when absent
    bool organize = true;
    int concurrency = 1; // clamped to 1..MAX_CONCURRENCY
    std::string movies_dirname = std::string(MOVIES_DIRNAME);
    std::string series_dirname = std::string(SERIES_DIRNAME);
    // Where a body without an announced length is cut off (tests make it small).
    int64_t max_unsized_bytes = MAX_UNSIZED_BYTES;
};

// The list of offline downloads and its state machine: queue operations,
// transfers on up to three worker threads, stop intents.  The list and
// downloads.json are its DownloadStore.  One re-entrant lock guards
// everything; callbacks are never made while it is held.
//
// Made only through `create`: worker threads share ownership, so a worker
// that outlives `shutdown` (blocked in a read) keeps the manager alive until
// it ends instead of touching freed memory.  Its callbacks do not outlive
// `shutdown`: a call already under way then finishes, none starts after.
class DownloadManager : public std::enable_shared_from_this<DownloadManager>
{
  public:
    // Stored address → real address; may throw; empty means no credentials.
    // Runs on worker threads.
    using Resolve = DownloadCallbacks::Resolve;
    // One item that changed, or nothing when the list changed.  Runs on any
    // thread, never under the lock.
    using Notify = DownloadCallbacks::Notify;
    // A save of the list failed (the previous file stays whole); the message
    // is for the user.  Told once until a save works again.  Runs on any
    // thread, never under the lock.
    using SaveFailed = DownloadCallbacks::SaveFailed;

    using Options = DownloadOptions;

    // The caller owns the manager; the newest manager made for a store path
    // is the only one that writes it.
    static std::shared_ptr<DownloadManager> create(std::filesystem::path store_path,
                                                   Resolve resolve, Notify notify = {},
                                                   Options options = {});
    ~DownloadManager();
    DownloadManager(const DownloadManager &) = delete;
    DownloadManager &operator=(const DownloadManager &) = delete;

    void load(bool auto_resume = true);

    // Copies taken under the lock.
    std::vector<DownloadItem> items() const;
    std::optional<DownloadItem> find(const std::string &id) const;
    size_t active_count() const;
    bool has_active() const { return active_count() > 0; }
    std::set<std::string> downloaded_ids() const;
    std::map<std::string, std::string> states() const;
    std::string local_path(const std::string &id);

    void set_root(const std::filesystem::path &root);
    void set_organize(bool organize);
    void set_folders(const std::string &movies, const std::string &series);
    void set_concurrency(int concurrency);
    void set_save_failed(SaveFailed save_failed);
    // Test-only: shorter time-outs and waits.
    void set_transfer_timings(const TransferTimings &timings);

    // Both throw DownloadError with a message for the user.
    DownloadItem enqueue(const DownloadRequest &request);
    DownloadItem adopt(const std::filesystem::path &file);

    void pause(const std::string &id);
    void cancel(const std::string &id);
    void resume(const std::string &id);
    void retry(const std::string &id) { resume(id); }
    bool remove(const std::string &id, bool delete_file = false);
    void clear_finished();

    void suspend();
    void release();
    bool suspended() const;
    void shutdown(double timeout_seconds = 5.0);

  private:
    friend class DownloadTransfer;
    using Lock = std::unique_lock<std::recursive_mutex>;
    using ItemPtr = DownloadStore::ItemPtr;

    struct Private {
    };

  public:
    DownloadManager(Private, std::filesystem::path store_path, Resolve resolve, Notify notify,
                    Options options);

  private:
    struct Job {
        ItemPtr item;
        std::shared_ptr<StopEvent> event;
        DownloadItem taken;
        TransferTimings timings;
        int64_t max_unsized_bytes;
    };

    std::filesystem::path _target_path_locked(const DownloadRequest &request) const;
    ItemPtr _adopted_locked(const std::filesystem::path &file, std::optional<int64_t> size);
    void _requeue_locked(DownloadItem &item);
    void _start_workers();
    void _workers_not_started(int count);
    void _worker(std::shared_ptr<DownloadManager> self);
    bool _work_one();
    std::optional<Job> _take_job();
    void _forget_job(const Job &job);
    void _leave_worker();
    void _stop(const std::string &id, StopIntent intent);
    void _wait_for_workers(double timeout_seconds);

    // Used by the transfer.
    void _report(const std::optional<DownloadItem> &item);
    void _report_item(const ItemPtr &item); // copies under the lock, reports after
    void _save(bool forced = true);
    void _fail(const ItemPtr &item, const std::string &code);
    void _end_interrupted(const ItemPtr &item);
    void _await_account(const ItemPtr &item);
    TransferTimings _timings() const;

    mutable std::recursive_mutex _mutex;
    DownloadCallbacks _callbacks; // dropped by shutdown
    DownloadStore _store;
    DownloadLayout _layout;
    int _concurrency = 1;
    TransferTimings _transfer_timings;
    int64_t _max_unsized_bytes = MAX_UNSIZED_BYTES;
    std::map<std::string, std::shared_ptr<StopEvent>> _events;
    std::map<std::string, StopIntent> _intents;
    int _live_workers = 0;
    bool _suspended = false;
    bool _closing = false;

    // Workers signal their end here; a plain mutex so shutdown can wait
    // without the main lock.
    std::mutex _exit_mutex;
    std::condition_variable _exit_changed;
};

} // namespace orvalis
