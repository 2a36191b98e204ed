// downloads.json: its lenient reading, its one-line writing, and the list it
// holds in memory.
#include "downloads/download_store.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include <glib.h>
#include <simdjson.h>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode_text.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

// Which store may write a file, and one writer at a time.
struct StoreClaims {
    std::mutex mutex;
    // Keyed by the path's text exactly as the constructor got it. An entry stays after its store
    // is destroyed and changes only when another store is made for the same path.
    std::map<std::string, uint64_t> owners;
    // Raised before it is used, so the first claim is 1 and the 0 that a store's `_claim` starts
    // with never matches an owner.
    uint64_t next = 0;

    static StoreClaims &instance()
    {
        static StoreClaims *claims = new StoreClaims; // outlives abandoned workers
        return *claims;
    }
};

bool exists_at(const fs::path &path)
{
    // The link itself is examined, not its target, so a dangling link still counts as present. The
    // error_code overload keeps a failure from throwing; a path that cannot be examined counts as
    // absent.
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

std::optional<std::string> stored_text(json::object object, std::string_view key)
{
    if (auto text = json::member_text(object, key))
        return std::string(*text);
    return std::nullopt;
}

// A number, or a text holding one; anything else, negative or not finite is 0.
double stored_number(json::object object, std::string_view key)
{
    auto value = json::member(object, key);
    std::optional<double> number = value ? json::read_finite(*value) : std::nullopt;
    return number && *number >= 0 ? *number : 0.0;
}

int64_t stored_bytes(json::object object, std::string_view key)
{
    double number = stored_number(object, key);
    // Converting a double outside the int64_t range is undefined, and the range ends near 9.22e18,
    // so the cap comes before the cast. A fraction is cut off: 1536.9 becomes 1536.
    return number >= 9.2e18 ? INT64_MAX : int64_t(number);
}

bool stored_truth(json::object object, std::string_view key)
{
    auto value = json::member(object, key);
    return value && json::truth(*value);
}

bool is_status(const std::string &status)
{
    return std::find(std::begin(STATUSES), std::end(STATUSES), status) != std::end(STATUSES);
}

// "id", "source" and "path", trimmed; false when one is missing or empty.
bool read_identity(json::object object, DownloadItem &item)
{
    // Each key is paired with the field it fills. A failure on a later key leaves the earlier
    // fields set, so the caller must drop the item on false.
    for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"source", &item.source},
                              std::pair{"path", &item.path}}) {
        auto text = json::member_text(object, key);
        if (!text)
            return false;
        *field = std::string(trim_ascii(*text));
        if (field->empty())
            return false;
    }
    return true;
}

// One stored element, or nothing when it cannot be an item.
std::optional<DownloadItem> read_item(json::element element)
{
    json::object object;
    DownloadItem item;
    // The order matters: `object` is only filled once the first test has succeeded. An item
    // without an identity is dropped whole, while any other bad field below gets a default.
    if (element.get(object) != simdjson::SUCCESS || !read_identity(object, item))
        return std::nullopt;
    // A missing or unknown status becomes queued here; `repair_status` then turns that into paused
    // when downloads are not to resume by themselves.
    item.status = stored_text(object, "status").value_or("");
    if (!is_status(item.status))
        item.status = std::string(STATUS_QUEUED);
    item.kind = stored_text(object, "kind").value_or("");
    if (item.kind != "movie" && item.kind != "episode")
        item.kind = "movie";
    item.title = stored_text(object, "title").value_or("");
    if (item.title.empty())
        item.title = "Sin título";
    item.series = stored_text(object, "series").value_or("");
    item.season = stored_text(object, "season").value_or("");
    item.code = stored_text(object, "code").value_or("");
    item.message = stored_text(object, "message").value_or("");
    item.total_bytes = stored_bytes(object, "total_bytes");
    item.downloaded_bytes = stored_bytes(object, "downloaded_bytes");
    item.added_at = stored_number(object, "added_at");
    item.finished_at = stored_number(object, "finished_at");
    item.imported = stored_truth(object, "imported");
    return item;
}

// Brings a stored status in line with the present: nothing is running right after a read, and
// files may have come or gone. The done and missing tests are one if/else chain, so an item
// changes at most once there: a done item whose file was deleted becomes missing, and a missing
// one whose file is back becomes done.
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

