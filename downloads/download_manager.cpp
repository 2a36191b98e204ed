// The download list and its state machine: queue operations, worker threads,
// stop intents and downloads.json.  Kept in one file on purpose, so that every
// transition of an item can be read in one place.
#include "downloads/download_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <simdjson.h>

#include "base/json_writer.h"
#include "base/language.h"
#include "downloads/download_error.h"
#include "downloads/download_issue.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

const std::string INTENT_PAUSED = "paused";
const std::string INTENT_QUEUED = "queued";
const std::string INTENT_CANCELLED = "cancelled";

double wall_now()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1e6;
}

// Which manager may write a store file, and one writer at a time: a manager
// that was shut down and replaced must not put its older list back over the
// newer one's, even from a worker that outlived the shutdown.
struct StoreRegistry {
    std::mutex mutex;
    std::map<std::string, uint64_t> owners;
    uint64_t next = 0;

    static StoreRegistry &instance()
    {
        static StoreRegistry *registry = new StoreRegistry; // outlives abandoned workers
        return *registry;
    }
};

std::string trimmed(std::string_view text)
{
    size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string casefolded(const std::string &text)
{
    std::unique_ptr<char, decltype(&g_free)> folded(g_utf8_casefold(text.c_str(), -1), g_free);
    return folded ? folded.get() : text;
}

bool is_regular_file(const std::string &path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool exists_at(const fs::path &path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

void remove_quietly(const std::string &path)
{
    std::error_code error;
    fs::remove(path, error);
}

std::optional<std::string> text_of(simdjson::dom::element value)
{
    std::string_view text;
    if (value.get(text) == simdjson::SUCCESS)
        return std::string(text);
    return std::nullopt;
}

std::optional<std::string> field_text(simdjson::dom::object object, const char *key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return text_of(value);
}

// A number, or a text holding one; anything else, negative or not finite is 0.
double field_number(simdjson::dom::object object, const char *key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return 0.0;
    double number = 0.0;
    if (value.is_int64())
        number = double(int64_t(value.get_int64()));
    else if (value.is_uint64())
        number = double(uint64_t(value.get_uint64()));
    else if (value.is_double())
        number = double(value.get_double());
    else if (auto text = text_of(value)) {
        std::string clean = trimmed(*text);
        char *end = nullptr;
        number = clean.empty() ? 0.0 : g_ascii_strtod(clean.c_str(), &end);
        if (clean.empty() || end != clean.c_str() + clean.size())
            number = 0.0;
    }
    if (!std::isfinite(number) || number < 0)
        return 0.0;
    return number;
}

int64_t field_bytes(simdjson::dom::object object, const char *key)
{
    double number = field_number(object, key);
    return number >= 9.2e18 ? INT64_MAX : int64_t(number);
}

bool field_truthy(simdjson::dom::object object, const char *key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return false;
    switch (value.type()) {
    case simdjson::dom::element_type::BOOL:
        return bool(value.get_bool());
    case simdjson::dom::element_type::INT64:
        return int64_t(value.get_int64()) != 0;
    case simdjson::dom::element_type::UINT64:
        return uint64_t(value.get_uint64()) != 0;
    case simdjson::dom::element_type::DOUBLE:
        return double(value.get_double()) != 0.0;
    case simdjson::dom::element_type::STRING:
        return !std::string_view(value.get_string()).empty();
    case simdjson::dom::element_type::ARRAY:
        return simdjson::dom::array(value.get_array()).size() > 0;
    case simdjson::dom::element_type::OBJECT:
        return simdjson::dom::object(value.get_object()).size() > 0;
    default:
        return false;
    }
}

bool is_status(const std::string &status)
{
    return std::find(std::begin(STATUSES), std::end(STATUSES), status) != std::end(STATUSES);
}

// One stored element, or nothing when it cannot be an item.
std::optional<DownloadItem> read_item(simdjson::dom::element element)
{
    simdjson::dom::object object;
    if (element.get(object) != simdjson::SUCCESS)
        return std::nullopt;
    DownloadItem item;
    for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"source", &item.source},
                              std::pair{"path", &item.path}}) {
        auto text = field_text(object, key);
        if (!text)
            return std::nullopt;
        *field = trimmed(*text);
        if (field->empty())
            return std::nullopt;
    }
    item.status = field_text(object, "status").value_or("");
    if (!is_status(item.status))
        item.status = std::string(STATUS_QUEUED);
    item.kind = field_text(object, "kind").value_or("");
    if (item.kind != "movie" && item.kind != "episode")
        item.kind = "movie";
    item.title = field_text(object, "title").value_or("");
    if (item.title.empty())
        item.title = "Sin título";
    item.series = field_text(object, "series").value_or("");
    item.season = field_text(object, "season").value_or("");
    item.code = field_text(object, "code").value_or("");
    item.message = field_text(object, "message").value_or("");
    item.total_bytes = field_bytes(object, "total_bytes");
    item.downloaded_bytes = field_bytes(object, "downloaded_bytes");
    item.added_at = field_number(object, "added_at");
    item.finished_at = field_number(object, "finished_at");
    item.imported = field_truthy(object, "imported");
    return item;
}

