#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

// The title of what a channel shows now, for search.
struct CurrentTitle {
    int64_t channel = 0; // the guide channel's key
    std::string title;
    int64_t stop = 0;        // when it ends, UTC seconds
    std::string search_text; // the title normalised as search normalises
};

} // namespace orvalis
