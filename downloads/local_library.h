#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download_item.h"

namespace orvalis {

// One row of the local library: a file, or the episodes of one series
// gathered behind a row of their own.
struct LibraryEntry {
    std::string key; // the item id, or "series:" + the series name
    std::string title;
    std::string detail;
    std::string kind; // "movie", "episode" or "series"
    std::vector<DownloadItem> items;
    double added_at = 0.0;
    int64_t size = 0;
    // Made with the entry, so that a search or a sort never tokenizes again:
    // the search tokens of title + " " + detail, and of the title alone.
    std::string search_text;
    std::string name_key;

    std::string item_id() const { return items.size() == 1 ? items.front().id : std::string(); }
    bool is_series() const { return kind == "series"; }
};

inline constexpr std::string_view SERIES_KEY_PREFIX = "series:";

// The dropdown choices, Spanish labels in order; the pages translate them.
struct LocalChoice {
    std::string_view label;
    std::string_view value;
};
inline constexpr LocalChoice LOCAL_FILTERS[] = {
    {"Todo", "all"}, {"Películas", "movie"}, {"Series", "series"}};
inline constexpr LocalChoice LOCAL_SORTS[] = {
    {"Recientes", "recent"}, {"Nombre A–Z", "name"}, {"Más grandes primero", "size"}};

// The watched fraction of an item id, 0 to 1.
using WatchedFraction = std::function<double(const std::string &id)>;

// Entries for the done items, in list order; episodes of a series with two
// or more of them become one series entry.
std::vector<LibraryEntry> build_library_entries(const std::vector<DownloadItem> &done,
                                                const WatchedFraction &watched);
// The entry of one file (also the episode rows of an open series).
LibraryEntry file_entry(const DownloadItem &item, const WatchedFraction &watched);

// The positions in `entries` left by the filter ("all", "movie", "series")
// and the search query, in the order of the sort ("recent", "name", "size");
// the order is stable.  Only positions are made, so the caller's list of
// thousands of entries is never copied.
std::vector<uint32_t> visible_positions(const std::vector<LibraryEntry> &entries,
                                        std::string_view filter, std::string_view query,
                                        std::string_view sort);

// "EN TU EQUIPO · 3 de 10" or "EN TU EQUIPO · 10".
std::string library_count_text(size_t shown, size_t total);

} // namespace orvalis
