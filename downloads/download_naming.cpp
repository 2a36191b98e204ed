/*
 * Turns catalogue entries and local video files into download requests, file names, folders, ids
 * and display titles. For a download, request_for checks the entry and builds a sanitized stem,
 * download_folder picks the directory, and download_stem shortens the stem to the room left there.
 * For a file already on disk, adoptable_file resolves and checks the path, local_id derives an id
 * and local_details reads titles out of the name. Edits that count characters work on UTF-32,
 * while regex offsets and the 255-byte name limit are in bytes. The only state kept between calls
 * is constant tables and compiled patterns.
 */
#include "downloads/download_naming.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <glib.h>

#include "base/language.h"
#include "downloads/download_error.h"
#include "downloads/download_item.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

using CharText = std::u32string;

// GLib hands out these buffers from its own allocator, so they must go back through g_free, not
// delete.
struct GFreeDeleter {
    void operator()(void *data) const { g_free(data); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

std::string valid_utf8(std::string_view text)
{
    // Takes an explicit length, so a view without a closing zero is fine. Bad bytes become U+FFFD
    // instead of causing a failure.
    GText valid(g_utf8_make_valid(text.data(), gssize(text.size())));
    return valid.get();
}

// One element per code point, so later cuts and indexes cannot split a UTF-8 sequence.
CharText to_chars(std::string_view text)
{
    std::string valid = valid_utf8(text);
    glong count = 0;
    // The fast converter does not check its input, which is why the text is made valid first.
    std::unique_ptr<gunichar, GFreeDeleter> chars(
        g_utf8_to_ucs4_fast(valid.c_str(), gssize(valid.size()), &count));
    return CharText(reinterpret_cast<const char32_t *>(chars.get()), size_t(count));
}

std::string to_utf8(const CharText &chars)
{
    GText text(g_ucs4_to_utf8(reinterpret_cast<const gunichar *>(chars.data()), glong(chars.size()),
                              nullptr, nullptr, nullptr));
    // The conversion gives null for a value outside the Unicode range; callers then get an empty
    // string.
    return text ? std::string(text.get()) : std::string();
}

// For comparison: folding can change the length ("ß" becomes "ss"), so a position in the folded
// text need not be the same position in the original.
std::string casefold(std::string_view text)
{
    std::string valid = valid_utf8(text);
    GText folded(g_utf8_casefold(valid.c_str(), gssize(valid.size())));
    return folded.get();
}

bool is_space(char32_t c)
{
    return g_unichar_isspace(gunichar(c));
}
bool is_alnum(char32_t c)
{
    return g_unichar_isalnum(gunichar(c));
}

// Removes any mix of the characters in set_of from the chosen ends and leaves the middle alone.
// Text made only of such characters comes back empty, so callers have to handle that.
CharText strip(CharText text, CharText set_of, bool front = true, bool back = true)
{
    size_t begin = 0, end = text.size();
    while (front && begin < end && set_of.find(text[begin]) != CharText::npos)
        ++begin;
    while (back && end > begin && set_of.find(text[end - 1]) != CharText::npos)
        --end;
    return text.substr(begin, end - begin);
}

CharText trim_space(const CharText &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A run at either end still leaves one space there, so callers trim as well.
CharText collapse_space(const CharText &text)
{
    CharText out;
    bool in_space = false;
    for (char32_t c : text) {
        if (is_space(c)) {
            if (!in_space)
                out += U' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

std::string trim(std::string_view text)
{
    return to_utf8(trim_space(to_chars(text)));
}

const CharText DOTS_AND_SPACES = U". ";

// The cut of the trimming rule: never ends in a space, dot or hyphen unless
// nothing else is left.
CharText trim_to(const CharText &text, int limit)
{
    // At least one character is kept, even for a zero or negative limit. "Blade - Runner" cut to 8
    // is "Blade - ", which is then stripped to "Blade".
    CharText cut = text.substr(0, size_t(std::max(limit, 1)));
    CharText stripped = strip(cut, U" .-", false, true);
    return stripped.empty() ? cut : stripped;
}

const std::vector<std::string> &reserved_names()
{
    // Six fixed names, then com and lpt each with 1 to 9 and three superscript digits: 30 entries.
    // They must be lower case, because guard_reserved looks up case-folded text.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {"aux", "con", "nul", "prn", "conin$", "conout$"};
        for (const char *device : {"com", "lpt"}) {
            for (char digit = '1'; digit <= '9'; ++digit)
                list.push_back(std::string(device) + digit);
            for (const char *super : {"¹", "²", "³"})
                list.push_back(std::string(device) + super);
        }
        return list;
    }();
    return names;
}

// Windows refuses device names even with an extension: CON.mkv becomes CON_.mkv.
CharText guard_reserved(CharText text)
{
    // Only the part before the first dot counts, without its trailing spaces: "con .tar.gz" yields
    // "con" and becomes "con_ .tar.gz". Stripping from the back alone keeps device.size() a valid
    // insertion index in text.
    size_t dot = text.find(U'.');
    CharText device = text.substr(0, dot == CharText::npos ? text.size() : dot);
    device = strip(device, U" ", false, true);
    const auto &names = reserved_names();
    if (std::find(names.begin(), names.end(), casefold(to_utf8(device))) != names.end())
        text.insert(device.size(), 1, U'_');
    return text;
}

struct RegexDeleter {
    void operator()(GRegex *regex) const { g_regex_unref(regex); }
};
using Regex = std::unique_ptr<GRegex, RegexDeleter>;

Regex compile(const char *pattern)
{
    // UCP gives \b, \d and \s their Unicode meaning; without it an accented letter would count as
    // a word boundary.
    std::string full = std::string("(*UCP)") + pattern;
    return Regex(g_regex_new(full.c_str(), GRegexCompileFlags(G_REGEX_CASELESS | G_REGEX_OPTIMIZE),
                             GRegexMatchFlags(0), nullptr));
}

// Matches at the start only, in forms such as "S1 E5" and "1x05". There is no closing boundary:
// episode_own_title looks at the character after the match itself.
const GRegex *title_marker()
{
    static Regex regex = compile(R"(^(?:S\d{1,3}\s*E\d{1,4}|\d{1,2}x\d{1,3}))");
    return regex.get();
}

// Matches anywhere, as a whole word. Group 1 is the season and group 2 the episode; local_details
// relies on that order.
const GRegex *episode_marker()
{
    static Regex regex = compile(R"(\bS(\d{1,2}) ?E(\d{1,3})\b)");
    return regex.get();
}

// Tags allow a space or hyphen inside because local_details has already turned dots and
// underscores into spaces: "H.264" arrives here as "H 264".
const GRegex *quality_tags()
{
    static Regex regex = compile(
        R"(\b(?:2160p|1440p|1080p|720p|576p|480p|4k|uhd|hdr10\+?|hdr|sdr|10bit|x26[45]|h[ -]?26[45]|hevc|av1|xvid|web[ -]?dl|webrip|blu[ -]?ray|bdrip|brrip|dvdrip|hdtv|remux|proper|repack|aac(?:[ -]?2[ -]?0)?|ac3|eac3|dts(?:[ -]?hd)?|atmos|truehd)\b)");
    return regex.get();
}

const GRegex *empty_brackets()
{
    static Regex regex = compile(R"([\[(]\s*[\])])");
    return regex.get();
}

struct Match {
    size_t begin = 0; // bytes
    size_t end = 0;
    std::vector<std::string> groups;
};

// Finds the first match. The offsets are bytes, so they may only cut the same UTF-8 string, not
// its UTF-32 form. groups starts at the first capture, so index 0 is group 1 of the pattern.
std::optional<Match> search(const GRegex *regex, const std::string &text)
{
    GMatchInfo *info = nullptr;
    std::optional<Match> found;
    if (g_regex_match(regex, text.c_str(), GRegexMatchFlags(0), &info)) {
        Match match;
        int begin = 0, end = 0;
        g_match_info_fetch_pos(info, 0, &begin, &end);
        match.begin = size_t(begin);
        match.end = size_t(end);
        for (int group = 1; group < g_match_info_get_match_count(info); ++group) {
            GText piece(g_match_info_fetch(info, group));
            match.groups.push_back(piece ? piece.get() : "");
        }
        found = match;
    }
    // The match info is allocated even when nothing matches, so it is freed on both paths.
    g_match_info_free(info);
    return found;
}

std::string replace_all(const GRegex *regex, const std::string &text, const char *with)
{
    // The replacement is literal, with no backslash references. If matching fails with an error,
    // the text is returned unchanged.
    GText out(g_regex_replace_literal(regex, text.c_str(), gssize(text.size()), 0, with,
                                      GRegexMatchFlags(0), nullptr));
    return out ? std::string(out.get()) : text;
}

size_t char_count(std::string_view utf8)
{
    return size_t(g_utf8_strlen(utf8.data(), gssize(utf8.size())));
}

std::string two_digits(long value)
{
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// Parsing and rewriting the numbers evens out the padding: "1" and "005" give "S01E05", while
// episode 123 keeps its three digits.
std::string episode_marker_text(const std::string &season, const std::string &episode)
{
    return "S" + two_digits(std::strtol(season.c_str(), nullptr, 10)) + "E" +
           two_digits(std::strtol(episode.c_str(), nullptr, 10));
}

std::string expand_home(const std::string &path)
{
    // Handles "~" alone or before a slash; "~name" is left as written.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/'))
        return home_dir().string() + path.substr(1);
    return path;
}

// $NAME and ${NAME}; unknown names stay as written, as a shell would not.
std::string expand_variables(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text[at] != '$') {
            out += text[at++];
            continue;
        }
        size_t begin = at + 1, end = begin;
        bool braced = begin < text.size() && text[begin] == '{';
        if (braced) {
            // For "${HOME}/x", begin is 1 and end is 6, so the name is the four characters from
            // index 2 and the scan resumes at 7. Without a closing brace the rest is copied as it
            // stands.
            end = text.find('}', begin);
            if (end == std::string::npos) {
                out += text.substr(at);
                break;
            }
        } else {
            while (end < text.size() && (g_ascii_isalnum(text[end]) || text[end] == '_'))
                ++end;
        }
        std::string name = text.substr(begin + (braced ? 1 : 0), end - begin - (braced ? 1 : 0));
        // A lone "$" has an empty name and is copied through. A variable that is set but empty is
        // replaced by nothing; only an unset one stays as written.
        const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value)
            out += value;
        else
            out += text.substr(at, end + (braced ? 1 : 0) - at);
        at = end + (braced ? 1 : 0);
    }
    return out;
}

std::optional<fs::path> user_dirs_download_dir()
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    fs::path folder = config && *config ? fs::path(config) : home_dir() / ".config";
    std::ifstream file(folder / "user-dirs.dirs");
    std::string line;
    while (file && std::getline(file, line)) {
        size_t equals = line.find('=');
        // The key has to match exactly, so a line commented out with "#" is passed over. A file
        // that cannot be opened skips the loop and gives no result.
        if (equals == std::string::npos || trim(line.substr(0, equals)) != "XDG_DOWNLOAD_DIR")
            continue;
        std::string value = trim(line.substr(equals + 1));
        while (!value.empty() && value.front() == '"')
            value.erase(0, 1);
        while (!value.empty() && value.back() == '"')
            value.pop_back();
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // Leading slashes must go: joining a path that starts with one would discard the home
            // directory. "$HOME/Videos" leaves "Videos" to be joined.
            while (!rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            return home_dir() / rest;
        }
        if (!value.empty())
            return fs::path(expand_home(value));
    }
    return std::nullopt;
}

// An exact, case-sensitive comparison: extensions have to arrive case-folded and without their
// dot, as address_extension returns them.
bool contains(const std::string_view *begin, const std::string_view *end, std::string_view value)
{
    return std::find(begin, end, value) != end;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        // Both hex digits must be present, so "%41" becomes "A" but a cut-off "%4" stays as
        // written. The output is raw bytes and may not be valid UTF-8.
        if (text[at] == '%' && at + 2 < text.size() && g_ascii_isxdigit(text[at + 1]) &&
            g_ascii_isxdigit(text[at + 2])) {
            out +=
                char(g_ascii_xdigit_value(text[at + 1]) * 16 + g_ascii_xdigit_value(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

} // namespace

bool is_allowed_extension(std::string_view extension)
{
    return contains(std::begin(ALLOWED_EXTENSIONS), std::end(ALLOWED_EXTENSIONS), extension);
}

bool is_playable_extension(std::string_view extension)
{
    return contains(std::begin(PLAYABLE_EXTENSIONS), std::end(PLAYABLE_EXTENSIONS), extension);
}

fs::path default_download_dir()
{
    // The sources are tried in order: this variable, the system's own setting, "Downloads" in the
    // home directory, then the home directory itself. A value from the variable or from
    // user-dirs.dirs is returned without checking that the folder exists.
    if (const char *variable = std::getenv("XDG_DOWNLOAD_DIR")) {
        std::string value = trim(variable);
        if (!value.empty())
            return fs::path(expand_home(expand_variables(value)));
    }
    if (IS_WINDOWS) {
        std::error_code error;
        if (auto known = windows_downloads_dir(); known && fs::is_directory(*known, error))
            return *known;
    } else if (auto configured = user_dirs_download_dir()) {
        return *configured;
    }
    fs::path home = home_dir().string();
    std::error_code error;
    if (fs::is_directory(home / "Downloads", error))
        return home / "Downloads";
    return home;
}

std::string sanitize_name(std::string_view text, std::string_view fallback)
{
    std::string fallback_text = fallback.empty() ? _("Sin título") : std::string(fallback);
    std::string valid = valid_utf8(text);
    // Composing first makes an accented letter one code point, so the limit of MAX_NAME_CHARS
    // counts it once and equal titles get equal names.
    GText composed(g_utf8_normalize(valid.c_str(), gssize(valid.size()), G_NORMALIZE_NFC));
    CharText chars;
    for (char32_t c : to_chars(composed ? composed.get() : valid)) {
        // Control characters, tabs and line breaks included, are dropped, whereas the forbidden
        // punctuation becomes a space so that words stay apart: "Alien: Covenant?" ends as "Alien
        // Covenant".
        if (c < 0x20 || c == 0x7f)
            continue;
        if (std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos)
            c = U' ';
        chars += c;
    }
    chars = strip(trim_space(collapse_space(chars)), DOTS_AND_SPACES);
    if (chars.empty())
        return fallback_text;
    // Stripped a second time because the cut can leave a new space or dot at the end. The
    // reserved-name guard comes last, since stripping can itself expose a device name.
    chars = strip(trim_space(chars.substr(0, MAX_NAME_CHARS)), DOTS_AND_SPACES);
    if (chars.empty())
        return fallback_text;
    return to_utf8(guard_reserved(chars));
}

std::string fit_stem(std::string_view stem, int room)
{
    // Any smaller room is raised to MIN_NAME_CHARS, so the result can be longer than a caller with
    // less room asked for.
    room = std::max(room, MIN_NAME_CHARS);
    CharText chars = to_chars(stem);
    if (chars.size() <= size_t(room))
        return std::string(valid_utf8(stem));
    std::string utf8 = to_utf8(chars);
    auto marker = search(episode_marker(), utf8);
    if (!marker)
        return to_utf8(guard_reserved(trim_to(chars, room)));
    CharText series = trim_space(to_chars(utf8.substr(0, marker->begin)));
    CharText rest = to_chars(utf8.substr(marker->begin));
    // The 1 is the space between series and rest. With room 40 and a rest of "S01E02 - Pilot" (14
    // characters), the series may take 25.
    int series_room = room - int(rest.size()) - 1;
    if (!series.empty() && series_room >= MIN_SERIES_CHARS)
        return to_utf8(guard_reserved(trim_to(series, series_room) + U" " + rest));
    // The rest is too long to keep whole, so the series drops to at most 12 characters and the
    // rest is cut instead. Even at room 24 that leaves it 11, and the longest marker, such as "S01
    // E002", takes 8.
    CharText head = series.empty() ? CharText() : trim_to(series, MIN_SERIES_CHARS) + U" ";
    return to_utf8(guard_reserved(head + trim_to(rest, room - int(head.size()))));
}

std::string release_year(std::string_view date)
{
    for (size_t at = 0; at < date.size();) {
        if (!g_ascii_isdigit(date[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < date.size() && g_ascii_isdigit(date[end]))
            ++end;
        // Only a run of exactly four digits counts: "12/05/1999" gives 1999, while "20240115" is
        // skipped whole and gives nothing.
        if (end - at == 4) {
            int year = std::atoi(std::string(date.substr(at, 4)).c_str());
            if (year >= 1900 && year <= 2100)
                return std::string(date.substr(at, 4));
        }
        at = end;
    }
    return {};
}

std::string episode_own_title(std::string_view title, std::string_view series_name,
                              bool strip_marker)
{
    static const CharText JOINERS = U" \t-\u2013\u2014:|\u00b7";
    CharText rest = trim_space(to_chars(title));
    CharText key = to_chars(casefold(trim(series_name)));
    // Repeats until neither prefix is left, in whichever order they come. With series "Dark",
    // "Dark - S01E02 - Secrets" loses the name, then the marker, and returns "Secrets"; a title
    // made only of those returns empty.
    for (;;) {
        CharText folded = to_chars(casefold(to_utf8(rest)));
        // The name must end where a word ends, so "Darkness" is not shortened for a series called
        // "Dark".
        if (!key.empty() && folded.size() >= key.size() &&
            folded.compare(0, key.size(), key) == 0 &&
            (folded.size() == key.size() || !is_alnum(folded[key.size()]))) {
            // The key's length is that of folded text and may exceed the title's own, and substr
            // throws past the end, hence the min.
            rest = strip(rest.substr(std::min(key.size(), rest.size())), JOINERS, true, false);
            continue;
        }
        if (strip_marker) {
            std::string utf8 = to_utf8(rest);
            auto marker = search(title_marker(), utf8);
            if (marker) {
                CharText after = to_chars(utf8.substr(marker->end));
                // A letter or digit straight after means the match was part of a word, so "2x4you"
                // is kept.
                if (after.empty() || !is_alnum(after.front())) {
                    rest = strip(after, JOINERS, true, false);
                    continue;
                }
            }
        }
        return to_utf8(rest);
    }
}

std::string address_extension(std::string_view address)
{
    size_t start = 0;
    if (size_t scheme = address.find("://"); scheme != std::string_view::npos) {
        // Starts the search at the path, so that the dots of a host name are not taken for an
        // extension. An address with no path has none.
        start = address.find('/', scheme + 3);
        if (start == std::string_view::npos)
            return {};
    }
    size_t end = address.find_first_of("?#", start);
    // The query is cut off before decoding, so an encoded "?" inside the path stays part of it.
    std::string path = percent_decode(address.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return {};
    return casefold(path.substr(dot + 1));
}

DownloadRequest request_for(const Channel &entry, const Channel *series)
{
    const std::string &kind = entry.content_type;
    // Every refusal comes before the request is filled in, so a caller gets either a complete
    // request or an exception.
    if (kind == "live")
        throw DownloadError(_("Los canales en vivo no se pueden descargar."));
    if (kind == "series")
        throw DownloadError(_("Elige un episodio para descargarlo."));
    if (kind != "movie" && kind != "episode")
        throw DownloadError(_("Este contenido no se puede descargar."));
    std::string extension = address_extension(entry.url);
    if (!is_allowed_extension(extension))
        throw DownloadError(
            _("Esta emisión no se puede descargar porque no es un archivo de vídeo."));

    DownloadRequest request;
    request.id = entry.id();
    request.title = trim(entry.name);
    if (request.title.empty())
        request.title = "Sin título";
    request.source = entry.url;
    request.extension = extension;
    request.kind = kind;
    if (kind == "movie") {
        std::string year = release_year(entry.release_date);
        request.filename =
            sanitize_name(year.empty() ? request.title : request.title + " (" + year + ")");
        return request;
    }

    std::string series_name = series ? trim(series->name) : std::string();
    if (series_name.empty())
        series_name = "Serie";
    std::string season = trim(entry.group);
    if (season.empty())
        season = "Temporada 1";
    long season_number = 0;
    // The season is the first run of digits in the group text, so "Temporada 2" gives 2. The
    // episode number counts only if its whole text is digits.
    if (size_t digit = season.find_first_of("0123456789"); digit != std::string::npos)
        season_number = std::strtol(season.c_str() + digit, nullptr, 10);
    long episode_number = 0;
    std::string number = trim(entry.number);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        episode_number = std::strtol(number.c_str(), nullptr, 10);
    // Zero stands for unknown. Only with both numbers is the marker taken out of the title,
    // because only then is it written back into the stem, as in "Dark S01E02 - Secrets".
    bool marked = season_number != 0 && episode_number != 0;
    std::string own = episode_own_title(request.title, series_name, marked);
    std::string stem;
    if (marked) {
        stem = series_name + " S" + two_digits(season_number) + "E" + two_digits(episode_number);
        if (!own.empty())
            stem += " - " + own;
    } else {
        // If nothing is left of the title it is used whole, so the stem does not end in a bare
        // dash.
        stem = series_name + " - " + (own.empty() ? request.title : own);
    }
    // Kept as plain text; download_folder makes these fit for directory names.
    request.series = series_name;
    request.season = season;
    request.filename = sanitize_name(stem);
    return request;
}

std::string fit_name_bytes(const std::string &name, size_t room)
{
    if (name.size() <= room)
        return name;
    // fit_stem counts characters: the most of them whose bytes fit, so a
    // long Cyrillic or CJK title keeps as much of itself as the disk allows.
    for (int chars = int(char_count(name)) - 1; chars >= MIN_NAME_CHARS; --chars) {
        std::string fitted = fit_stem(name, chars);
        if (fitted.size() <= room)
            return fitted;
    }
    // Reached when even the shortest cut tried above has too many bytes. It steps back to the last
    // character starting at or before room: with three-byte characters and room 4, that is byte 3,
    // so one character is kept.
    const char *end = name.c_str() + room;
    const char *start = g_utf8_find_prev_char(name.c_str(), end + 1);
    return name.substr(0, size_t((start ? start : name.c_str()) - name.c_str()));
}

fs::path download_folder(const DownloadLayout &layout, const DownloadRequest &request)
{
    if (!layout.organize)
        return layout.root;
    fs::path base = layout.root / std::string(ROOT_DIRNAME);
    if (request.kind != "episode")
        return base / layout.movies_dirname;
    std::string series = sanitize_name(request.series, "Serie");
    std::string season = sanitize_name(request.season, "Temporada 1");
    // On Windows the series is limited in characters, which leaves path length for the file name;
    // elsewhere each directory name has its own limit in bytes.
    if (IS_WINDOWS) {
        series = to_utf8(trim_to(to_chars(series), WINDOWS_SERIES_DIR_CHARS));
    } else {
        series = fit_name_bytes(series, NAME_MAX_BYTES);
        season = fit_name_bytes(season, NAME_MAX_BYTES);
    }
    return base / layout.series_dirname / series / season;
}

std::string download_stem(const fs::path &folder, const DownloadRequest &request)
{
    std::string base = request.filename.empty() ? sanitize_name(request.title) : request.filename;
    if (IS_WINDOWS) {
        std::string tail = " (99)." + request.extension + std::string(".orvalis-part");
        // The suffix is measured before the stem is fitted, so the numbered, partial name is what
        // has to fit. Without a figure from path_room the stem stays as it is.
        if (auto room = path_room(folder, int(char_count(tail))))
            base = fit_stem(base, *room);
    } else {
        // Elsewhere a name holds 255 bytes: room is left for the numbering,
        // the extension and the partial file's suffix.
        std::string tail =
            std::string(NUMBERED_TAIL) + "." + request.extension + std::string(PART_SUFFIX);
        // The tail is counted as at most 127 bytes, so the stem gets at least 128 and the unsigned
        // subtraction cannot wrap.
        base = fit_name_bytes(base, NAME_MAX_BYTES - std::min(tail.size(), NAME_MAX_BYTES / 2));
    }
    return base;
}

fs::path adoptable_file(const fs::path &file)
{
    std::error_code error;
    // "~" is expanded first, since fs::absolute would otherwise place it under the current
    // directory.
    fs::path absolute = fs::absolute(expand_home(file.string()), error);
    fs::path resolved = error ? fs::path() : fs::canonical(absolute, error);
    if (error || !fs::exists(fs::symlink_status(resolved, error)))
        throw DownloadError(_("El archivo ya no está donde estaba."));
    if (!fs::is_regular_file(resolved, error))
        throw DownloadError(_("Eso no es un archivo de vídeo."));
    // The extension is read from the resolved file, so a link is judged by its target and not by
    // its own name.
    std::string name = resolved.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || !is_playable_extension(casefold(name.substr(dot + 1))))
        throw DownloadError(_("Orvalis no sabe reproducir este tipo de archivo."));
    return resolved;
}

std::string local_id(const fs::path &path)
{
    // Hashes the path text, not the file's contents: the same path gives the same id on each run,
    // but another spelling of it gives a different one.
    std::string text = valid_utf8(path.string());
    GText digest(
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), gssize(text.size())));
    return std::string(LOCAL_ID_PREFIX) + std::string(digest.get()).substr(0, 16);
}

std::string clean_title(std::string_view text)
{
    // Tags go before brackets because removing them is what empties the brackets: "Dune (2021)
    // [1080p]" becomes "Dune (2021) [ ]", then "Dune (2021)".
    std::string out = replace_all(quality_tags(), valid_utf8(text), " ");
    out = replace_all(empty_brackets(), out, " ");
    return to_utf8(strip(collapse_space(to_chars(out)), U" -_."));
}

LocalDetails local_details(const fs::path &path)
{
    std::string stem = valid_utf8(path.filename().string());
    // A dot in first place is not an extension, so a name like ".mkv" keeps its text.
    if (size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
        stem = stem.substr(0, dot);
    std::string text;
    for (char c : stem) {
        // Underscores must become spaces before the marker search: they count as word characters,
        // so "Dark_S01E02" would have no boundary before the marker. Working by byte is fine, as
        // no byte of a longer UTF-8 sequence equals either character.
        if (c == '.' || c == '_') {
            if (text.empty() || text.back() != ' ')
                text += ' ';
        } else {
            text += c;
        }
    }
    text = to_utf8(trim_space(collapse_space(to_chars(text))));
    if (auto marker = search(episode_marker(), text)) {
        std::string series = clean_title(text.substr(0, marker->begin));
        std::string title = clean_title(text.substr(marker->end));
        std::string code = episode_marker_text(marker->groups.at(0), marker->groups.at(1));
        // "Dark.S01E02.Secrets.1080p.mkv" gives title "Secrets", series "Dark" and "S01E02" in the
        // season field. With no title left, the code serves as one.
        return {title.empty() ? code : title, "episode", series, code};
    }
    std::string title = clean_title(text);
    return {title.empty() ? stem : title, "movie", "", ""};
}

std::string format_size(double bytes)
{
    static const char *const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    double value = std::max(0.0, bytes);
    for (int unit = 0;; ++unit) {
        // Stopping at the last unit ends the loop for any size. 1572864 bytes is divided twice and
        // shows 1.5 with the MB unit; from 100 up, as for B and KB, no decimals are shown.
        if (value < 1024 || unit == 4) {
            int digits = (unit <= 1 || value >= 100) ? 0 : 1;
            return decimal(value, digits) + " " + UNITS[unit];
        }
        value /= 1024;
    }
}

} // namespace orvalis
