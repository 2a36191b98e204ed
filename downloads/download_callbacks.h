#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "downloads/download_item.h"

namespace orvalis {

// The owner's callbacks, called from worker threads.  Each call takes the
// current set under a lock and runs outside it, guarded so that nothing it
// throws ends a worker.  `drop` empties the set for good: a worker that
// outlives its owner's shutdown finds nothing to call, while a call already
// under way finishes.
class DownloadCallbacks
{
  public:
    // Stored address → real address; may throw; empty means no credentials.
    using Resolve = std::function<std::string(const std::string &source)>;
    // One item that changed, or nothing when the list changed.
    using Notify = std::function<void(const std::optional<DownloadItem> &item)>;
    // A save of the list failed; the message is for the user.
    using SaveFailed = std::function<void(const std::string &message)>;

    DownloadCallbacks(Resolve resolve, Notify notify);

    void set_save_failed(SaveFailed save_failed);
    void drop();

    void notify(const std::optional<DownloadItem> &item) const;
    void save_failed(const std::string &message) const;
    // The source itself when there is no resolver; nothing once dropped.
    // Throws what the resolver throws.
    std::optional<std::string> resolve(const std::string &source) const;

  private:
    struct Set {
        Resolve resolve;
        Notify notify;
        SaveFailed save_failed;
    };
    std::shared_ptr<const Set> _current() const;

    mutable std::mutex _mutex;
    std::shared_ptr<const Set> _set;
};

} // namespace orvalis
