#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download_item.h"

namespace orvalis {

inline constexpr size_t MAX_ITEMS = 300;
inline constexpr double PROGRESS_SAVE_SECONDS = 10.0;

// The download list and downloads.json.  The list is guarded by its owner's
// re-entrant lock: every member that touches it expects that lock held,
// except `read`, which touches no list, and `save`, which takes the lock only
// for the snapshot.
//
// The newest store made for a path is the only one that writes it: a manager
// that was shut down and replaced must not put its older list back over the
// newer one's, even from a worker that outlived the shutdown.
class DownloadStore
{
  public:
    using ItemPtr = std::shared_ptr<DownloadItem>;

    enum class SaveOutcome {
        kWritten,
        kSkipped,      // too soon after the last save, or another store owns the file
        kFailed,       // the first failure since the last save that worked
        kStillFailing, // failed again; already told
    };

    DownloadStore(std::filesystem::path path, std::recursive_mutex &lock);
    DownloadStore(const DownloadStore &) = delete;
    DownloadStore &operator=(const DownloadStore &) = delete;

    // The stored list, repaired against the disk; empty when the file is
    // missing or damaged.
    std::vector<DownloadItem> read(bool auto_resume) const;

    // Under the lock.
    void assign(std::vector<DownloadItem> items);
    const std::vector<ItemPtr> &items() const { return _items; }
    std::vector<DownloadItem> copies() const;
    std::vector<std::string> ids_with_status(std::string_view status) const;
    std::map<std::string, std::string> statuses() const;
    template <class Predicate>
    size_t count_if(Predicate predicate) const
    {
        return size_t(std::count_if(_items.begin(), _items.end(),
                                    [&](const ItemPtr &item) { return predicate(*item); }));
    }
    ItemPtr find(const std::string &id) const;
    ItemPtr find_path(const std::string &path) const;
    // The first missing item whose file name matches `name` ignoring case
    // and whose size agrees with `size` (0 on either side agrees).
    ItemPtr find_moved(const std::string &name, int64_t size) const;
    // Appends, then drops the oldest finished items beyond MAX_ITEMS.
    void append(ItemPtr item);
    void erase(const ItemPtr &item) { std::erase(_items, item); }
    template <class Predicate>
    void erase_if(Predicate predicate)
    {
        std::erase_if(_items, predicate);
    }

    // Writes the list, unless another store owns the file or, when not
    // forced, the last save was less than PROGRESS_SAVE_SECONDS ago.  A
    // failure is logged and leaves the previous file whole.  Never call it
    // with the lock held.
    SaveOutcome save(bool forced);

  private:
    void _evict();

    std::filesystem::path _path;
    std::recursive_mutex &_lock;
    uint64_t _claim = 0;
    std::vector<ItemPtr> _items;
    std::chrono::steady_clock::time_point _last_save{};
    bool _saved_once = false;
    bool _failing = false; // guarded by the claims' lock, like every write
};

} // namespace orvalis
