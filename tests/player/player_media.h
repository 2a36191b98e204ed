#pragma once

#include <string>

#include "tests/support/temp_env.h"

namespace orvalis::test {

// Media made by GStreamer itself for the engine tests, kept between test
// processes in the build tree (made once, then reused).  Each returns the
// file's path.
std::string webm_clip(); // VP8/Vorbis, 2 s
std::string mp4_clip();  // H.264/AAC, 10 s, a key frame every 5 s
// H.264; AC-3 5.1 "spa" titled "Español"; AAC stereo "eng" titled "English
// Commentary"; a "fra" subtitle titled "Francés forzado".
std::string tracks_mkv();
std::string ts_stream(); // MPEG-TS H.264/AAC, 6 s
// HLS segments (1 s each) and "playlist.m3u8" made by hlssink2; returns the folder.
std::string hls_folder();
// H.264/AAC 320×240 MP4 of `seconds`, a key frame every second: a movie
// long enough to keep a saved position.
std::string movie_clip(int seconds);
// 1080p30 H.264/AAC MP4 of `seconds`, for measurements.
std::string full_hd_clip(int seconds);

} // namespace orvalis::test
