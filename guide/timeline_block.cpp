/*
 * Appends one programme to a block as 21 fixed bytes plus its title, so "News" adds 25;
 * unpack_slots relies on the same offsets.
 */
#include "guide/timeline_block.h"

namespace orvalis {

void pack_slot(std::string &block, int64_t start, int64_t stop, bool open_end,
               std::string_view title)
{
    auto length = static_cast<uint32_t>(title.size());
    char fixed[TIMELINE_SLOT_FIXED_BYTES];
    std::memcpy(fixed, &start, 8);
    std::memcpy(fixed + 8, &stop, 8);
    fixed[16] = open_end ? 1 : 0;
    std::memcpy(fixed + 17, &length, 4);
    block.append(fixed, sizeof fixed);
    block.append(title);
}

} // namespace orvalis
