/*
 * Builds the readable names of audio and subtitle tracks from tag and caps values. track_label
 * puts language and title first, adds codec and channel layout for audio, and leaves out parts
 * that are empty or already there. Tag text is trimmed and case-folded before it is compared with
 * the tables. deduplicate_labels works on a finished list, because clashes between tracks show
 * only then.
 */
#include "player/track_label.h"

#include <algorithm>
#include <map>
#include <utility>

#include <glib.h>

#include "base/gobject_ptr.h"
#include "base/language.h"

namespace orvalis {

namespace {

// One language with its two- and three-letter codes and its English name. Codes and name_tag must
// be in folded lower case, since they are compared with folded input; an empty name_tag means the
// row is found by code only.
struct LanguageRow {
    std::string_view spanish;
    std::initializer_list<std::string_view> codes;
    std::string_view name_tag;
};

// Spanish names, translated with term when shown.
const LanguageRow LANGUAGES[] = {
    {"Árabe", {"ar", "ara"}, "arabic"},          {"Alemán", {"de", "deu", "ger"}, "german"},
    {"Inglés", {"en", "eng"}, "english"},        {"Español", {"es", "spa"}, "spanish"},
    {"Francés", {"fr", "fra", "fre"}, "french"}, {"Italiano", {"it", "ita"}, "italian"},
    {"Japonés", {"ja", "jpn"}, "japanese"},      {"Coreano", {"ko", "kor"}, "korean"},
    {"Portugués", {"pt", "por"}, "portuguese"},  {"Ruso", {"ru", "rus"}, "russian"},
    {"Chino", {"zh", "chi", "zho"}, "chinese"},  {"Multilingüe", {"mul"}, ""},
};

// Searched in order for a marker inside the tag, and the first hit wins. "e-ac-3" contains "ac-3"
// and "eac3" contains "ac3", so the E-AC-3 rows must stay first. Markers use lower case and
// hyphens, like the prepared tag.
const std::pair<std::string_view, std::string_view> CODEC_MARKERS[] = {
    {"e-ac-3", "E-AC-3"}, {"eac3", "E-AC-3"}, {"ac-3", "AC-3"},     {"ac3", "AC-3"},
    {"truehd", "TrueHD"}, {"dts", "DTS"},     {"aac", "AAC"},       {"mp3", "MP3"},
    {"flac", "FLAC"},     {"opus", "Opus"},   {"vorbis", "Vorbis"},
};

const std::pair<std::string_view, std::string_view> AUDIO_CAPS_LABELS[] = {
    {"audio/x-ac3", "AC-3"},  {"audio/x-eac3", "E-AC-3"}, {"audio/x-dts", "DTS"},
    {"audio/x-flac", "FLAC"}, {"audio/x-opus", "Opus"},   {"audio/x-vorbis", "Vorbis"},
    {"audio/x-raw", "PCM"},
};

// Unicode folding, so that accented letters also match whatever their case.
std::string fold(std::string_view text)
{
    GCharPtr folded(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
    return folded.get();
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool same_text(std::string_view a, std::string_view b)
{
    return fold(a) == fold(b);
}

bool has_equal(const std::vector<std::string> &parts, std::string_view text)
{
    return std::any_of(parts.begin(), parts.end(),
                       [&](const std::string &part) { return same_text(part, text); });
}

} // namespace

std::string track_language(std::string_view code_tag, std::string_view name_tag)
{
    std::string code = fold(trim(code_tag));
    // Keeps only the main language: "es_MX" is folded to "es_mx", becomes "es-mx" and is cut to
    // "es".
    std::replace(code.begin(), code.end(), '_', '-');
    code = code.substr(0, code.find('-'));
    if (!code.empty() && code != "und" && code != "unknown") {
        for (const auto &row : LANGUAGES)
            if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end())
                return term(row.spanish);
        // A code outside the table is shown in capitals, so "sv" gives "SV"; the name tag is used
        // only when the code says nothing.
        GCharPtr upper(g_utf8_strup(code.c_str(), -1));
        return upper.get();
    }
    const std::string name = trim(name_tag);
    if (name.empty())
        return {};
    const std::string folded = fold(name);
    for (const auto &row : LANGUAGES)
        if (!row.name_tag.empty() && row.name_tag == folded)
            return term(row.spanish);
    // A name outside the table is shown as written, without its outer spaces.
    return name;
}

std::string codec_label_from_tag(std::string_view tag)
{
    const std::string text = trim(tag);
    if (text.empty())
        return {};
    std::string folded = fold(text);
    // Lets one marker match both spellings: "E_AC_3" becomes "e-ac-3" and gives "E-AC-3".
    std::replace(folded.begin(), folded.end(), '_', '-');
    for (const auto &[marker, label] : CODEC_MARKERS)
        if (folded.find(marker) != std::string::npos)
            return std::string(label);
    return text;
}

// The type audio/mpeg covers several codecs, so version and layer decide: 1 with layer 3 is MP3, 2
// or 4 is AAC. Fields left at 0 give the general "MPEG Audio".
std::string codec_label_from_caps(std::string_view media_type, int mpegversion, int layer)
{
    if (media_type == "audio/mpeg") {
        if (mpegversion == 1 && layer == 3)
            return "MP3";
        if (mpegversion == 2 || mpegversion == 4)
            return "AAC";
        return "MPEG Audio";
    }
    for (const auto &[type, label] : AUDIO_CAPS_LABELS)
        if (type == media_type)
            return std::string(label);
    return {};
}

std::string channel_layout_label(int channels)
{
    switch (channels) {
    case 1:
        return term("Mono");
    case 2:
        return term("Estéreo");
    case 4:
        return term("4.0");
    case 6:
        return term("5.1");
    case 8:
        return term("7.1");
    default:
        if (channels < 1)
            return {};
        // Counts without a usual layout name are written out: 3 gives "3 canales" before
        // translation.
        return format(term("{count} canales"), "count", std::to_string(channels));
    }
}

std::string track_label(const TrackDescription &track, TrackKind kind, int index)
{
    const std::string language = track_language(track.language_code, track.language_name);
    const std::string title = trim(track.title);
    std::vector<std::string> parts;
    if (!language.empty())
        parts.push_back(language);
    // A title that already names the language replaces it: "Español" with the title "Español
    // latino" gives only the title, while "Comentarios" is added after the language.
    if (!title.empty() && !language.empty() &&
        fold(title).find(fold(language)) != std::string::npos)
        parts = {title};
    else if (!title.empty() && !has_equal(parts, title))
        parts.push_back(title);
    // index counts from 0, so the first unnamed audio track becomes "Audio 1".
    if (parts.empty())
        parts.push_back((kind == TrackKind::audio ? _("Audio") : _("Subtítulo")) + " " +
                        std::to_string(index + 1));
    if (kind == TrackKind::audio) {
        // The tag wins over the caps. has_equal then stops a repeat, such as a title "AC-3"
        // followed by the codec "AC-3".
        const std::string codec =
            track.codec_tag.empty() ? track.caps_codec : codec_label_from_tag(track.codec_tag);
        for (const std::string &extra : {codec, channel_layout_label(track.channels)})
            if (!extra.empty() && !has_equal(parts, extra))
                parts.push_back(extra);
    }
    std::string label;
    for (const auto &part : parts)
        label += (label.empty() ? "" : " · ") + part;
    return label;
}

std::vector<MediaTrack> deduplicate_labels(std::vector<MediaTrack> tracks)
{
    std::map<std::string, int> counts;
    for (const auto &track : tracks)
        ++counts[track.label];
    std::map<std::string, int> seen;
    for (auto &track : tracks) {
        // Both maps go by the label before numbering. "Español", "Inglés", "Español" become
        // "Español · 1", "Inglés", "Español · 2": single labels stay as they are.
        const std::string original = track.label;
        if (counts[original] > 1)
            track.label = original + " · " + std::to_string(++seen[original]);
    }
    return tracks;
}

} // namespace orvalis
