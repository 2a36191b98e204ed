/*
 * Decides from the environment whether timing is on, reads the monotonic clock and writes the
 * trace lines. report_timing does not check the switch itself; that is left to its callers.
 */
#include "base/timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvalis {

bool timing_enabled()
{
    // Read once, at the first call: later changes to the variable have no effect.
    static const bool enabled = [] {
        const char *value = std::getenv("ORVALIS_TIMING");
        // Unset, empty and exactly "0" mean off; other values, even "00", mean on.
        return value && std::strcmp(value, "0") != 0 && *value;
    }();
    return enabled;
}

int64_t timing_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report_timing(std::string_view event, double milliseconds)
{
    // One write per line, so that lines of several threads never mix.
    char line[256];
    // The view may lack a terminator, so its length is passed as the precision, cut to 200 bytes.
    int length = std::snprintf(line, sizeof line, "timing: %.*s %.2f\n",
                               static_cast<int>(std::min<size_t>(event.size(), 200)), event.data(),
                               milliseconds);
    if (length > 0)
        std::fwrite(line, 1, static_cast<size_t>(length), stderr);
}

} // namespace orvalis