void repair_status(DownloadItem &item, bool auto_resume)
{
    if (item.status == STATUS_RUNNING)
        item.status = std::string(auto_resume ? STATUS_QUEUED : STATUS_PAUSED);
    if (item.status == STATUS_QUEUED && !auto_resume)
        item.status = std::string(STATUS_PAUSED);
    if (item.status == STATUS_DONE && !exists_at(item.path))
        item.status = std::string(STATUS_MISSING);
    else if (item.status == STATUS_MISSING && exists_at(item.path))
        item.status = std::string(STATUS_DONE);
}

std::vector<DownloadItem> read_store(const fs::path &path, bool auto_resume)
{
    std::vector<DownloadItem> items;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.load(path.string()).get(root) != simdjson::SUCCESS)
        return items;
    simdjson::dom::object top;
    simdjson::dom::array stored;
    if (root.get(top) != simdjson::SUCCESS || top.at_key("items").get(stored) != simdjson::SUCCESS)
        return items;
    for (simdjson::dom::element element : stored) {
        auto item = read_item(element);
        if (!item)
            continue;
        repair_status(*item, auto_resume);
        items.push_back(std::move(*item));
        if (items.size() == MAX_ITEMS)
            break;
    }
    return items;
}

std::string write_store(const std::vector<DownloadItem> &items)
{
    JsonWriter out;
    out.reserve(items.size() * 400 + 32);
    out.begin_object().key("version").number(2).key("items").begin_array();
    for (const DownloadItem &item : items) {
        out.begin_object();
        out.key("id").string(item.id);
        out.key("title").string(item.title);
        out.key("source").string(item.source);
        out.key("path").string(item.path);
        out.key("kind").string(item.kind);
        out.key("series").string(item.series);
        out.key("season").string(item.season);
        out.key("total_bytes").number(item.total_bytes);
        out.key("downloaded_bytes").number(item.downloaded_bytes);
        out.key("status").string(item.status);
        out.key("code").string(item.code);
        out.key("message").string(item.message);
        out.key("added_at").number(item.added_at);
        out.key("finished_at").number(item.finished_at);
        out.key("imported").boolean(item.imported);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

fs::path expand_user(const fs::path &path)
{
    std::string text = path.string();
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        return home_dir() / text.substr(text.size() > 1 ? 2 : 1);
    }
    return path;
}

} // namespace

std::shared_ptr<DownloadManager> DownloadManager::create(fs::path store_path, Resolve resolve,
                                                         Notify notify, Options options)
{
    return std::make_shared<DownloadManager>(Private{}, std::move(store_path), std::move(resolve),
                                             std::move(notify), std::move(options));
}

