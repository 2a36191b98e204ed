#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvalis {

// A one-way flag a transfer polls between reads and sleeps on between
// attempts, so that a stop cuts a wait short.
class StopEvent
{
  public:
    void set()
    {
        {
            std::lock_guard lock(_mutex);
            _set.store(true, std::memory_order_release);
        }
        _changed.notify_all();
    }
    bool is_set() const { return _set.load(std::memory_order_acquire); }
    // True when the event was set before the time ran out.
    bool wait_for(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, duration, [this] { return _set.load(); });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::atomic<bool> _set{false};
};

} // namespace orvalis
