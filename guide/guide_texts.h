#pragma once

#include <cstdint>
#include <string>

#include "guide/guide_day.h"
#include "guide/now_and_next.h"

namespace orvalis {

// The texts the interface shows of the guide, translated, with times in the
// local time zone.  Every result is the caller's.

// "21:05".
std::string guide_clock(int64_t utc);
// "21:05 – 22:00".
std::string guide_slot_times(const GuideSlot &slot);
// "A continuación: 22:00 Title".
std::string guide_up_next(const GuideSlot &slot);
// The lines a live card's tooltip adds: what is on, then the next ones with
// their start times.  Empty when there is nothing to tell.
std::string guide_card_tooltip(const NowAndNext &guide);
// "Hoy", "Mañana" or "Jueves, 20 de febrero", as seen at `now`.
std::string guide_day_title(const GuideDay &day, int64_t now);

} // namespace orvalis
