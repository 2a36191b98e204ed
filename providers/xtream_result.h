#pragma once

#include <map>
#include <string>

#include "catalog/playlist.h"

namespace orvalis {

// What connecting a provider account gives: its catalogue, the profile kept
// in the library (never a password) and the summary shown after connecting.
struct XtreamResult {
    Playlist playlist;
    std::map<std::string, std::string> profile;
    std::string account_message;
};

} // namespace orvalis
