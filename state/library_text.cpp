/*
 * Turns raw text and JSON numbers into values the library can keep. Trimming first repairs the
 * bytes through valid_utf8, because the GLib character walk that follows reads only valid UTF-8.
 * cut_characters makes no such repair, so its input has to come from strip_space or be valid
 * already. The functions share no state and return their results by value.
 */
#include "state/library_text.h"

#include <chrono>

#include <glib.h>

#include "base/json_reader.h"
#include "state/library.h"

using orvalis::json::read_whole;
using simdjson::dom::element;

namespace orvalis {
namespace {

std::string valid_utf8(std::string_view text)
{
    // With an explicit length, GLib counts an embedded zero byte as invalid too, so the repaired
    // copy holds none and can be read as a C string.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar *fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(fixed);
    g_free(fixed);
    return result;
}

} // namespace

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Trims white space, Unicode spaces included (a no-break space pasted into a
// folder name is still a space).
std::string strip_space(std::string_view raw)
{
    std::string text = valid_utf8(raw);
    const char *begin = text.c_str();
    const char *end = begin + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char *last = g_utf8_find_prev_char(begin, end);
        if (!last || !g_unichar_isspace(g_utf8_get_char(last)))
            break;
        end = last;
    }
    return std::string(begin, end);
}

std::string strip_chars(std::string_view text, std::string_view chars)
{
    // Text made up wholly of `chars` gives an empty string. Otherwise "..a.b." stripped of "."
    // starts at 2, ends at 4 and yields the three characters "a.b".
    size_t start = text.find_first_not_of(chars);
    if (start == std::string_view::npos)
        return {};
    return std::string(text.substr(start, text.find_last_not_of(chars) - start + 1));
}

// The first `count` characters (code points) of valid UTF-8.
std::string cut_characters(const std::string &text, size_t count)
{
    const char *p = text.c_str();
    const char *end = p + text.size();
    for (size_t n = 0; n < count && p < end; ++n)
        p = g_utf8_next_char(p);
    return std::string(text.c_str(), p);
}

int clamp_int(double value, int low, int high)
{
    // Clamped while still a double, since converting an out-of-range double to int is undefined.
    return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

std::optional<int> read_sidebar_width(element value)
{
    std::optional<double> width = read_whole(value);
    if (!width)
        return std::nullopt;
    // A whole number out of bounds is pulled to the nearer bound, not refused.
    return clamp_int(*width, Library::SIDEBAR_MIN_WIDTH, Library::SIDEBAR_MAX_WIDTH);
}

bool is_watched_kind(ContentKind kind)
{
    return kind == ContentKind::MOVIE || kind == ContentKind::SERIES;
}

} // namespace orvalis
