#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalog/playlist.h"

namespace orvalis {

// What connecting a provider account gives: its catalogue, the profile kept
// in the library (never a password) and the summary shown after connecting.
struct XtreamResult {
    Playlist playlist;
    std::map<std::string, std::string> profile;
    std::string account_message;
    // The kinds whose entries or categories could not be fetched (time-out,
    // HTTP error, answer too large): their part of the catalogue is missing
    // or incomplete, in catalogue order.
    std::vector<ContentKind> failed_kinds;
};

// Puts back, in place of each failed kind's part of `result`, the entries of
// that kind in `previous`, so that a refresh whose list failed does not drop
// them.  Keeps the catalogue's order of kinds.
void keep_failed_kinds(XtreamResult &result, const Catalog &previous);

} // namespace orvalis
