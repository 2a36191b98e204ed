#pragma once

#include <string>

namespace orvalis {

// One audio or subtitle track of the playing stream, as the menus show it.
struct MediaTrack {
    std::string stream_id; // the GStreamer stream id
    std::string label;

    bool operator==(const MediaTrack &) const = default;
};

} // namespace orvalis
