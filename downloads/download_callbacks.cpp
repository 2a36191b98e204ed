/*
 * Keeps the owner's callbacks in a set that is never edited once published: a change swaps in
 * another set under the mutex, and a call copies the shared pointer and then runs unlocked. The
 * copy keeps the callbacks alive until the call returns.
 */
#include "downloads/download_callbacks.h"

#include <utility>

#include "base/boundary.h"

namespace orvalis {

DownloadCallbacks::DownloadCallbacks(Resolve resolve, Notify notify)
    : _set(std::make_shared<const Set>(Set{std::move(resolve), std::move(notify), {}}))
{}

void DownloadCallbacks::set_save_failed(SaveFailed save_failed)
{
    std::shared_ptr<const Set> replaced; // released after the lock, with what it holds
    std::lock_guard lock(_mutex);
    if (!_set)
        return;
    // A worker may be reading the old set without the lock, so the change goes into a copy.
    auto set = std::make_shared<Set>(*_set);
    set->save_failed = std::move(save_failed);
    replaced = std::exchange(_set, std::move(set));
}

void DownloadCallbacks::drop()
{
    // Declared before the lock and so destroyed after it: destructors of captured objects never
    // run with the mutex held.
    std::shared_ptr<const Set> dropped;
    std::lock_guard lock(_mutex);
    dropped = std::exchange(_set, nullptr);
}

std::shared_ptr<const DownloadCallbacks::Set> DownloadCallbacks::_current() const
{
    std::lock_guard lock(_mutex);
    return _set;
}

void DownloadCallbacks::notify(const std::optional<DownloadItem> &item) const
{
    auto set = _current();
    if (set && set->notify)
        guarded(G_LOG_DOMAIN, "download report", [&] { set->notify(item); });
}

void DownloadCallbacks::save_failed(const std::string &message) const
{
    auto set = _current();
    if (set && set->save_failed)
        guarded(G_LOG_DOMAIN, "download save report", [&] { set->save_failed(message); });
}

std::optional<std::string> DownloadCallbacks::resolve(const std::string &source) const
{
    auto set = _current();
    if (!set)
        return std::nullopt;
    return set->resolve ? set->resolve(source) : source;
}

} // namespace orvalis
