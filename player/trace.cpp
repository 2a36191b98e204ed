#include "player/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <glib.h>

namespace orvalis {

namespace {

std::mutex observer_lock;
std::function<void(const std::string &)> observer;
bool observing = false;

} // namespace

bool trace_enabled()
{
    static const bool enabled = [] {
        const char *value = std::getenv("ORVALIS_DEBUG");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void trace(std::string_view message)
{
    bool observed;
    {
        std::lock_guard lock(observer_lock);
        observed = observing;
    }
    if (!trace_enabled() && !observed)
        return;
    const double now = static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[orvalis %8.2f] ", now);
    std::string line = stamp;
    line.append(message);
    if (trace_enabled()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    if (observed) {
        std::lock_guard lock(observer_lock);
        if (observer)
            observer(line);
    }
}

void set_trace_observer(std::function<void(const std::string &)> fn)
{
    std::lock_guard lock(observer_lock);
    observing = static_cast<bool>(fn);
    observer = std::move(fn);
}

} // namespace orvalis
