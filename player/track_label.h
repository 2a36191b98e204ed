#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "player/media_track.h"

namespace orvalis {

enum class TrackKind { audio, subtitle };

// What a stream's tags and caps say about a track, read by the engine.
struct TrackDescription {
    std::string language_code{}; // language-code tag
    std::string language_name{}; // language-name tag
    std::string title{};
    std::string codec_tag{};  // audio-codec tag, else codec tag
    std::string caps_codec{}; // codec label derived from the caps, empty if none
    int channels = 0;         // caps "channels", 0 if none
};

// Translated language name for a code or name tag; empty when neither says.
std::string track_language(std::string_view code, std::string_view name);
// "AC-3", "AAC"... from a codec tag; the tag itself when no marker matches.
std::string codec_label_from_tag(std::string_view tag);
// From the first caps structure's media type and fields; empty when unknown.
std::string codec_label_from_caps(std::string_view media_type, int mpegversion, int layer);
// "Mono", "Estéreo", "5.1"... translated; empty for a count below 1.
std::string channel_layout_label(int channels);
// The readable label of the menus, e.g. "Español · AC-3 · 5.1".
std::string track_label(const TrackDescription &track, TrackKind kind, int index);
// Repeated labels get " · 1", " · 2"... in list order.
std::vector<MediaTrack> deduplicate_labels(std::vector<MediaTrack> tracks);

} // namespace orvalis
