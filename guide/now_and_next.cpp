/*
 * Measures progress through a slot, settling empty or backwards slots before the division and
 * holding the result within 0 and 1.
 */
#include "guide/now_and_next.h"

namespace orvalis {

double slot_progress(const GuideSlot &slot, int64_t now)
{
    if (slot.stop <= slot.start || now >= slot.stop)
        return now >= slot.start ? 1.0 : 0.0;
    if (now <= slot.start)
        return 0.0;
    return double(now - slot.start) / double(slot.stop - slot.start);
}

} // namespace orvalis
