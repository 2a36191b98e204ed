#pragma once

#include <string>

#include "catalog/catalog.h"

namespace orvalis {

struct Playlist {
    std::string name;
    std::string source;
    Catalog channels;
};

} // namespace orvalis