DownloadManager::DownloadManager(Private, fs::path store_path, Resolve resolve, Notify notify,
                                 Options options)
    : _store_path(std::move(store_path)), _resolve(std::move(resolve)), _notify(std::move(notify))
{
    _layout.root = options.root ? *options.root : default_download_dir();
    _layout.organize = options.organize;
    set_folders(options.movies_dirname, options.series_dirname);
    _concurrency = std::clamp(options.concurrency, 1, MAX_CONCURRENCY);
    auto &registry = StoreRegistry::instance();
    std::lock_guard lock(registry.mutex);
    _store_claim = ++registry.next;
    registry.owners[_store_path.string()] = _store_claim;
}

DownloadManager::~DownloadManager() = default;

// ---------------------------------------------------------------- reading

void DownloadManager::load(bool auto_resume)
{
    std::vector<DownloadItem> stored = read_store(_store_path, auto_resume);
    {
        Lock lock(_mutex);
        _items.clear();
        for (DownloadItem &item : stored)
            _items.push_back(std::make_shared<DownloadItem>(std::move(item)));
    }
    _report(std::nullopt);
    _start_workers();
}

std::vector<DownloadItem> DownloadManager::items() const
{
    Lock lock(_mutex);
    std::vector<DownloadItem> copies;
    copies.reserve(_items.size());
    for (const ItemPtr &item : _items)
        copies.push_back(*item);
    return copies;
}

std::optional<DownloadItem> DownloadManager::find(const std::string &id) const
{
    Lock lock(_mutex);
    if (ItemPtr item = _find_locked(id))
        return *item;
    return std::nullopt;
}

size_t DownloadManager::active_count() const
{
    Lock lock(_mutex);
    return size_t(std::count_if(_items.begin(), _items.end(),
                                [](const ItemPtr &item) { return item->is_active(); }));
}

std::set<std::string> DownloadManager::downloaded_ids() const
{
    Lock lock(_mutex);
    std::set<std::string> ids;
    for (const ItemPtr &item : _items)
        if (item->status == STATUS_DONE)
            ids.insert(item->id);
    return ids;
}

std::map<std::string, std::string> DownloadManager::states() const
{
    Lock lock(_mutex);
    std::map<std::string, std::string> states;
    for (const ItemPtr &item : _items)
        states.emplace(item->id, item->status);
    return states;
}

std::string DownloadManager::local_path(const std::string &id)
{
    std::optional<DownloadItem> changed;
    std::string path;
    bool present = false;
    {
        Lock lock(_mutex);
        ItemPtr item = _find_locked(id);
        if (!item || (item->status != STATUS_DONE && item->status != STATUS_MISSING))
            return {};
        path = item->path;
        present = is_regular_file(path);
        if (present && item->status == STATUS_DONE)
            return path;
        item->status = std::string(present ? STATUS_DONE : STATUS_MISSING);
        changed = *item;
    }
    _report(changed);
    _save();
    return present ? path : std::string();
}

// ---------------------------------------------------------------- settings

void DownloadManager::set_root(const fs::path &root)
{
    Lock lock(_mutex);
    _layout.root = root;
}

void DownloadManager::set_organize(bool organize)
{
    Lock lock(_mutex);
    _layout.organize = organize;
}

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
        _concurrency = std::clamp(concurrency, 1, MAX_CONCURRENCY);
    }
    _start_workers();
}

void DownloadManager::set_transfer_timings(const TransferTimings &timings)
{
    Lock lock(_mutex);
    _transfer_timings = timings;
}

TransferTimings DownloadManager::_timings() const
{
    Lock lock(_mutex);
    return _transfer_timings;
}

// ---------------------------------------------------------------- queueing

DownloadItem DownloadManager::enqueue(const DownloadRequest &request)
{
    DownloadItem result;
    {
        Lock lock(_mutex);
        if (ItemPtr existing = _find_locked(request.id)) {
            if (existing->status == STATUS_DONE && is_regular_file(existing->path))
                throw DownloadError(_("Ya está descargado."));
            if (existing->is_active())
                throw DownloadError(_("Ya está en la lista de descargas."));
            // Same place and same path, so that a partial file is resumed.
            existing->status = std::string(STATUS_QUEUED);
            existing->code.clear();
            existing->message.clear();
            existing->finished_at = 0;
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
            _items.push_back(item);
            _evict_locked();
            result = *item;
        }
    }
    _report(std::nullopt);
    _save();
    _start_workers();
    return result;
}

