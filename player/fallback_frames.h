#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "player/frame_rate_limit.h"

namespace orvalis {

// The fallback video path: without gtk4paintablesink an appsink hands RGBA
// samples over on its streaming thread, and each kept sample is copied into
// memory for the main loop to show.  At most one copy waits at a time (a newer
// one replaces it) and copies are capped at 30 per second.
class FallbackFrames
{
  public:
    struct BytesUnref {
        void operator()(GBytes *bytes) const { g_bytes_unref(bytes); }
    };
    struct Frame {
        uint64_t generation = 0;
        std::unique_ptr<GBytes, BytesUnref> bytes;
        int width = 0;
        int height = 0;
        size_t stride = 0;
    };

    FallbackFrames() = default;
    FallbackFrames(const FallbackFrames &) = delete;
    FallbackFrames &operator=(const FallbackFrames &) = delete;

    // Streaming thread.  Copies `sample` (of playback `generation`) when the
    // playback is `active` and the cap admits it; returns whether the main
    // loop must be woken to show it, which is when no delivery is pending.
    bool copy(GstSample *sample, uint64_t generation, bool active);

    // Main loop: the waiting copy (empty bytes when there is none); the next
    // copy wakes the main loop again.
    Frame take();
    // The waiting copy belongs to a playback that moved on.
    void drop();
    // A new playback or a seek: the next sample is copied at once.
    void reset_limit() { _limit.reset(); }

    // A texture of `frame` (owned by the caller).
    static GObjectPtr<GdkTexture> texture(const Frame &frame);

    uint64_t copies() const { return _copies; }

  private:
    std::mutex _lock;
    Frame _pending;
    bool _delivery_pending = false;
    // The cap's slot plays the part of the last copy time.
    FrameRateLimit _limit{1000000 / 30, 5000};
    std::atomic<uint64_t> _copies{0};
};

} // namespace orvalis
