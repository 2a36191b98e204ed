#pragma once

#include <cstdint>
#include <string_view>

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "base/gobject_ptr.h"

namespace orvalis {

inline constexpr std::string_view AUDIO_SINKS[] = {"pulsesink", "pipewiresink", "autoaudiosink"};
inline constexpr std::string_view WINDOWS_AUDIO_SINKS[] = {"wasapi2sink", "wasapisink",
                                                           "directsoundsink", "autoaudiosink"};
inline constexpr std::string_view MACOS_AUDIO_SINKS[] = {"osxaudiosink", "autoaudiosink"};
inline constexpr int64_t AUDIO_BUFFER_TIME_US = 400000;
inline constexpr int64_t AUDIO_LATENCY_TIME_US = 25000;
inline constexpr uint64_t AUDIO_ALIGNMENT_THRESHOLD_NS = 100 * 1000000ULL;
inline constexpr uint64_t AUDIO_DRIFT_TOLERANCE_US = 80000;
inline constexpr int64_t VIDEO_MAX_LATENESS_NS = 80 * 1000000LL;
inline constexpr double MAX_VOLUME = 2.0;

// Playback output share and software boost for a volume level (0.0–2.0) on an
// output whose own volume stops at `output_limit`.
struct VolumeShares {
    double output;
    double boost;
};
VolumeShares volume_shares(double level, double output_limit);

// The sinks one engine plays into, chosen once when it is made.  The engine
// connects their signals; nothing here is connected to anything.
struct OutputChoice {
    // gtk4paintablesink, or an appsink copying RGBA frames when that sink is
    // missing (or `force_fallback_video`); empty when neither can be made.
    GObjectPtr<GstElement> video_sink;
    // gtk4paintablesink's picture, read here on the main loop; empty for the
    // appsink fallback.
    GObjectPtr<GdkPaintable> native_paintable;
    // The first of the platform's audio sinks that opens; empty when none does.
    GObjectPtr<GstElement> audio_sink;
    // Where the audio sink's own volume stops: levels past it go to a
    // software boost.  A sink without a volume is driven by playbin3's
    // software volume, whose range reaches well past MAX_VOLUME.
    double output_volume_limit = MAX_VOLUME;

    static OutputChoice choose(bool force_fallback_video);
};

} // namespace orvalis
