#pragma once

#include <cstdint>

namespace orvalis {

// Buffering and timing of one kind of content.  The queue is deep so that it
// soaks up network lag; the high watermark is low so that playback starts (or
// resumes) once a small share of it is filled instead of after a full preload.
struct BufferProfile {
    int64_t duration_ns;
    int64_t size_bytes;
    int64_t ring_bytes; // 0 = no ring buffer
    double low_watermark;
    double high_watermark;
    int64_t source_blocksize;
    int source_timeout; // seconds
    int source_retries;
    int startup_timeout; // seconds allowed for the first frame
    bool progressive_download;
    double stall_warning_seconds;
    double stall_recovery_seconds;
    double buffer_recovery_seconds;
};

inline constexpr int64_t NS_PER_SECOND = 1000000000;

inline constexpr BufferProfile LIVE_BUFFER_PROFILE{
    .duration_ns = 6 * NS_PER_SECOND,
    .size_bytes = 12582912,
    .ring_bytes = 0,
    .low_watermark = 0.05,
    .high_watermark = 0.25,
    .source_blocksize = 16384,
    .source_timeout = 12,
    .source_retries = 4,
    .startup_timeout = 20,
    .progressive_download = false,
    .stall_warning_seconds = 5.0,
    .stall_recovery_seconds = 10.0,
    .buffer_recovery_seconds = 15.0,
};

inline constexpr BufferProfile VOD_BUFFER_PROFILE{
    .duration_ns = 12 * NS_PER_SECOND,
    .size_bytes = 33554432,
    .ring_bytes = 0,
    .low_watermark = 0.05,
    .high_watermark = 0.2,
    .source_blocksize = 65536,
    .source_timeout = 18,
    .source_retries = 5,
    .startup_timeout = 20,
    .progressive_download = false,
    .stall_warning_seconds = 5.0,
    .stall_recovery_seconds = 15.0,
    .buffer_recovery_seconds = 30.0,
};

} // namespace orvalis
