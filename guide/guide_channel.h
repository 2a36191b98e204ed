#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvalis {

// A channel of the guide: its XMLTV id and the names it goes by, in the
// order the guide gives them.  `key` numbers it within one stored guide
// (0 until stored); keys change with every new guide.
struct GuideChannel {
    int64_t key = 0;
    std::string id;
    std::vector<std::string> display_names;
};

} // namespace orvalis