fs::path DownloadManager::_target_path_locked(const DownloadRequest &request) const
{
    fs::path folder = download_folder(_layout, request);
    std::string base = download_stem(folder, request);
    auto taken = [&](const fs::path &candidate) {
        std::string text = candidate.string();
        for (const ItemPtr &item : _items)
            if (item->path == text)
                return true;
        return exists_at(candidate) || exists_at(text + std::string(PART_SUFFIX));
    };
    fs::path candidate = folder / (base + "." + request.extension);
    // Past (99) the numbering simply goes on: the name must stay unique.
    for (int n = 2; taken(candidate); ++n)
        candidate = folder / (base + " (" + std::to_string(n) + ")." + request.extension);
    return candidate;
}

void DownloadManager::_evict_locked()
{
    if (_items.size() <= MAX_ITEMS)
        return;
    std::vector<ItemPtr> finished;
    for (const ItemPtr &item : _items)
        if (item->is_finished())
            finished.push_back(item);
    std::stable_sort(finished.begin(), finished.end(), [](const ItemPtr &a, const ItemPtr &b) {
        double left = a->finished_at != 0 ? a->finished_at : a->added_at;
        double right = b->finished_at != 0 ? b->finished_at : b->added_at;
        return left < right;
    });
    size_t excess = std::min(_items.size() - MAX_ITEMS, finished.size());
    std::set<DownloadItem *> evicted;
    for (size_t i = 0; i < excess; ++i)
        evicted.insert(finished[i].get());
    std::erase_if(_items, [&](const ItemPtr &item) { return evicted.count(item.get()) > 0; });
}

DownloadItem DownloadManager::adopt(const fs::path &file)
{
    std::error_code error;
    fs::path absolute = fs::absolute(expand_user(file), error);
    fs::path resolved = error ? fs::path() : fs::canonical(absolute, error);
    if (error || !exists_at(resolved))
        throw DownloadError(_("El archivo ya no está donde estaba."));
    if (!fs::is_regular_file(resolved, error))
        throw DownloadError(_("Eso no es un archivo de vídeo."));
    std::string name = resolved.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || !is_playable_extension(casefolded(name.substr(dot + 1))))
        throw DownloadError(_("Orvalis no sabe reproducir este tipo de archivo."));
    std::optional<int64_t> size;
    if (auto bytes = fs::file_size(resolved, error); !error)
        size = int64_t(bytes);
    LocalDetails details = local_details(resolved);
    std::string path = resolved.string();

    DownloadItem result;
    {
        Lock lock(_mutex);
        ItemPtr chosen = nullptr;
        for (const ItemPtr &item : _items)
            if (item->path == path) {
                chosen = item;
                break;
            }
        if (!chosen) {
            std::string folded = casefolded(name);
            int64_t known = size.value_or(0);
            for (const ItemPtr &item : _items) {
                if (item->status != STATUS_MISSING ||
                    casefolded(fs::path(item->path).filename().string()) != folded)
                    continue;
                if (item->total_bytes == known || item->total_bytes == 0 || known == 0) {
                    chosen = item;
                    chosen->path = path; // a moved file is found again
                    break;
                }
            }
        }
        if (!chosen) {
            chosen = std::make_shared<DownloadItem>();
            chosen->id = local_id(resolved);
            chosen->title = details.title;
            chosen->kind = details.kind;
            chosen->series = details.series;
            chosen->season = details.season;
            chosen->source = file_uri(resolved);
            chosen->path = path;
            chosen->added_at = wall_now();
            chosen->imported = true;
            _items.push_back(chosen);
            _evict_locked();
        }
        chosen->status = std::string(STATUS_DONE);
        chosen->code.clear();
        chosen->message.clear();
        if (size) {
            chosen->total_bytes = *size;
            chosen->downloaded_bytes = *size;
        }
        if (chosen->finished_at == 0)
            chosen->finished_at = wall_now();
        result = *chosen;
    }
    _report(std::nullopt);
    _save();
    return result;
}

