#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "base/gobject_ptr.h"
#include "player/buffer_profile.h"

namespace orvalis {

inline constexpr std::string_view CPU_VIDEO_CONVERTERS[] = {"videoscale", "videoconvert",
                                                            "videoconvertscale"};

// Tunes the elements playbin3 makes as they are set up, on whatever
// streaming thread makes them: sources and queues follow the buffer profile
// of the playback, and the picture and subtitle settings reach every video
// balance and subtitle renderer, including those made after a change.
class ElementTuning
{
  public:
    ElementTuning() = default;
    ~ElementTuning();
    ElementTuning(const ElementTuning &) = delete;
    ElementTuning &operator=(const ElementTuning &) = delete;

    // Main loop: the profile the next elements are tuned for.
    void set_profile(const BufferProfile &profile);

    // Streaming threads (source-setup and element-setup).
    void tune_source(GstElement *source);
    void tune_element(GstElement *element);

    // Main loop.
    void set_video_adjustments(double brightness, double contrast, double saturation);
    void set_subtitle_style(GstElement *playbin, int font_size, int64_t argb);
    // The pipeline went to NULL: its elements are no longer ours to tune.
    void forget_elements();

  private:
    static void _on_deep_element_added(GstBin *bin, GstBin *sub_bin, GstElement *element,
                                       gpointer self);
    BufferProfile _current_profile() const;
    void _tune_queue(GstElement *queue);
    void _register_video_balance(GstElement *element);
    void _register_subtitle_overlay(GstElement *overlay);
    void _register_subtitle_renderer(GstElement *element);
    void _disconnect_renderers();

    // Guards everything below: element set-up reads it on streaming threads.
    mutable std::mutex _lock;
    BufferProfile _profile = LIVE_BUFFER_PROFILE;
    std::vector<GObjectPtr<GstElement>> _video_balance_elements;
    double _video_brightness = 0.0;
    double _video_contrast = 1.0;
    double _video_saturation = 1.0;
    std::vector<GObjectPtr<GstElement>> _subtitle_renderers;
    int _subtitle_font_size = 28;
    int64_t _subtitle_argb = 4294967295;
};

} // namespace orvalis
