#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvalis {

// Debug lines of playback, written to standard error only when ORVALIS_DEBUG
// is "1" (read once).  Callers never pass an address: provider addresses
// carry credentials.  Safe from any thread.
bool trace_enabled();
void trace(std::string_view message);

// The engine's GStreamer debug category, "orvalis-player": with
// GST_DEBUG=orvalis-player:5 every trace line also reaches GStreamer's log.
// Made by the engine once gst_init has run (trace makes it too).
void register_trace_category();

// Tests only: every line is also handed to `observer` (an empty function
// stops it), whether or not ORVALIS_DEBUG is set.
void set_trace_observer(std::function<void(const std::string &)> observer);

// "True" or "False", the way trace lines write flags.
inline const char *trace_flag(bool value)
{
    return value ? "True" : "False";
}

} // namespace orvalis