// Reads the items' fields directly, so it must run under the owner's lock. The current speed is
// not written, and `read` does not look at "version". A key renamed here must be renamed in
// `read_item` or `read_identity` too, or its value is lost at the next start.
std::string encode_store(const std::vector<DownloadStore::ItemPtr> &items)
{
    JsonWriter out;
    // Only a size guess to avoid regrowing the text: 300 items reserve 120,032 bytes.
    out.reserve(items.size() * 400 + 32);
    out.begin_object().key("version").number(2).key("items").begin_array();
    for (const DownloadStore::ItemPtr &item : items) {
        out.begin_object();
        out.key("id").string(item->id);
        out.key("title").string(item->title);
        out.key("source").string(item->source);
        out.key("path").string(item->path);
        out.key("kind").string(item->kind);
        out.key("series").string(item->series);
        out.key("season").string(item->season);
        out.key("total_bytes").number(item->total_bytes);
        out.key("downloaded_bytes").number(item->downloaded_bytes);
        out.key("status").string(item->status);
        out.key("code").string(item->code);
        out.key("message").string(item->message);
        out.key("added_at").number(item->added_at);
        out.key("finished_at").number(item->finished_at);
        out.key("imported").boolean(item->imported);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

// The system's reason alone: a file-system error's text would name the path.
std::string reason_of(const std::exception &error)
{
    if (auto *file_error = dynamic_cast<const fs::filesystem_error *>(&error))
        return file_error->code().message();
    return error.what();
}

} // namespace

DownloadStore::DownloadStore(fs::path path, std::recursive_mutex &lock)
    : _path(std::move(path)), _lock(lock)
{
    // Taking a new number for the path silently retires the store that held it: if that one has
    // claim 1 and this one gets 2, each later `save` of the first returns kSkipped. Reading is not
    // restricted by claims.
    auto &claims = StoreClaims::instance();
    std::lock_guard claims_lock(claims.mutex);
    _claim = ++claims.next;
    claims.owners[_path.string()] = _claim;
}

// Only returns the items; the list in memory stays as it is until `assign` is called.
std::vector<DownloadItem> DownloadStore::read(bool auto_resume) const
{
    std::vector<DownloadItem> items;
    auto text = json::read_file(_path);
    // The elements read below refer to memory this parser owns, so it must live until the loop
    // ends.
    simdjson::dom::parser parser;
    json::element root;
    json::object top;
    simdjson::dom::array stored;
    if (!text || parser.parse(*text).get(root) != simdjson::SUCCESS ||
        root.get(top) != simdjson::SUCCESS || top.at_key("items").get(stored) != simdjson::SUCCESS)
        return items;
    for (json::element element : stored) {
        auto item = read_item(element);
        // One unusable element costs only itself, not the rest of the list.
        if (!item)
            continue;
        repair_status(*item, auto_resume);
        items.push_back(std::move(*item));
        // Only accepted items count towards the limit, and the first ones in the file win: of 305
        // elements with 5 unusable, all 300 good ones are kept.
        if (items.size() == MAX_ITEMS)
            break;
    }
    return items;
}

void DownloadStore::assign(std::vector<DownloadItem> items)
{
    // Each item gets a new shared object. A pointer handed out earlier keeps its old item alive,
    // but changes made through it no longer reach the list.
    _items.clear();
    for (DownloadItem &item : items)
        _items.push_back(std::make_shared<DownloadItem>(std::move(item)));
}

// Copies the items themselves, not the pointers, so the result can be used after the lock is
// released.
std::vector<DownloadItem> DownloadStore::copies() const
{
    std::vector<DownloadItem> copies;
    copies.reserve(_items.size());
    for (const ItemPtr &item : _items)
        copies.push_back(*item);
    return copies;
}

std::vector<std::string> DownloadStore::ids_with_status(std::string_view status) const
{
    std::vector<std::string> ids;
    for (const ItemPtr &item : _items)
        if (item->status == status)
            ids.push_back(item->id);
    return ids;
}

std::map<std::string, std::string> DownloadStore::statuses() const
{
    std::map<std::string, std::string> statuses;
    // `emplace` keeps the first entry when an id occurs twice, which agrees with `find`.
    for (const ItemPtr &item : _items)
        statuses.emplace(item->id, item->status);
    return statuses;
}

// The pointer returned shares the item with the list, so changes through it show up there and need
// the lock. Null when no item has the id.
DownloadStore::ItemPtr DownloadStore::find(const std::string &id) const
{
    for (const ItemPtr &item : _items)
        if (item->id == id)
            return item;
    return nullptr;
}

// Compares the text exactly: two spellings of one path do not match.
DownloadStore::ItemPtr DownloadStore::find_path(const std::string &path) const
{
    for (const ItemPtr &item : _items)
        if (item->path == path)
            return item;
    return nullptr;
}

DownloadStore::ItemPtr DownloadStore::find_moved(const std::string &name, int64_t size) const
{
    std::string folded = casefold(name);
    for (const ItemPtr &item : _items) {
        if (item->status != STATUS_MISSING ||
            casefold(fs::path(item->path).filename().string()) != folded)
            continue;
        // An item stored with 700 bytes agrees with a file of 700 or of unknown size (0), but not
        // with one of 701.
        if (item->total_bytes == size || item->total_bytes == 0 || size == 0)
            return item;
    }
    return nullptr;
}

void DownloadStore::append(ItemPtr item)
{
    _items.push_back(std::move(item));
    // Runs after the new item is in the list, so that item counts towards the limit and, if
    // already finished, can itself be dropped.
    _evict();
}

// Finished items go first, oldest first; queued, running and paused items
// never do, so the list may stay above MAX_ITEMS.
void DownloadStore::_evict()
{
    if (_items.size() <= MAX_ITEMS)
        return;
    std::vector<ItemPtr> finished;
    for (const ItemPtr &item : _items)
        if (item->is_finished())
            finished.push_back(item);
    std::stable_sort(finished.begin(), finished.end(), [](const ItemPtr &a, const ItemPtr &b) {
        // A finish time of 0 means none was recorded, so the time of adding stands in. Items with
        // equal times keep their list order because the sort is stable.
        double left = a->finished_at != 0 ? a->finished_at : a->added_at;
        double right = b->finished_at != 0 ? b->finished_at : b->added_at;
        return left < right;
    });
    // With 303 items of which 2 are finished, this is min(3, 2) = 2, and 301 remain.
    size_t excess = std::min(_items.size() - MAX_ITEMS, finished.size());
    // Raw pointers serve only as identities here; `finished` keeps the items alive. Erasing in one
    // pass leaves the order of the others unchanged.
    std::set<DownloadItem *> evicted;
    for (size_t i = 0; i < excess; ++i)
        evicted.insert(finished[i].get());
    std::erase_if(_items, [&](const ItemPtr &item) { return evicted.count(item.get()) > 0; });
}

DownloadStore::SaveOutcome DownloadStore::save(bool forced)
{
    auto &claims = StoreClaims::instance();
    // Held across snapshot and write, so an older snapshot never lands after
    // a newer one.  Never taken while the owner's lock is held.
    std::lock_guard claims_lock(claims.mutex);
    // The claim is checked under the same lock that covers the write, so no newer store can take
    // the path between the check and the write. That lock is shared by all paths, so saves of
    // different files also wait for each other.
    auto owner = claims.owners.find(_path.string());
    if (owner == claims.owners.end() || owner->second != _claim)
        return SaveOutcome::kSkipped;
    std::string text;
    {
        // Released before the disk is touched, so a slow write does not hold up those who use the
        // list.
        std::lock_guard lock(_lock);
        auto now = std::chrono::steady_clock::now();
        // The steady clock's starting point is unspecified, so without `_saved_once` the very
        // first save could look too recent and be skipped.
        if (!forced && _saved_once &&
            now - _last_save < std::chrono::duration<double>(PROGRESS_SAVE_SECONDS))
            return SaveOutcome::kSkipped;
        // Set before the write is tried, so a failed write also starts the interval: an unforced
        // retry within 10 seconds is skipped, a forced one is not.
        _last_save = now;
        _saved_once = true;
        text = encode_store(_items);
    }
    try {
        // The temporary name is the same for each store in this folder; the claims' lock keeps two
        // of them from writing it at once.
        write_file_atomically(_path, text, _path.parent_path() / "downloads.tmp");
    } catch (const std::exception &error) {
        // The list in memory is unchanged and the next save tries again.
        g_warning("The download list could not be saved: %s", reason_of(error).c_str());
        // Only the first failure in a row returns kFailed, so the caller can report it once; a
        // successful write resets this.
        bool told = _failing;
        _failing = true;
        return told ? SaveOutcome::kStillFailing : SaveOutcome::kFailed;
    }
    _failing = false;
    return SaveOutcome::kWritten;
}

} // namespace orvalis
