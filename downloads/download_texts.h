#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "downloads/download_item.h"

namespace orvalis {

// A folder or file as the pages show it: inside the home folder with "~" in
// its place (never on Windows, where users expect the full path).
std::string display_path(const std::filesystem::path &path);
std::string _display_path(const std::filesystem::path &path, const std::filesystem::path &home,
                          bool is_windows);

// "menos de 1 min", "12 min", "1 h 5 min", "2 h".
std::string time_left_text(double eta_seconds);

// The line under a download's progress bar; `suspended` while something plays.
std::string download_status_text(const DownloadItem &item, bool suspended);
// The second line of a row: series and season, or the kind's label.
std::string download_row_subtitle(const DownloadItem &item);
// The page subtitle for the whole list.
std::string downloads_subtitle(const std::vector<DownloadItem> &items);
// The sidebar badge's tooltip; empty for 0.
std::string downloads_badge_tooltip(size_t active);

// The label of a content kind ("live", "movie", "series", "episode"),
// translated; the kind itself when unknown.
std::string content_label(const std::string &kind);

} // namespace orvalis
