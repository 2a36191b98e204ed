/*
 * Carries decoded pictures from the streaming thread to the main loop through a single slot.
 * copy() fills the slot and says whether a wake-up is due, take() empties it and arms the next
 * wake-up, and texture() wraps the result for display.
 */
#include "player/fallback_frames.h"

#include <utility>

namespace orvalis {

namespace {

// Leaves both sizes untouched when the caps lack them; copy() starts from zero and so rejects the
// sample.
void read_size(GstSample *sample, int &width, int &height)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    if (!caps || gst_caps_get_size(caps) == 0)
        return;
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
}

// A copy of the sample's pixels, or null when its rows cannot hold RGBA.
GBytes *copy_pixels(GstBuffer *buffer, int width, int height)
{
    GBytes *bytes = nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return nullptr;
    // Needs a positive height. At 1920x1080, 8294400 bytes give rows of 7680, exactly 1920 * 4.
    const size_t stride = map.size / static_cast<size_t>(height);
    if (stride >= static_cast<size_t>(width) * 4)
        bytes = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    return bytes;
}

} // namespace

bool FallbackFrames::copy(GstSample *sample, uint64_t generation, bool active)
{
    // Inactive playbacks are turned away first, so they use up no slot.
    if (!active || !_limit.admit(g_get_monotonic_time()))
        return false;
    int width = 0;
    int height = 0;
    read_size(sample, width, height);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!buffer || width <= 0 || height <= 0)
        return false;
    GBytes *bytes = copy_pixels(buffer, width, height);
    if (!bytes)
        return false;
    ++_copies;
    const size_t stride = g_bytes_get_size(bytes) / static_cast<size_t>(height);
    std::lock_guard lock(_lock);
    _pending = {generation, std::unique_ptr<GBytes, BytesUnref>(bytes), width, height, stride};
    return !std::exchange(_delivery_pending, true);
}

FallbackFrames::Frame FallbackFrames::take()
{
    std::lock_guard lock(_lock);
    _delivery_pending = false;
    return std::exchange(_pending, {});
}

void FallbackFrames::drop()
{
    // _delivery_pending stays set: the delivery already posted takes an empty frame and clears it.
    std::lock_guard lock(_lock);
    _pending = {};
}

GObjectPtr<GdkTexture> FallbackFrames::texture(const Frame &frame)
{
    return adopt(gdk_memory_texture_new(frame.width, frame.height, GDK_MEMORY_R8G8B8A8,
                                        frame.bytes.get(), frame.stride));
}

} // namespace orvalis
