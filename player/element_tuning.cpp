/*
 * Applies buffering, picture and subtitle settings to GStreamer elements as a playback creates
 * them. Sources and queue2 elements are configured once from a copy of the current profile and not
 * remembered, so a later profile reaches later elements. Video balances and subtitle renderers are
 * kept in lists: a setter stores its values and pushes them to the listed elements, and
 * registration applies the stored values to a new one. Both sides hold the same lock, which is
 * what keeps a new element from missing a change. forget_elements empties the lists between
 * playbacks.
 */
#include "player/element_tuning.h"

#include <algorithm>
#include <string>

#include "base/boundary.h"
#include "player/element_properties.h"

namespace orvalis {

namespace {

constexpr const char *USER_AGENT = "Orvalis/0.2 (Linux; GStreamer)";

// Compares by pointer, so the same element arriving by two routes is registered once. Callers hold
// _lock while the list is searched.
bool holds(const std::vector<GObjectPtr<GstElement>> &elements, GstElement *element)
{
    return std::any_of(elements.begin(), elements.end(),
                       [element](const auto &known) { return known.get() == element; });
}

std::string subtitle_font(int size)
{
    return "Sans " + std::to_string(size);
}

} // namespace

ElementTuning::~ElementTuning()
{
    std::lock_guard lock(_lock);
    _disconnect_renderers();
}

void ElementTuning::set_profile(const BufferProfile &profile)
{
    std::lock_guard lock(_lock);
    _profile = profile;
}

// Returns a copy, so the tuning methods set their properties from one consistent profile without
// holding the lock.
BufferProfile ElementTuning::_current_profile() const
{
    std::lock_guard lock(_lock);
    return _profile;
}

void ElementTuning::tune_source(GstElement *source)
{
    const BufferProfile profile = _current_profile();
    set_if_supported(source, "blocksize", profile.source_blocksize);
    set_if_supported(source, "timeout", profile.source_timeout);
    set_if_supported(source, "retries", profile.source_retries);
    set_if_supported(source, "retry-backoff-factor", 0.35);
    set_if_supported(source, "retry-backoff-max", 3.0);
    set_if_supported(source, "keep-alive", true);
    set_string_if_supported(source, "user-agent", USER_AGENT);
}

void ElementTuning::tune_element(GstElement *element)
{
    const std::string name = factory_name(element);
    if (name.empty())
        return;
#if defined(G_OS_WIN32)
    if (std::find(std::begin(CPU_VIDEO_CONVERTERS), std::end(CPU_VIDEO_CONVERTERS), name) !=
        std::end(CPU_VIDEO_CONVERTERS))
        set_if_supported(element, "n-threads", 0);
#endif
    // The comparison is by factory name, so an element's instance name plays no part in the
    // choice.
    if (name == "videobalance")
        _register_video_balance(element);
    else if (name == "subtitleoverlay")
        _register_subtitle_overlay(element);
    else if (name == "queue2")
        _tune_queue(element);
}

void ElementTuning::_tune_queue(GstElement *queue)
{
    const BufferProfile profile = _current_profile();
    set_if_supported(queue, "max-size-time", profile.duration_ns);
    set_if_supported(queue, "max-size-bytes", profile.size_bytes);
    // Zero lifts queue2's limit on the number of buffers, leaving the profile's time and byte
    // limits to decide when it is full.
    set_if_supported(queue, "max-size-buffers", 0);
    set_if_supported(queue, "ring-buffer-max-size", profile.ring_bytes);
    set_if_supported(queue, "use-buffering", true);
    set_if_supported(queue, "low-watermark", profile.low_watermark);
    set_if_supported(queue, "high-watermark", profile.high_watermark);
}

void ElementTuning::_register_video_balance(GstElement *element)
{
    std::lock_guard lock(_lock);
    if (holds(_video_balance_elements, element))
        return;
    _video_balance_elements.push_back(retain(element));
    g_object_set(element, "brightness", _video_brightness, "contrast", _video_contrast,
                 "saturation", _video_saturation, nullptr);
}

void ElementTuning::_register_subtitle_overlay(GstElement *overlay)
{
    _register_subtitle_renderer(overlay);
    // Connected before the walk below: a child added while the walk runs is caught by the signal,
    // and one seen by both is dropped as a duplicate. _lock must not be held here, since the
    // registration takes it itself and the mutex is not recursive.
    g_signal_connect(overlay, "deep-element-added", G_CALLBACK(_on_deep_element_added), this);
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(overlay));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
            _register_subtitle_renderer(GST_ELEMENT(g_value_get_object(&item)));
            // Drops the reference to this child but keeps the value's type, ready for the next
            // step.
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            // The bin changed during the walk, which starts over; children already registered are
            // skipped.
            gst_iterator_resync(it);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void ElementTuning::_on_deep_element_added(GstBin *, GstBin *, GstElement *element, gpointer self)
{
    guarded(G_LOG_DOMAIN, "deep-element-added",
            [&] { static_cast<ElementTuning *>(self)->_register_subtitle_renderer(element); });
}

void ElementTuning::_register_subtitle_renderer(GstElement *element)
{
    // Any element with one of the two properties counts as a renderer, whatever its factory.
    if (!has_property(element, "font-desc") && !has_property(element, "color"))
        return;
    std::lock_guard lock(_lock);
    if (holds(_subtitle_renderers, element))
        return;
    _subtitle_renderers.push_back(retain(element));
    set_string_if_supported(element, "font-desc", subtitle_font(_subtitle_font_size).c_str());
    set_if_supported(element, "color", static_cast<guint>(_subtitle_argb));
}

void ElementTuning::set_video_adjustments(double brightness, double contrast, double saturation)
{
    std::lock_guard lock(_lock);
    // Out-of-range values are pulled to the nearest limit: a contrast of 1.5 is stored and applied
    // as 1.2.
    _video_brightness = std::clamp(brightness, -0.2, 0.2);
    _video_contrast = std::clamp(contrast, 0.8, 1.2);
    _video_saturation = std::clamp(saturation, 0.8, 1.2);
    for (const auto &balance : _video_balance_elements)
        g_object_set(balance.get(), "brightness", _video_brightness, "contrast", _video_contrast,
                     "saturation", _video_saturation, nullptr);
}

void ElementTuning::set_subtitle_style(GstElement *playbin, int font_size, int64_t argb)
{
    std::lock_guard lock(_lock);
    _subtitle_font_size = std::clamp(font_size, 8, 60);
    // The limit is the largest 32-bit value, so the cast to guint below loses nothing.
    _subtitle_argb = std::clamp<int64_t>(argb, 0, 4294967295);
    const std::string font = subtitle_font(_subtitle_font_size);
    set_string_if_supported(playbin, "subtitle-font-desc", font.c_str());
    for (const auto &renderer : _subtitle_renderers) {
        set_string_if_supported(renderer.get(), "font-desc", font.c_str());
        set_if_supported(renderer.get(), "color", static_cast<guint>(_subtitle_argb));
    }
}

void ElementTuning::forget_elements()
{
    std::lock_guard lock(_lock);
    _disconnect_renderers();
    _video_balance_elements.clear();
    _subtitle_renderers.clear();
}

void ElementTuning::_disconnect_renderers()
{
    // Expects the caller to hold _lock and must run before the list is cleared, while the
    // renderers can still be reached.
    for (auto &renderer : _subtitle_renderers)
        g_signal_handlers_disconnect_by_data(renderer.get(), this);
}

} // namespace orvalis
