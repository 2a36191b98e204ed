// The state file, state.json: what the user changes, every value validated
// and clamped as it is read.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <glib.h>
#include <simdjson.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "catalog/search_rules.h"
#include "state/library.h"
#include "state/library_text.h"

namespace fs = std::filesystem;
using orvalis::json::member;
using orvalis::json::read_finite;
using orvalis::json::read_number;
using orvalis::json::read_whole;
using orvalis::json::text_of;
using orvalis::json::truth;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace orvalis {
namespace {

// Written to the file but not consulted by _load_state, which recognises older files by the keys
// they lack.
constexpr int STATE_VERSION = 7;

// A number outside the range is clamped, while a missing or unusable one gives the fallback: with
// the volume's bounds, 3.5 becomes 2.0 and no value becomes 1.0.
double read_ranged(std::optional<element> value, double low, double high, double fallback)
{
    std::optional<double> number = value ? read_finite(*value) : std::nullopt;
    return number ? std::clamp(*number, low, high) : fallback;
}

// `missing` applies only when the key is absent; a value that is present, whatever its type, is
// judged by truth().
bool read_flag(std::optional<element> value, bool missing)
{
    return value ? truth(*value) : missing;
}

bool is_hex_colour(const std::string &text)
{
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

// Upper-cased before the check, so "#ffcc00" is kept as "#FFCC00". The short form "#FFF" fails the
// length test and gives white.
std::string read_colour(std::optional<element> value)
{
    std::optional<std::string_view> colour = value ? text_of(*value) : std::nullopt;
    if (!colour)
        return "#FFFFFF";
    std::string upper(*colour);
    for (char &c : upper)
        c = g_ascii_toupper(c);
    return is_hex_colour(upper) ? upper : "#FFFFFF";
}

std::string read_language(std::optional<element> value)
{
    // Files from before the language setting keep Spanish.
    if (!value)
        return "es";
    // A value that is present but is neither of the two languages, or is not text, gives "auto",
    // unlike a missing one.
    std::optional<std::string_view> text = text_of(*value);
    if (text && (*text == "es" || *text == "en"))
        return std::string(*text);
    return "auto";
}

double read_interface_scale(std::optional<element> value)
{
    std::optional<double> number = value ? read_finite(*value) : std::nullopt;
    if (!number)
        return 1.0;
    // Clamped first, then rounded to hundredths: 1.256 becomes 126 / 100 = 1.26, and 3 becomes
    // 2.0.
    return std::round(std::clamp(*number, 0.5, 2.0) * 100.0) / 100.0;
}

// Entries kept by the progress rule, newest first, at most 250; their
// order numbers follow that order.
std::map<std::string, PlaybackProgress> read_progress(std::optional<element> value)
{
    std::map<std::string, PlaybackProgress> progress;
    object record;
    // A missing value or one that is not an object means no progress; below, a bad entry is
    // skipped without losing the others.
    if (!value || value->get_object().get(record) != simdjson::SUCCESS)
        return progress;
    std::vector<std::pair<std::string_view, PlaybackProgress>> kept;
    for (auto field : record) {
        object entry;
        if (field.value.get_object().get(entry) != simdjson::SUCCESS)
            continue;
        // A missing key counts as 0, while a key with an unusable value drops the entry. An entry
        // without "updated" therefore survives and sorts behind those with a later time.
        auto number = [&](std::string_view key) -> std::optional<double> {
            std::optional<element> item = member(entry, key);
            return item ? read_finite(*item) : std::optional<double>(0.0);
        };
        std::optional<double> position = number("position");
        std::optional<double> duration = number("duration");
        std::optional<double> updated = number("updated");
        // The position has to lie strictly before the end: 3600 of 3600 seconds is dropped.
        if (!position || !duration || !updated || *position < Library::MIN_RESUME_SECONDS ||
            !(*duration > *position) || *updated < 0)
            continue;
        // The key is still a view into the parsed document; it is copied to a string only for
        // entries that make it into the map.
        kept.push_back({field.key, {*position, *duration, *updated, 0}});
    }
    // Sorted before the limit is applied, so the oldest entries are the ones lost. Being stable,
    // the sort lets file order decide between equal times.
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) {
        return a.second.updated > b.second.updated;
    });
    for (auto &[id, entry] : kept) {
        if (progress.size() >= Library::MAX_PLAYBACK_PROGRESS)
            break;
        // The size before insertion is the next free number: 0 for the newest, then 1, 2 and so
        // on. If an identifier stands twice, the newer entry is already in the map, the second is
        // not inserted and no number is skipped.
        entry.order = progress.size();
        progress.emplace(std::string(id), entry);
    }
    return progress;
}

std::map<std::string, std::string> read_group_filters(std::optional<element> value)
{
    std::map<std::string, std::string> filters;
    object record;
    if (!value || value->get_object().get(record) != simdjson::SUCCESS)
        return filters;
    for (auto field : record) {
        // Only kept filters count towards the limit; rejected entries use up no place.
        if (filters.size() >= Library::MAX_GROUP_FILTERS)
            break;
        std::optional<std::string_view> name = text_of(field.value);
        if (!name)
            continue;
        std::string key = strip_space(field.key);
        // strip_space comes first because it also repairs the UTF-8 that cut_characters relies on,
        // and because leading spaces would use up the allowed characters.
        std::string group = cut_characters(strip_space(*name), Library::MAX_GROUP_NAME);
        // Keys that become equal after trimming share one place, and the later one in the file
        // wins.
        if (!key.empty() && !group.empty())
            filters[key] = group;
    }
    return filters;
}

// Lays the stored favourites and history onto the catalogue's entries; those
// of identifiers the catalogue lacks go to `absent`, seen when
// `last_seen` says (now for a file that does not say).
void lay_marks(const Catalog &catalog, std::vector<bool> &favorite,
               std::vector<double> &last_played, AbsentMarks &absent,
               std::optional<element> favorites_value, std::optional<element> recent_value,
               std::optional<element> last_seen_value,
               const std::map<std::string, PlaybackProgress> &progress, double now)
{
    // Identifiers are looked up as the numbers they spell.
    std::unordered_set<uint64_t> favorites;
    // Stays empty when the value is missing or not an array. Items that are not text or do not
    // spell an identifier are passed over.
    simdjson::dom::array list;
    if (favorites_value && favorites_value->get_array().get(list) == simdjson::SUCCESS)
        for (element item : list)
            if (std::optional<std::string_view> text = text_of(item))
                if (std::optional<uint64_t> id = identifier_number(*text))
                    favorites.insert(*id);
    // An unusable time is kept as 0, which means not played. If two keys spell the same number,
    // the first one counts.
    std::unordered_map<uint64_t, double> recent;
    object record;
    if (recent_value && recent_value->get_object().get(record) == simdjson::SUCCESS)
        for (auto field : record)
            if (std::optional<uint64_t> id = identifier_number(field.key))
                recent.try_emplace(*id, read_finite(field.value).value_or(0.0));
    // Times ahead of the clock are capped at `now`, and negative ones are ignored as if the file
    // did not say.
    std::unordered_map<uint64_t, double> last_seen;
    if (last_seen_value && last_seen_value->get_object().get(record) == simdjson::SUCCESS)
        for (auto field : record)
            if (std::optional<uint64_t> id = identifier_number(field.key))
                if (std::optional<double> seen = read_finite(field.value); seen && *seen >= 0)
                    last_seen.try_emplace(*id, std::min(*seen, now));

    // Both vectors are indexed like the catalogue, so they take its size, and marks from an
    // earlier load are dropped even when the file holds none.
    favorite.assign(catalog.size(), false);
    last_played.assign(catalog.size(), 0.0);
    absent.clear();
    std::unordered_set<uint64_t> present;
    if (!favorites.empty() || !recent.empty() || !last_seen.empty()) {
        // Almost no entry is marked: one bit per value of an identifier's low
        // sixteen bits rules most out before any hash lookup.
        std::bitset<0x10000> maybe;
        // Identifier 0x12345 sets bit 0x2345. An entry 0x72345 passes the same bit and is told
        // apart only by the full lookups below.
        for (uint64_t id : favorites)
            maybe.set(id & 0xFFFF);
        for (const auto &[id, played] : recent)
            maybe.set(id & 0xFFFF);
        for (const auto &[id, seen] : last_seen)
            maybe.set(id & 0xFFFF);
        catalog.for_each_identity([&](Catalog::Index i, uint64_t id, ContentKind kind) {
            if (!maybe.test(id & 0xFFFF))
                return;
            // Unmarked entries that merely share the low bits get in here too. That does no harm,
            // as `present` is only asked about identifiers from the three lists.
            present.insert(id);
            favorite[i] = favorites.contains(id);
            auto played = recent.find(id);
            // Only movies and series carry a history.
            if (played != recent.end() && is_watched_kind(kind))
                last_played[i] = played->second;
        });
    }
    // A mark without a stored time counts as seen at this load.
    auto seen = [&](uint64_t id) {
        auto found = last_seen.find(id);
        return found != last_seen.end() ? found->second : now;
    };
    // Favourites go in before the history: this assignment replaces the whole mark and would wipe
    // a last-played time already set.
    for (uint64_t id : favorites)
        if (!present.contains(id))
            absent[id] = {true, 0.0, seen(id)};
    for (const auto &[id, played] : recent)
        if (!present.contains(id) && played > 0) {
            // Reuses the favourite's mark when there is one, so an identifier in both lists ends
            // up with both facts; otherwise it starts a mark that is no favourite.
            AbsentMark &mark =
                absent.try_emplace(id, AbsentMark{false, 0.0, seen(id)}).first->second;
            mark.last_played = played;
        }
    // A position alone is followed only once its entry was seen leaving.
    for (const auto &[id, when] : last_seen)
        if (!present.contains(id) && progress.contains(identifier_text(id)))
            absent.try_emplace(id, AbsentMark{false, 0.0, when});
}

} // namespace

