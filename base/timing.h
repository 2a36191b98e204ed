#pragma once

#include <cstdint>
#include <string_view>

namespace orvalis {

// The timing trace: with ORVALIS_TIMING=1 in the environment, one line per
// measured event on standard error, "timing: <event> <milliseconds>".
bool timing_enabled();
void report_timing(std::string_view event, double milliseconds);
// A monotonic clock in nanoseconds.
int64_t timing_now_ns();

// Reports the time from its construction to its destruction.
class TimingScope
{
  public:
    explicit TimingScope(std::string_view event)
        : _event(event), _start(timing_enabled() ? timing_now_ns() : -1)
    {}
    ~TimingScope()
    {
        if (_start >= 0)
            report_timing(_event, double(timing_now_ns() - _start) / 1e6);
    }
    TimingScope(const TimingScope &) = delete;
    TimingScope &operator=(const TimingScope &) = delete;

  private:
    std::string_view _event;
    int64_t _start;
};

} // namespace orvalis
