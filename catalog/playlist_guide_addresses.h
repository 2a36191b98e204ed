#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The guide addresses a playlist's header names: the "x-tvg-url" and
// "url-tvg" attributes of its #EXTM3U line (keys in any case, values quoted
// or not, several addresses separated by commas).  Only http and https
// addresses are kept, each once, in the order written.  `first_line` is the
// playlist's first line; a byte-order mark and white space around it are
// allowed.  Any other line gives nothing.
std::vector<std::string> playlist_guide_addresses(std::string_view first_line);

} // namespace orvalis
