#pragma once

#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace orvalis {

struct Playlist {
    std::string name;
    std::string source;
    Catalog channels;
    // The programme guide addresses its header names (may carry a password).
    std::vector<std::string> guide_addresses;
};

} // namespace orvalis
