/*
 * Picks the video and audio elements to play into by making real GStreamer elements and keeping
 * the first that works. choose() tries gtk4paintablesink, then an appsink, then probes the
 * platform's audio sinks in list order. The declared volume maximum of the audio sink it settles
 * on becomes output_volume_limit, the limit volume_shares() needs to split a requested level. An
 * element that can't be made leaves an empty pointer instead of raising an error, so callers have
 * to check both sinks.
 */
#include "player/output_choice.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "player/element_properties.h"
#include "player/trace.h"

namespace orvalis {

namespace {

std::span<const std::string_view> audio_sink_candidates()
{
#if defined(G_OS_WIN32)
    return WINDOWS_AUDIO_SINKS;
#elif defined(__APPLE__)
    return MACOS_AUDIO_SINKS;
#else
    return AUDIO_SINKS;
#endif
}

// gtk4paintablesink with its paintable, or nothing when either is missing.
GObjectPtr<GstElement> native_video_sink(GObjectPtr<GdkPaintable> &paintable_out)
{
    auto sink = adopt(gst_element_factory_make("gtk4paintablesink", "orvalis-video-sink"));
    GdkPaintable *paintable = nullptr;
    if (sink && has_property(sink.get(), "paintable"))
        g_object_get(sink.get(), "paintable", &paintable, nullptr);
    // g_object_get returns a new reference for an object property, so a rejected object is
    // released here and an accepted one is adopted below. paintable_out is written only on
    // success.
    if (!paintable || !GDK_IS_PAINTABLE(paintable)) {
        if (paintable)
            g_object_unref(paintable);
        return {};
    }
    paintable_out = adopt(paintable);
    set_if_supported(sink.get(), "sync", true);
    set_if_supported(sink.get(), "qos", true);
    // A negative lateness means no limit: leave it, and any larger one.
    if (has_property(sink.get(), "max-lateness")) {
        gint64 lateness = -1;
        g_object_get(sink.get(), "max-lateness", &lateness, nullptr);
        // A limit of 20 ms is raised to 80 ms; 100 ms or -1 stays as it is.
        if (lateness >= 0 && lateness < VIDEO_MAX_LATENESS_NS)
            g_object_set(sink.get(), "max-lateness", VIDEO_MAX_LATENESS_NS, nullptr);
    }
    return sink;
}

GObjectPtr<GstElement> fallback_video_sink()
{
    auto appsink = adopt(gst_element_factory_make("appsink", "orvalis-video-sink"));
    if (!appsink)
        return {};
    GstElement *sink = appsink.get();
    // One buffer with drop keeps just the newest frame, so a slow consumer loses old frames
    // instead of blocking the streaming thread. Without emit-signals, new-sample would never fire.
    g_object_set(sink, "emit-signals", TRUE, "max-buffers", 1u, "drop", TRUE, "sync", TRUE,
                 nullptr);
    set_if_supported(sink, "qos", true);
    set_if_supported(sink, "max-lateness", int64_t{50} * GST_MSECOND);
    set_if_supported(sink, "processing-deadline", 0);
    set_if_supported(sink, "enable-last-sample", false);
    set_if_supported(sink, "wait-on-eos", false);
    GstCaps *caps = gst_caps_from_string("video/x-raw,format=RGBA");
    g_object_set(sink, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return appsink;
}

GObjectPtr<GstElement> first_audio_sink()
{
    for (std::string_view name : audio_sink_candidates()) {
        auto sink =
            adopt(gst_element_factory_make(std::string(name).c_str(), "orvalis-audio-sink"));
        if (!sink)
            continue;
        set_string_if_supported(sink.get(), "client-name", "Orvalis");
        set_if_supported(sink.get(), "buffer-time", AUDIO_BUFFER_TIME_US);
        set_if_supported(sink.get(), "latency-time", AUDIO_LATENCY_TIME_US);
        set_if_supported(sink.get(), "alignment-threshold", AUDIO_ALIGNMENT_THRESHOLD_NS);
        set_if_supported(sink.get(), "drift-tolerance", AUDIO_DRIFT_TOLERANCE_US);
        // A pulsesink without a sound server fails here and the next is tried.
        const GstStateChangeReturn probe = gst_element_set_state(sink.get(), GST_STATE_READY);
        // Back to NULL whatever the probe gave: an element must not be released in READY, and the
        // chosen one is returned with its device closed.
        gst_element_set_state(sink.get(), GST_STATE_NULL);
        if (probe == GST_STATE_CHANGE_FAILURE)
            continue;
        trace("salida de audio: " + std::string(name));
        return sink;
    }
    return {};
}

double volume_limit(GstElement *sink)
{
    // The maximum comes from the property's declaration, so nothing has to be playing. Falling
    // back to MAX_VOLUME makes volume_shares() give a boost of 1.0 throughout.
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "volume");
    if (pspec && G_IS_PARAM_SPEC_DOUBLE(pspec))
        return G_PARAM_SPEC_DOUBLE(pspec)->maximum;
    return MAX_VOLUME;
}

} // namespace

// The output takes as much as it can and the boost is the remaining factor, so their product is
// the level. With a limit of 1.0, level 1.5 gives output 1.0 and boost 1.5, and level 0.8 gives
// 0.8 and 1.0.
VolumeShares volume_shares(double level, double output_limit)
{
    // std::clamp would let NaN through; infinity becomes silence too, not full volume.
    if (!std::isfinite(level))
        level = 0.0;
    level = std::clamp(level, 0.0, MAX_VOLUME);
    const double output = std::min(level, output_limit);
    // At zero output the division would be 0/0, so the boost stays neutral.
    return {output, output == 0.0 ? 1.0 : level / output};
}

OutputChoice OutputChoice::choose(bool force_fallback_video)
{
    OutputChoice choice;
    if (!force_fallback_video)
        choice.video_sink = native_video_sink(choice.native_paintable);
    if (!choice.video_sink)
        choice.video_sink = fallback_video_sink();
    choice.audio_sink = first_audio_sink();
    if (choice.audio_sink)
        choice.output_volume_limit = volume_limit(choice.audio_sink.get());
    return choice;
}

} // namespace orvalis
