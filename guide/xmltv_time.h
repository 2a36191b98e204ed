#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalis {

// UTC seconds of an XMLTV time: "YYYYMMDDhhmmss" or a leading part of it
// down to the day (missing fields are zero), then an optional zone: "±hhmm",
// "Z", "UTC", "GMT" or "BST" (+0100, as the format defines it); no zone is
// UTC.  Nothing for any other text or an impossible date.
std::optional<int64_t> parse_xmltv_time(std::string_view text);

// UTC seconds of a civil date and time (proleptic Gregorian calendar).
int64_t utc_seconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

} // namespace orvalis
