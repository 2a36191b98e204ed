// The download list's state machine: queue operations, worker threads and
// stop intents.  Every transition of an item can be read in this one file;
// the list itself and downloads.json are the DownloadStore's.
#include "downloads/download_manager.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <glib.h>

#include "base/boundary.h"
#include "base/language.h"
#include "base/thread_priority.h"
#include "downloads/download_error.h"
#include "downloads/download_issue.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

bool is_regular_file(const std::string &path)
{
    // The error_code overload turns a failed lookup into false instead of an exception.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Looks at the entry itself without following links, so a dangling symbolic link still occupies
// its name.
bool exists_at(const fs::path &path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

// Best effort: a file that is absent or cannot be deleted is not reported to the caller.
void remove_quietly(const std::string &path)
{
    std::error_code error;
    fs::remove(path, error);
}

} // namespace

// make_shared needs a public constructor, so the private tag type is what keeps outside code from
// calling it. Shared ownership must exist from the start because `_start_workers` calls
// shared_from_this().
std::shared_ptr<DownloadManager> DownloadManager::create(fs::path store_path, Resolve resolve,
                                                         Notify notify, Options options)
{
    return std::make_shared<DownloadManager>(Private{}, std::move(store_path), std::move(resolve),
                                             std::move(notify), std::move(options));
}

// The store works with the manager's own mutex, which is declared before it and therefore
// constructed first.
DownloadManager::DownloadManager(Private, fs::path store_path, Resolve resolve, Notify notify,
                                 Options options)
    : _callbacks(std::move(resolve), std::move(notify)), _store(std::move(store_path), _mutex)
{
    _layout.root = options.root ? *options.root : default_download_dir();
    _layout.organize = options.organize;
    set_folders(options.movies_dirname, options.series_dirname);
    // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 7 becomes 3.
    _concurrency = std::clamp(options.concurrency, 1, MAX_CONCURRENCY);
    _max_unsized_bytes = std::max<int64_t>(options.max_unsized_bytes, 1);
}

DownloadManager::~DownloadManager() = default;

// ---------------------------------------------------------------- reading

void DownloadManager::load(bool auto_resume)
{
    // The file is read before the lock is taken, so readers on other threads are not held up by
    // the disk.
    std::vector<DownloadItem> stored = _store.read(auto_resume);
    {
        Lock lock(_mutex);
        _store.assign(std::move(stored));
    }
    // The list must be in place and the lock released by now: the callback may call back into the
    // manager, and `_start_workers` counts the queued items.
    _report(std::nullopt);
    _start_workers();
}

std::vector<DownloadItem> DownloadManager::items() const
{
    Lock lock(_mutex);
    return _store.copies();
}

std::optional<DownloadItem> DownloadManager::find(const std::string &id) const
{
    Lock lock(_mutex);
    if (ItemPtr item = _store.find(id))
        return *item;
    return std::nullopt;
}

size_t DownloadManager::active_count() const
{
    Lock lock(_mutex);
    return _store.count_if([](const DownloadItem &item) { return item.is_active(); });
}

// Goes by the recorded status without looking at the disk; `local_path` is what corrects an entry
// whose file has vanished.
std::set<std::string> DownloadManager::downloaded_ids() const
{
    Lock lock(_mutex);
    std::vector<std::string> ids = _store.ids_with_status(STATUS_DONE);
    return {ids.begin(), ids.end()};
}

std::map<std::string, std::string> DownloadManager::states() const
{
    Lock lock(_mutex);
    return _store.statuses();
}

// Also reconciles the entry with the disk: a done item whose file is gone becomes missing, and a
// missing one whose file is back becomes done. The result is empty for an unknown id, for another
// status and for an absent file.
std::string DownloadManager::local_path(const std::string &id)
{
    std::optional<DownloadItem> changed;
    std::string path;
    bool present = false;
    {
        Lock lock(_mutex);
        ItemPtr item = _store.find(id);
        if (!item || (item->status != STATUS_DONE && item->status != STATUS_MISSING))
            return {};
        path = item->path;
        present = is_regular_file(path);
        // Status and disk agree, so there is nothing to report or save.
        if (present && item->status == STATUS_DONE)
            return path;
        item->status = std::string(present ? STATUS_DONE : STATUS_MISSING);
        // Copied while locked, because the report below runs after the lock is released.
        changed = *item;
    }
    _report(changed);
    _save();
    return present ? path : std::string();
}

// ---------------------------------------------------------------- settings

void DownloadManager::set_root(const fs::path &root)
{
    // Affects paths chosen from now on; items already listed keep the path stored in them.
    Lock lock(_mutex);
    _layout.root = root;
}

void DownloadManager::set_organize(bool organize)
{
    Lock lock(_mutex);
    _layout.organize = organize;
}

// An empty name falls back to the default folder name.
void DownloadManager::set_folders(const std::string &movies, const std::string &series)
{
    Lock lock(_mutex);
    _layout.movies_dirname = movies.empty() ? std::string(MOVIES_DIRNAME) : movies;
    _layout.series_dirname = series.empty() ? std::string(SERIES_DIRNAME) : series;
}

void DownloadManager::set_concurrency(int concurrency)
{
    {
        Lock lock(_mutex);
        // Lowering the limit interrupts no transfer: a live worker goes on taking queued items
        // until `_take_job` has none for it.
        _concurrency = std::clamp(concurrency, 1, MAX_CONCURRENCY);
    }
    _start_workers();
}

void DownloadManager::set_save_failed(SaveFailed save_failed)
{
    _callbacks.set_save_failed(std::move(save_failed));
}

void DownloadManager::set_transfer_timings(const TransferTimings &timings)
{
    // `_take_job` copies the timings into each job, so a transfer already under way keeps the ones
    // it started with.
    Lock lock(_mutex);
    _transfer_timings = timings;
}

// ---------------------------------------------------------------- queueing

DownloadItem DownloadManager::enqueue(const DownloadRequest &request)
{
    DownloadItem result;
    {
        // Choosing the path and appending the item happen under one lock, so two simultaneous
        // requests cannot settle on the same file name. A DownloadError leaves from here, before
        // anything is reported or saved.
        Lock lock(_mutex);
        if (ItemPtr existing = _store.find(request.id)) {
            _requeue_locked(*existing);
            result = *existing;
        } else {
            auto item = std::make_shared<DownloadItem>();
            item->id = request.id;
            item->title = request.title;
            item->source = request.source;
            item->kind = request.kind;
            item->series = request.series;
            item->season = request.season;
            item->path = _target_path_locked(request).string();
            item->added_at = wall_now();
            _store.append(item);
            result = *item;
        }
    }
    _report(std::nullopt);
    _save();
    // Comes after the append, since the number of workers to start is computed from the queued
    // items in the list.
    _start_workers();
    return result;
}

// Same place and same path, so that a partial file is resumed.
void DownloadManager::_requeue_locked(DownloadItem &item)
{
    // A done item whose file has been deleted passes this test and is queued again, as are paused,
    // failed and missing ones.
    if (item.status == STATUS_DONE && is_regular_file(item.path))
        throw DownloadError(_("Ya está descargado."));
    if (item.is_active())
        throw DownloadError(_("Ya está en la lista de descargas."));
    item.status = std::string(STATUS_QUEUED);
    item.code.clear();
    item.message.clear();
    item.finished_at = 0;
}

fs::path DownloadManager::_target_path_locked(const DownloadRequest &request) const
{
    fs::path folder = download_folder(_layout, request);
    std::string base = download_stem(folder, request);
    // A name is taken if a listed item has it, even with no file written yet, or if the file or
    // its partial file exists. Without the partial check, a new download could pick up the
    // leftover bytes of another one.
    auto taken = [&](const fs::path &candidate) {
        std::string text = candidate.string();
        return _store.find_path(text) || exists_at(candidate) ||
               exists_at(text + std::string(PART_SUFFIX));
    };
    fs::path candidate = folder / (base + "." + request.extension);
    // Past (99) the numbering simply goes on: the name must stay unique.
    for (int n = 2; taken(candidate); ++n)
        candidate = folder / (base + " (" + std::to_string(n) + ")." + request.extension);
    return candidate;
}

DownloadItem DownloadManager::adopt(const fs::path &file)
{
    // Checked before the lock and before any change, so a refused file leaves the list as it was.
    fs::path resolved = adoptable_file(file);
    std::error_code error;
    std::optional<int64_t> size;
    // A size that cannot be read does not stop the adoption; `size` stays empty and the byte
    // counts of the item are left alone.
    if (auto bytes = fs::file_size(resolved, error); !error)
        size = int64_t(bytes);

    DownloadItem result;
    {
        Lock lock(_mutex);
        ItemPtr chosen = _adopted_locked(resolved, size);
        chosen->status = std::string(STATUS_DONE);
        chosen->code.clear();
        chosen->message.clear();
        if (size) {
            chosen->total_bytes = *size;
            chosen->downloaded_bytes = *size;
        }
        // An item that already has a finish time keeps it, so adopting the same file twice does
        // not make it look newer.
        if (chosen->finished_at == 0)
            chosen->finished_at = wall_now();
        result = *chosen;
    }
    _report(std::nullopt);
    _save();
    return result;
}

// The item of an adopted file: the one at its path, else a missing one that
// is this file moved, else a new one.
DownloadManager::ItemPtr DownloadManager::_adopted_locked(const fs::path &file,
                                                          std::optional<int64_t> size)
{
    std::string path = file.string();
    if (ItemPtr item = _store.find_path(path))
        return item;
    // A moved file keeps its entry, with its id, title and dates; just the path changes. An
    // unreadable size is searched for as 0.
    if (ItemPtr item = _store.find_moved(file.filename().string(), size.value_or(0))) {
        item->path = path;
        return item;
    }
    LocalDetails details = local_details(file);
    auto item = std::make_shared<DownloadItem>();
    item->id = local_id(file);
    item->title = details.title;
    item->kind = details.kind;
    item->series = details.series;
    item->season = details.season;
    item->source = file_uri(file);
    item->path = path;
    item->added_at = wall_now();
    // Marks an entry with no remote source: `resume` then checks the disk instead of queueing it,
    // and `clear_finished` leaves it in the list.
    item->imported = true;
    _store.append(item);
    return item;
}

// ---------------------------------------------------------------- stopping

void DownloadManager::pause(const std::string &id)
{
    _stop(id, StopIntent::kPaused);
}

void DownloadManager::cancel(const std::string &id)
{
    _stop(id, StopIntent::kCancelled);
}

// A stop takes one of two routes. For a running item the intent is recorded and its worker
// signalled, and the worker applies it later in `_end_interrupted`; any other item is changed here
// at once.
void DownloadManager::_stop(const std::string &id, StopIntent intent)
{
    std::string partial;
    {
        Lock lock(_mutex);
        ItemPtr item = _store.find(id);
        if (!item)
            return;
        auto event = _events.find(id);
        if (item->status == STATUS_RUNNING && event != _events.end()) {
            // The worker ends the transfer between two reads and applies it.
            _intents[id] = intent;
            event->second->set();
            // No report or save here: the item has not changed yet, and the worker does both when
            // it applies the intent.
            return;
        }
        // Cancelling drops an item in any non-running status, while pausing changes just a queued
        // one. A kQueued intent changes nothing here.
        if (intent == StopIntent::kCancelled) {
            partial = item->partial_path();
            _store.erase(item);
        } else if (item->status == STATUS_QUEUED && intent == StopIntent::kPaused) {
            item->status = std::string(STATUS_PAUSED);
        }
    }
    // The path was saved before the item left the list, so the file can be deleted without holding
    // the lock.
    if (!partial.empty())
        remove_quietly(partial);
    _report(std::nullopt);
    _save();
}

// Applies the recorded intent once a transfer has stopped; with none recorded, the item is paused.
void DownloadManager::_end_interrupted(const ItemPtr &item)
{
    std::string partial;
    {
        Lock lock(_mutex);
        StopIntent intent = StopIntent::kPaused;
        if (auto recorded = _intents.find(item->id); recorded != _intents.end()) {
            intent = recorded->second;
            // Consumed here, so that it cannot decide the outcome of the item's next run.
            _intents.erase(recorded);
        }
        item->speed = 0;
        if (intent == StopIntent::kCancelled) {
            partial = item->partial_path();
            _store.erase(item);
        } else {
            item->status = std::string(status_after(intent));
        }
    }
    if (!partial.empty())
        remove_quietly(partial);
    _report(std::nullopt);
    _save();
}

// No password to send: the item waits, paused, for the account to be
// connected again, unless the user stopped it meanwhile.
void DownloadManager::_await_account(const ItemPtr &item)
{
    bool stopped = false;
    {
        Lock lock(_mutex);
        // Tested under the same lock as the change below, so a stop request cannot slip in between
        // and be overwritten by the waiting state.
        stopped = _intents.count(item->id) > 0;
        if (!stopped) {
            item->status = std::string(STATUS_PAUSED);
            item->code = std::string(NO_PASSWORD_CODE);
            item->message = term(issue_for(NO_PASSWORD_CODE).message);
            item->speed = 0;
        }
    }
    // Called after the lock is released, because `_end_interrupted` makes callbacks and the
    // re-entrant lock would otherwise still be held during them.
    if (stopped) {
        _end_interrupted(item);
        return;
    }
    _report_item(item);
    _save();
}

// The status is set before anything is reported, so an item whose report
// fails still ends in error rather than running.
void DownloadManager::_fail(const ItemPtr &item, const std::string &code)
{
    {
        Lock lock(_mutex);
        // An unlisted code is stored as given, with the generic message beside it.
        DownloadIssue issue = issue_for(code);
        item->status = std::string(STATUS_ERROR);
        item->code = code;
        item->message = term(issue.message);
        item->speed = 0;
        item->finished_at = wall_now();
    }
    _report_item(item);
    _save();
}

// Does nothing for an unknown or active item. The file already being there is not an error for an
// imported entry, which is merely checked again.
void DownloadManager::resume(const std::string &id)
{
    std::optional<DownloadItem> changed;
    bool imported = false;
    {
        Lock lock(_mutex);
        ItemPtr item = _store.find(id);
        if (!item || item->is_active())
            return;
        imported = item->imported;
        if (imported) {
            // An imported entry's source is a local file address, so there is nothing to download:
            // its status follows from whether the file exists.
            item->status = std::string(is_regular_file(item->path) ? STATUS_DONE : STATUS_MISSING);
        } else {
            item->status = std::string(STATUS_QUEUED);
            item->code.clear();
            item->message.clear();
        }
        changed = *item;
    }
    _report(changed);
    _save();
    if (!imported)
        _start_workers();
}

// Returns false just when the file was to be deleted and could not be; an id that is not listed
// counts as removed.
bool DownloadManager::remove(const std::string &id, bool delete_file)
{
    ItemPtr item;
    {
        Lock lock(_mutex);
        item = _store.find(id);
        if (!item)
            return true;
        if (item->is_active()) {
            // The lock must go first: `cancel` reports to the owner, and a nested lock would leave
            // the mutex held during the callback.
            lock.unlock();
            cancel(id);
            return true;
        }
    }
    if (delete_file) {
        std::error_code error;
        fs::remove(item->path, error);
        // A file that is already gone counts as deleted.
        if (error && error != std::errc::no_such_file_or_directory)
            return false; // keep the entry, so the user can still find the file
    }
    std::string partial;
    {
        Lock lock(_mutex);
        // The shared pointer keeps the item readable even if another thread took it off the list
        // while the file was being deleted.
        partial = item->partial_path();
        _store.erase(item);
    }
    remove_quietly(partial);
    _report(std::nullopt);
    _save();
    return true;
}

void DownloadManager::clear_finished()
{
    {
        Lock lock(_mutex);
        // Removes entries, not files. Imported, queued, running and paused items stay.
        _store.erase_if([](const ItemPtr &item) { return !item->imported && item->is_finished(); });
    }
    _report(std::nullopt);
    _save();
}

void DownloadManager::suspend()
{
    std::vector<std::string> running;
    {
        Lock lock(_mutex);
        if (_suspended)
            return;
        // Set before the running items are stopped, so a worker that finishes one finds
        // `_take_job` closed and does not start the next.
        _suspended = true;
        running = _store.ids_with_status(STATUS_RUNNING);
    }
    // If an item ended by itself since the ids were collected, the kQueued intent leaves its
    // status untouched.
    for (const std::string &id : running)
        _stop(id, StopIntent::kQueued);
}

void DownloadManager::release()
{
    {
        Lock lock(_mutex);
        if (!_suspended)
            return;
        _suspended = false;
    }
    // Workers leave when they find the queue suspended, so the waiting items may need new ones.
    _start_workers();
}

bool DownloadManager::suspended() const
{
    Lock lock(_mutex);
    return _suspended;
}

// The order matters: first no new jobs, then stop the running ones, wait for them to close their
// files, save what they left, and finally drop the callbacks. Saving before the drop lets a failed
// save still reach the user.
void DownloadManager::shutdown(double timeout_seconds)
{
    std::vector<std::string> running;
    {
        Lock lock(_mutex);
        _closing = true;
        running = _store.ids_with_status(STATUS_RUNNING);
    }
    for (const std::string &id : running)
        _stop(id, StopIntent::kQueued);
    _wait_for_workers(timeout_seconds);
    _save();
    // A worker still running past the wait must find nothing of the owner's
    // to call.
    _callbacks.drop();
}

// The partial files must be flushed and closed before the process goes.
void DownloadManager::_wait_for_workers(double timeout_seconds)
{
    // A monotonic clock keeps the wait unaffected by changes to the system time; a negative
    // time-out means no wait.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    std::unique_lock exit_lock(_exit_mutex);
    // The predicate takes the main lock while holding `_exit_mutex`. Workers never hold both at
    // once, so this order cannot deadlock.
    _exit_changed.wait_until(exit_lock, deadline, [this] {
        Lock lock(_mutex);
        return _live_workers == 0;
    });
}

// ---------------------------------------------------------------- workers

void DownloadManager::_start_workers()
{
    int missing = 0;
    {
        Lock lock(_mutex);
        // Both flags are read under the lock that sets them, so no worker is added once suspension
        // or shutdown has begun.
        if (_suspended || _closing)
            return;
        int pending = int(
            _store.count_if([](const DownloadItem &item) { return item.status == STATUS_QUEUED; }));
        missing = std::min(pending, _concurrency) - _live_workers;
        if (missing <= 0)
            return;
        // Counted before the threads exist; otherwise a second caller arriving now would start
        // workers for the same items.
        _live_workers += missing;
    }
    // Detached: a worker blocked in a read must not keep the process alive.
    // It holds the manager, so the manager outlives it.
    for (int i = 0; i < missing; ++i) {
        try {
            std::thread(&DownloadManager::_worker, this, shared_from_this()).detach();
        } catch (const std::system_error &) {
            // The threads counted but not started are given back: if 3 were wanted and the second
            // fails, `i` is 1 and 2 are returned.
            _workers_not_started(missing - i);
            return;
        }
    }
}

// The system had no thread to give.  With no worker left to take the queue,
// the queued items fail where the user sees them instead of waiting for ever.
void DownloadManager::_workers_not_started(int count)
{
    bool failed = false;
    {
        Lock lock(_mutex);
        _live_workers -= count;
        // While a worker is still alive it will reach the queued items, so they are left waiting.
        if (_live_workers == 0) {
            for (const ItemPtr &item : _store.items()) {
                if (item->status != STATUS_QUEUED)
                    continue;
                item->status = std::string(STATUS_ERROR);
                item->code.clear();
                item->message = _("No se pudo iniciar la descarga: el sistema no tiene recursos "
                                  "libres. Inténtalo de nuevo más tarde.");
                item->finished_at = wall_now();
                failed = true;
            }
        }
    }
    {
        // Same empty lock as in `_leave_worker`, for the same reason.
        std::lock_guard exit_lock(_exit_mutex);
    }
    _exit_changed.notify_all();
    if (!failed)
        return;
    _report(std::nullopt);
    _save();
}

void DownloadManager::_worker(std::shared_ptr<DownloadManager> self)
{
    lower_thread_priority();
    guarded(G_LOG_DOMAIN, "download worker", [this] {
        while (_work_one()) {
        }
    });
    // Stands outside the guarded loop, so the live count also falls when the loop ends through a
    // failure; otherwise `shutdown` would wait for a worker that is gone.
    _leave_worker();
    // Must be the last statement, since no member may be touched once the manager may be
    // destroyed.
    self.reset(); // may destroy the manager, on this thread
}

// One queued item through its transfer; false when there is none to take.
bool DownloadManager::_work_one()
{
    std::optional<Job> job = _take_job();
    if (!job)
        return false;
    // The first report is inside the guard too, so a callback that throws fails this one item
    // instead of ending the worker.
    bool ended = guarded(G_LOG_DOMAIN, "download transfer", [&] {
        _report(job->taken);
        DownloadTransfer(*this, job->item, job->event, job->timings, job->max_unsized_bytes).run();
    });
    if (!ended)
        _fail(job->item, "ORV-D202");
    // Comes last, so that the stop event stays reachable for as long as the transfer can run.
    _forget_job(*job);
    return true;
}

std::optional<DownloadManager::Job> DownloadManager::_take_job()
{
    Lock lock(_mutex);
    if (_suspended || _closing)
        return std::nullopt;
    // Takes the first queued item in list order. Finding it and marking it running under one lock
    // keeps two workers from taking the same item.
    for (const ItemPtr &item : _store.items()) {
        if (item->status != STATUS_QUEUED)
            continue;
        item->status = std::string(STATUS_RUNNING);
        item->code.clear();
        item->message.clear();
        // Each run gets its own event, so a stop signalled to an earlier run cannot end this one.
        auto event = std::make_shared<StopEvent>();
        _events[item->id] = event;
        // The copy of the item is what gets reported: it shows the state at the moment of taking,
        // whatever happens to the live item afterwards.
        return Job{item, event, *item, _transfer_timings, _max_unsized_bytes};
    }
    return std::nullopt;
}

void DownloadManager::_forget_job(const Job &job)
{
    Lock lock(_mutex);
    // The item may have been queued again and taken by another worker meanwhile. Comparing the
    // events keeps this worker from erasing the newer run's event, without which that run could
    // not be stopped.
    if (auto found = _events.find(job.item->id);
        found != _events.end() && found->second == job.event)
        _events.erase(found);
    _intents.erase(job.item->id);
}

void DownloadManager::_leave_worker()
{
    {
        Lock lock(_mutex);
        --_live_workers;
    }
    {
        // Looks idle but closes a gap: the waiter tests the count while holding this mutex.
        // Passing through it means the waiter has either seen the new count or is already asleep,
        // so the notification is not lost.
        std::lock_guard exit_lock(_exit_mutex);
    }
    _exit_changed.notify_all();
}

// ---------------------------------------------------------------- reports and saving

void DownloadManager::_report(const std::optional<DownloadItem> &item)
{
    _callbacks.notify(item);
}

void DownloadManager::_report_item(const ItemPtr &item)
{
    DownloadItem copy;
    {
        // Other threads can change the live item, so the callback gets a copy taken under the
        // lock.
        Lock lock(_mutex);
        copy = *item;
    }
    _report(copy);
}

void DownloadManager::_save(bool forced)
{
    // Any outcome but a failure is silent. Callers release the lock first, since the failure
    // message goes out through a callback.
    if (_store.save(forced) != DownloadStore::SaveOutcome::kFailed)
        return;
    _callbacks.save_failed(_("No se pudo guardar la lista de descargas."));
}

} // namespace orvalis