// A file that is missing, unreadable, not JSON or not an object leaves every member as it was. The
// catalogue has to be in place before the call, because the marks are laid onto its entries.
void Library::_load_state()
{
    std::optional<simdjson::padded_string> text = json::read_file(state_path);
    if (!text)
        return;
    // The parser owns the document that all elements and text views below point into, so it has to
    // outlive every read in this function.
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(*text).get(root) != simdjson::SUCCESS)
        return;
    object file;
    if (root.get_object().get(file) != simdjson::SUCCESS)
        return;
    auto at = [&](std::string_view key) { return member(file, key); };

    std::optional<element> value = at("sidebar_width");
    sidebar_width = value ? read_sidebar_width(*value).value_or(270) : 270;
    show_adult = read_flag(at("show_adult"), false);
    volume = read_ranged(at("volume"), 0.0, 2.0, 1.0);
    video_brightness = read_ranged(at("video_brightness"), -0.2, 0.2, 0.0);
    video_contrast = read_ranged(at("video_contrast"), 0.8, 1.2, 1.0);
    video_saturation = read_ranged(at("video_saturation"), 0.8, 1.2, 1.0);
    // Half sizes go to the even neighbour, as the default rounding mode does.
    subtitle_size = static_cast<int>(std::nearbyint(read_ranged(at("subtitle_size"), 8, 60, 28)));

    subtitle_color = read_colour(at("subtitle_color"));
    language = read_language(at("language"));
    interface_scale = read_interface_scale(at("interface_scale"));

    // Emptied first, so that a missing or non-text value does not leave an earlier folder
    // standing.
    download_dir.clear();
    if ((value = at("download_dir")))
        if (std::optional<std::string_view> folder = text_of(*value))
            download_dir = _restore_download_dir(*folder);
    // This one key decides for both folder names: without it, a stored series folder is ignored as
    // well. A key that is present but not text gives an empty name, not the legacy one.
    std::optional<element> movies = at("download_movies_dir");
    if (!movies) {
        // Written before folder names were stored: the folders already on disk.
        download_movies_dir = LEGACY_MOVIES_DIRNAME;
        download_series_dir = LEGACY_SERIES_DIRNAME;
    } else {
        auto folder_name = [](std::optional<element> name) {
            std::optional<std::string_view> text = name ? text_of(*name) : std::nullopt;
            return text ? _restore_folder_name(*text) : std::string();
        };
        download_movies_dir = folder_name(movies);
        download_series_dir = folder_name(at("download_series_dir"));
    }
    download_organize = read_flag(at("download_organize"), true);
    value = at("download_concurrency");
    std::optional<double> concurrency = value ? read_finite(*value) : std::nullopt;
    // Fractions are cut, not rounded, after clamping: 2.7 gives 2, 9 gives 3 and 0.4 gives 1.
    download_concurrency =
        concurrency ? clamp_int(std::trunc(std::clamp(*concurrency, 1.0, 3.0)), 1, 3) : 1;
    download_pause_on_play = read_flag(at("download_pause_on_play"), true);
    download_autoresume = read_flag(at("download_autoresume"), true);
    download_notify = read_flag(at("download_notify"), true);

    playback_progress = read_progress(at("playback_progress"));
    // The loaded entries hold the numbers from 0 to size - 1, so the next free one is the size.
    _next_progress_order = playback_progress.size();
    group_filters = read_group_filters(at("group_filters"));
    // One reading of the clock serves both calls, so a mark stamped now has an age of exactly zero
    // when _prune_absent gets it. Progress is read earlier because lay_marks looks up positions in
    // it.
    double now = now_seconds();
    lay_marks(*_catalog, _favorite, _last_played, _absent, at("favorites"), at("recent"),
              at("marks_last_seen"), playback_progress, now);
    _prune_absent(_absent, now);
}

