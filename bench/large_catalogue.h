#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "catalog/playlist.h"

namespace orvalis::bench {

// A provider-shaped catalogue with realistic texts: live channels with
// country prefixes, movies and series with posters, synopses, ratings,
// dates and cast.  The same every run.  Logos and posters point to
// `image_base` when given (a local server), else to the provider's hosts.
Playlist large_catalogue(size_t live = 120000, size_t movies = 60000, size_t series = 20000,
                         std::string_view image_base = {});

// Stores it as a library in `folder` (library.json and state.json), with a
// few favourites, a history and unfinished positions as long use leaves them.
void store_large_library(const std::filesystem::path &folder, size_t live = 120000,
                         size_t movies = 60000, size_t series = 20000,
                         std::string_view image_base = {});

} // namespace orvalis::bench
