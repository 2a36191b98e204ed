#pragma once

// Text and value rules shared by the library's two file codecs and its own
// rules; internal to the state folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "catalog/catalog.h"

namespace orvalis {

// Seconds since the Unix epoch.
double now_seconds();
// Trims white space, Unicode spaces included, after repairing bad UTF-8.
std::string strip_space(std::string_view raw);
std::string strip_chars(std::string_view text, std::string_view chars);
// The first `count` characters (code points) of valid UTF-8.
std::string cut_characters(const std::string &text, size_t count);
int clamp_int(double value, int low, int high);
// A whole number of pixels within the sidebar's bounds.
std::optional<int> read_sidebar_width(simdjson::dom::element value);
// The cache file of the snapshot of the catalogue of `data_dir`.
std::filesystem::path default_snapshot_path(const std::filesystem::path &data_dir);
// Movies and series keep a last-played time; other kinds do not.
bool is_watched_kind(ContentKind kind);

} // namespace orvalis