std::string Library::_state_json() const
{
    return _state_json(*_catalog, _favorite, _last_played, _absent);
}

// Only the marks come from the arguments; settings, progress and group filters are this object's
// own. Both vectors are indexed by catalogue position and need an element for each entry.
std::string Library::_state_json(const Catalog &catalog, const std::vector<bool> &favorite,
                                 const std::vector<double> &last_played,
                                 const AbsentMarks &absent) const
{
    JsonWriter out(JsonWriter::Style::kSpaced);
    out.begin_object();
    out.key("version").number(STATE_VERSION);
    out.key("sidebar_width").number(sidebar_width);
    out.key("show_adult").boolean(show_adult);
    out.key("volume").number(volume);
    out.key("video_brightness").number(video_brightness);
    out.key("video_contrast").number(video_contrast);
    out.key("video_saturation").number(video_saturation);
    out.key("subtitle_size").number(subtitle_size);
    out.key("subtitle_color").string(subtitle_color);
    out.key("language").string(language);
    out.key("interface_scale").number(interface_scale);
    out.key("download_dir").string(download_dir);
    out.key("download_movies_dir").string(download_movies_dir);
    out.key("download_series_dir").string(download_series_dir);
    out.key("download_organize").boolean(download_organize);
    out.key("download_concurrency").number(download_concurrency);
    out.key("download_pause_on_play").boolean(download_pause_on_play);
    out.key("download_autoresume").boolean(download_autoresume);
    out.key("download_notify").boolean(download_notify);

    // The marks of absent entries stand in the same lists, after those of
    // the catalogue: a reader that knows nothing of them passes them over.
    out.key("favorites").begin_array();
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (favorite[i])
            out.string(catalog[i].id_text());
    for (const auto &[id, mark] : absent)
        if (mark.favorite)
            out.string(identifier_text(id));
    out.end_array();
    out.key("recent").begin_object();
    // Zero means not played and is left out. The kind test matches the one in lay_marks, which
    // would not restore such a time anyway.
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (last_played[i] > 0 && is_watched_kind(catalog[i].kind()))
            out.key(catalog[i].id_text()).number(last_played[i]);
    for (const auto &[id, mark] : absent)
        if (mark.last_played > 0)
            out.key(identifier_text(id)).number(mark.last_played);
    out.end_object();
    // The key is left out when there is nothing to list; lay_marks reads a missing key as no
    // stored times.
    if (!absent.empty()) {
        out.key("marks_last_seen").begin_object();
        for (const auto &[id, mark] : absent)
            out.key(identifier_text(id)).number(mark.seen);
        out.end_object();
    }

    // Holds pointers into the map to avoid copying entries; they stay valid because nothing here
    // changes the map.
    std::vector<const std::pair<const std::string, PlaybackProgress> *> progress;
    for (const auto &entry : playback_progress)
        progress.push_back(&entry);
    // The map itself is sorted by identifier. Writing by order number preserves the sequence of
    // entries with equal times, since the stable sort in read_progress falls back on file order.
    std::sort(progress.begin(), progress.end(),
              [](auto *a, auto *b) { return a->second.order < b->second.order; });
    out.key("playback_progress").begin_object();
    for (const auto *entry : progress) {
        out.key(entry->first).begin_object();
        out.key("position").number(entry->second.position);
        out.key("duration").number(entry->second.duration);
        out.key("updated").number(entry->second.updated);
        out.end_object();
    }
    out.end_object();
    out.key("group_filters").begin_object();
    for (const auto &[view, group] : group_filters)
        out.key(view).string(group);
    out.end_object();
    out.end_object();
    return out.take();
}

} // namespace orvalis
