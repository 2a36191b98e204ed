#pragma once

#include <chrono>
#include <string_view>

namespace orvalis {

// The timing trace: with ORVALIS_TIMING=1 in the environment, one line per
// measured event on standard error, "timing: <event> <milliseconds>".
bool timing_enabled();
void report_timing(std::string_view event, double milliseconds);

// Reports the time from its construction to its destruction.
class TimingScope
{
  public:
    explicit TimingScope(std::string_view event)
        : _event(event), _start(timing_enabled() ? std::chrono::steady_clock::now()
                                                 : std::chrono::steady_clock::time_point())
    {}
    ~TimingScope()
    {
        if (_start != std::chrono::steady_clock::time_point())
            report_timing(_event, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - _start)
                                      .count());
    }
    TimingScope(const TimingScope &) = delete;
    TimingScope &operator=(const TimingScope &) = delete;

  private:
    std::string_view _event;
    std::chrono::steady_clock::time_point _start;
};

} // namespace orvalis
