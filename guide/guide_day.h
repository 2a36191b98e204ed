#pragma once

#include <cstdint>
#include <vector>

#include "guide/guide_programme.h"

namespace orvalis {

// A channel's programmes of one day in the local time zone.
struct GuideDay {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    std::vector<GuideProgramme> programmes;
    // The index of the programme on at the time asked about, or -1.
    int current = -1;
};

} // namespace orvalis