// ---------------------------------------------------------------- stopping

void DownloadManager::pause(const std::string &id)
{
    _stop(id, INTENT_PAUSED);
}

void DownloadManager::cancel(const std::string &id)
{
    _stop(id, INTENT_CANCELLED);
}

void DownloadManager::_stop(const std::string &id, const std::string &intent)
{
    std::string partial;
    {
        Lock lock(_mutex);
        ItemPtr item = _find_locked(id);
        if (!item)
            return;
        auto event = _events.find(id);
        if (item->status == STATUS_RUNNING && event != _events.end()) {
            // The worker ends the transfer between two reads and applies it.
            _intents[id] = intent;
            event->second->set();
            return;
        }
        if (intent == INTENT_CANCELLED) {
            partial = item->partial_path();
            std::erase(_items, item);
        } else if (item->status == STATUS_QUEUED && intent == INTENT_PAUSED) {
            item->status = std::string(STATUS_PAUSED);
        }
    }
    if (!partial.empty())
        remove_quietly(partial);
    _report(std::nullopt);
    _save();
}

void DownloadManager::_end_interrupted(const ItemPtr &item)
{
    std::string partial;
    {
        Lock lock(_mutex);
        std::string intent = INTENT_PAUSED;
        if (auto recorded = _intents.find(item->id); recorded != _intents.end()) {
            intent = recorded->second;
            _intents.erase(recorded);
        }
        item->speed = 0;
        if (intent == INTENT_CANCELLED) {
            partial = item->partial_path();
            std::erase(_items, item);
        } else {
            item->status = std::string(intent == INTENT_QUEUED ? STATUS_QUEUED : STATUS_PAUSED);
        }
    }
    if (!partial.empty())
        remove_quietly(partial);
    _report(std::nullopt);
    _save();
}

