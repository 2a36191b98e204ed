/*
 * Holds the player page's decisions as functions that keep nothing between calls. Titles are
 * matched in layers: a title is split into search words, quality tags and years are dropped, and
 * what remains is the identity that lighter_alternative compares across the catalogue. The seek
 * and reconnect rules take positions and clock values from the caller, who owns that state and
 * asks again as time passes. The others turn seconds, levels, colours and entry fields into the
 * text or value to show, with a fallback for input out of range.
 */
#include "app/player/playback_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/language.h"
#include "state/card_texts.h"
#include "state/catalogue_filter.h"

namespace orvalis::playback_rules {

namespace {

// The runs of a–z and 0–9 of the search form (case-folded, marks dropped).
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    std::string normalized = normalize_search(text);
    size_t start = 0;
    while (start < normalized.size()) {
        size_t end = normalized.find(' ', start);
        if (end == std::string::npos)
            end = normalized.size();
        // Two spaces in a row or a leading space give an empty run, which is skipped so that no
        // empty word reaches the token tests.
        if (end > start)
            out.emplace_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool quality_token(const std::string &word)
{
    return word == "4k" || word == "uhd" || word == "2160p";
}

bool year_token(const std::string &word)
{
    // "2017" passes, while "1080" fails on its prefix and "2160p" on its length.
    return word.size() == 4 && (word.starts_with("19") || word.starts_with("20")) &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void join(std::string &out, std::string_view part)
{
    // An absent part adds no separator, so callers can join optional fields without testing them
    // first.
    if (part.empty())
        return;
    if (!out.empty())
        out += " · ";
    out += part;
}

} // namespace

std::string time_text(double seconds)
{
    // The finite test comes before the cast because converting NaN or infinity to an integer is
    // undefined. 3725.9 becomes 3725, shown as "1:02:05".
    long long total = std::isfinite(seconds) && seconds > 0 ? (long long)seconds : 0;
    long long hours = total / 3600, minutes = total % 3600 / 60, rest = total % 60;
    char text[48];
    if (hours > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
    return text;
}

DisplayedPosition seek_display_position(double actual, std::optional<double> target,
                                        double committed_at, double now)
{
    if (!target)
        return {actual, false};
    // The target is chosen but not yet sent to the engine, so it stays on show with no time limit.
    if (committed_at <= 0)
        return {*target, true};
    // With a target of 100, an actual position of 98.6 counts as reached. After five seconds the
    // real position is shown even if the seek never landed.
    if (std::abs(actual - *target) <= SEEK_REACHED_TOLERANCE_SECONDS ||
        now - committed_at >= SEEK_SETTLE_TIMEOUT_SECONDS)
        return {actual, false};
    return {*target, true};
}

std::optional<double> recovery_resume_position(bool on_demand, double displayed, bool seekable)
{
    if (!on_demand)
        return 0.0;
    double position = std::max(0.0, displayed);
    // Without seeking, a restart begins at zero. That is accepted up to 30 seconds in; later than
    // that, losing the place is worse than not reconnecting.
    if (!seekable) {
        if (position > RECOVERY_RESUME_MIN_SECONDS)
            return std::nullopt;
        return 0.0;
    }
    return std::max(0.0, position - RECOVERY_REWIND_SECONDS);
}

const char *volume_icon(double level)
{
    if (level <= 0)
        return "audio-volume-muted-symbolic";
    if (level < 0.34)
        return "audio-volume-low-symbolic";
    if (level < 0.67)
        return "audio-volume-medium-symbolic";
    return "audio-volume-high-symbolic";
}

uint32_t color_to_argb(std::string_view color)
{
    if (color.size() != 7 || color[0] != '#')
        return 0xFFFFFFFFu;
    uint32_t rgb = 0;
    for (char c : color.substr(1)) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return 0xFFFFFFFFu;
        rgb = rgb * 16 + uint32_t(digit);
    }
    return 0xFF000000u | rgb;
}

std::string color_from_rgb(double red, double green, double blue)
{
    auto byte = [](double value) {
        // clamp would let NaN through to lround, which has no defined result for it. 0.5 gives
        // 127.5, rounded to 128 and printed as "80".
        if (!std::isfinite(value))
            value = 0;
        return int(std::lround(std::clamp(value, 0.0, 1.0) * 255));
    };
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(red), byte(green), byte(blue));
    return text;
}

bool high_quality_title(std::string_view title)
{
    for (const auto &word : words(title))
        if (quality_token(word))
            return true;
    return false;
}

std::string title_identity(std::string_view title)
{
    std::string out;
    for (const auto &word : words(title)) {
        if (quality_token(word) || year_token(word))
            continue;
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

std::optional<Catalog::Index> lighter_alternative(const Catalog &catalog,
                                                  std::string_view parent_title)
{
    if (parent_title.empty() || !high_quality_title(parent_title))
        return std::nullopt;
    std::string identity = title_identity(parent_title);
    for (Catalog::Index i = 0; i < catalog.size(); ++i) {
        EntryView entry = catalog[i];
        if (entry.content_type() != "series" || entry.is_adult())
            continue;
        if (title_identity(entry.name()) != identity)
            continue;
        // The group counts too: a plain "Dark" filed under "Series 4K" is passed over.
        std::string full = std::string(entry.name()) + " " + std::string(entry.group());
        if (!high_quality_title(full))
            return i;
    }
    return std::nullopt;
}

std::string header_group(const Channel &entry, const std::string &parent_title, int year_now)
{
    std::string out;
    if (entry.content_type == "live")
        return format(_("{group} · En vivo"), "group", entry.group);
    if (entry.content_type == "movie") {
        join(out, entry.group);
        join(out, _release_year(_release_date_key(entry.release_date, entry.name), year_now));
        join(out, _format_rating(entry.rating));
        return out;
    }
    join(out, parent_title);
    join(out, entry.group);
    if (!entry.number.empty())
        join(out, "E" + entry.number);
    return out;
}

} // namespace orvalis::playback_rules
