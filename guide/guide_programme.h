#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

// One programme of the guide.  Times are UTC seconds; a programme occupies
// [start, stop).  Texts are single-spaced, trimmed UTF-8, empty when absent.
struct GuideProgramme {
    std::string channel; // the guide's channel id
    int64_t start = 0;
    int64_t stop = 0;
    // The guide gave no stop: as read, `stop` is 0; once stored, it is the
    // next programme's start on the channel, or start + `length`, or an hour.
    bool open_end = false;
    int64_t length = 0; // seconds the guide gave as the length, 0 when none
    std::string title;
    std::string sub_title;
    std::string description;
    std::string category;
    // The number as shown on screen when the guide gives one ("T3 E10"),
    // else season and episode counted from one as "3x10" (or "E10").
    std::string episode_num;
    std::string icon; // address of the programme's image
};

} // namespace orvalis