void DownloadManager::_fail(const ItemPtr &item, const std::string &code)
{
    {
        Lock lock(_mutex);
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

void DownloadManager::resume(const std::string &id)
{
    std::optional<DownloadItem> changed;
    bool imported = false;
    {
        Lock lock(_mutex);
        ItemPtr item = _find_locked(id);
        if (!item || item->is_active())
            return;
        imported = item->imported;
        if (imported) {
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

bool DownloadManager::remove(const std::string &id, bool delete_file)
{
    ItemPtr item;
    {
        Lock lock(_mutex);
        item = _find_locked(id);
        if (!item)
            return true;
        if (item->is_active()) {
            lock.unlock();
            cancel(id);
            return true;
        }
    }
    if (delete_file) {
        std::error_code error;
        fs::remove(item->path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return false; // keep the entry, so the user can still find the file
    }
    std::string partial;
    {
        Lock lock(_mutex);
        partial = item->partial_path();
        std::erase(_items, item);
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
        std::erase_if(_items,
                      [](const ItemPtr &item) { return !item->imported && item->is_finished(); });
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
        _suspended = true;
        for (const ItemPtr &item : _items)
            if (item->status == STATUS_RUNNING)
                running.push_back(item->id);
    }
    for (const std::string &id : running)
        _stop(id, INTENT_QUEUED);
}

void DownloadManager::release()
{
    {
        Lock lock(_mutex);
        if (!_suspended)
            return;
        _suspended = false;
    }
    _start_workers();
}

bool DownloadManager::suspended() const
{
    Lock lock(_mutex);
    return _suspended;
}

void DownloadManager::shutdown(double timeout_seconds)
{
    std::vector<std::string> running;
    {
        Lock lock(_mutex);
        _closing = true;
        for (const ItemPtr &item : _items)
            if (item->status == STATUS_RUNNING)
                running.push_back(item->id);
    }
    for (const std::string &id : running)
        _stop(id, INTENT_QUEUED);
    // The partial files must be flushed and closed before the process goes.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    {
        std::unique_lock exit_lock(_exit_mutex);
        _exit_changed.wait_until(exit_lock, deadline, [this] {
            Lock lock(_mutex);
            return _live_workers == 0;
        });
    }
    _save();
}

// ---------------------------------------------------------------- workers

void DownloadManager::_start_workers()
{
    int missing = 0;
    {
        Lock lock(_mutex);
        if (_suspended || _closing)
            return;
        int pending = int(std::count_if(_items.begin(), _items.end(), [](const ItemPtr &item) {
            return item->status == STATUS_QUEUED;
        }));
        missing = std::min(pending, _concurrency) - _live_workers;
        if (missing <= 0)
            return;
        _live_workers += missing;
    }
    // Detached: a worker blocked in a read must not keep the process alive.
    // It holds the manager, so the manager outlives it.
    for (int i = 0; i < missing; ++i)
        std::thread(&DownloadManager::_worker, this, shared_from_this()).detach();
}

void DownloadManager::_worker(std::shared_ptr<DownloadManager> self)
{
    for (;;) {
        ItemPtr item;
        std::shared_ptr<StopEvent> event;
        std::optional<DownloadItem> taken;
        TransferTimings timings;
        {
            Lock lock(_mutex);
            if (_suspended || _closing)
                break;
            for (const ItemPtr &candidate : _items)
                if (candidate->status == STATUS_QUEUED) {
                    item = candidate;
                    break;
                }
            if (!item)
                break;
            item->status = std::string(STATUS_RUNNING);
            item->code.clear();
            item->message.clear();
            event = std::make_shared<StopEvent>();
            _events[item->id] = event;
            taken = *item;
            timings = _transfer_timings;
        }
        _report(taken);
        try {
            DownloadTransfer(*this, item, event, timings).run();
        } catch (...) {
            _fail(item, "ORV-D202");
        }
        {
            Lock lock(_mutex);
            if (auto found = _events.find(item->id);
                found != _events.end() && found->second == event)
                _events.erase(found);
            _intents.erase(item->id);
        }
    }
    {
        Lock lock(_mutex);
        --_live_workers;
    }
    {
        std::lock_guard exit_lock(_exit_mutex);
    }
    _exit_changed.notify_all();
    self.reset(); // may destroy the manager, on this thread
}

// ---------------------------------------------------------------- reports and saving

DownloadManager::ItemPtr DownloadManager::_find_locked(const std::string &id) const
{
    for (const ItemPtr &item : _items)
        if (item->id == id)
            return item;
    return nullptr;
}

void DownloadManager::_report(const std::optional<DownloadItem> &item)
{
    Notify notify;
    {
        Lock lock(_mutex);
        notify = _notify;
    }
    if (notify)
        notify(item);
}

void DownloadManager::_report_item(const ItemPtr &item)
{
    DownloadItem copy;
    {
        Lock lock(_mutex);
        copy = *item;
    }
    _report(copy);
}

void DownloadManager::_save(bool forced)
{
    auto &registry = StoreRegistry::instance();
    // Held across snapshot and write, so an older snapshot never lands after
    // a newer one.  Never taken while the main lock is held.
    std::lock_guard store_lock(registry.mutex);
    auto owner = registry.owners.find(_store_path.string());
    if (owner == registry.owners.end() || owner->second != _store_claim)
        return;
    std::string text;
    {
        Lock lock(_mutex);
        auto now = std::chrono::steady_clock::now();
        if (!forced && _saved_once &&
            now - _last_save < std::chrono::duration<double>(PROGRESS_SAVE_SECONDS))
            return;
        _last_save = now;
        _saved_once = true;
        std::vector<DownloadItem> snapshot;
        snapshot.reserve(_items.size());
        for (const ItemPtr &item : _items)
            snapshot.push_back(*item);
        text = write_store(snapshot);
    }
    try {
        write_file_atomically(_store_path, text, _store_path.parent_path() / "downloads.tmp");
    } catch (...) {
        // The list in memory is unchanged; the next save tries again.
    }
}

} // namespace orvalis
