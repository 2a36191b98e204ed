#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace orvalis {

// Caps copied frames at one per `interval`.  Each admitted frame takes the
// next slot of a timeline that advances by a whole interval and never trails
// the clock by more than `tolerance`, so a frame that comes a little early
// (jitter of a 30 fps stream against a 1/30 s cap) still gets its slot, while
// over any stretch of time the rate stays at the cap.
// Admission runs on one streaming thread; reset may come from the main loop.
class FrameRateLimit
{
  public:
    FrameRateLimit(int64_t interval_us, int64_t tolerance_us)
        : _interval(interval_us), _tolerance(tolerance_us)
    {}

    bool admit(int64_t now_us)
    {
        const int64_t slot = _slot.load();
        if (slot != 0 && now_us < slot + _interval - _tolerance)
            return false;
        _slot.store(slot == 0 ? now_us : std::max(slot + _interval, now_us - _tolerance));
        return true;
    }

    void reset() { _slot.store(0); }

  private:
    const int64_t _interval;
    const int64_t _tolerance;
    std::atomic<int64_t> _slot{0}; // monotonic µs of the last admitted slot
};

} // namespace orvalis
