#pragma once

#include <string>
#include <vector>

#include "catalog/channel.h"

namespace orvalis {

struct Playlist {
    std::string name;
    std::string source;
    std::vector<Channel> channels;
};

} // namespace orvalis
