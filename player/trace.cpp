/*
 * Sends a trace line to GStreamer's debug log, to standard error and to an observer, each switched
 * on separately. The stamped text is built only when standard error or the observer wants it. The
 * observer and its flag share one mutex, so a thread can replace them while another is tracing.
 */
#include "player/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gst/gst.h>

GST_DEBUG_CATEGORY_STATIC(orvalis_player_debug);
#define GST_CAT_DEFAULT orvalis_player_debug

namespace orvalis {

namespace {

std::mutex observer_lock;
std::function<void(const std::string &)> observer;
bool observing = false;

// GST_DEBUG=orvalis-player:5 (or more) shows the engine's trace among
// GStreamer's own lines.
bool gst_category_wants_trace()
{
    if (!gst_is_initialized())
        return false;
    // The category must exist before its threshold can be read.
    register_trace_category();
    return gst_debug_category_get_threshold(orvalis_player_debug) >= GST_LEVEL_DEBUG;
}

} // namespace

void register_trace_category()
{
    static std::once_flag made;
    std::call_once(made, [] {
        GST_DEBUG_CATEGORY_INIT(orvalis_player_debug, "orvalis-player", 0,
                                "Orvalis playback engine");
    });
}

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
    // The length is passed because a string_view need not end in a null character.
    if (gst_category_wants_trace())
        GST_DEBUG("%.*s", static_cast<int>(message.size()), message.data());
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
        // Checked again, as the observer may have been removed since the flag was read. It runs
        // with the lock held, so it must not call trace or set_trace_observer itself.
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
