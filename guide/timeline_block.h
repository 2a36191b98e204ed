#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "guide/now_and_next.h"

namespace orvalis {

// A run of a channel's consecutive programmes packed into one stored value,
// so that a card's look-up reads one or two values instead of a row per
// programme.  Each programme: start and stop (8 bytes each, little-endian
// as the machine writes them), whether the stop was worked out (1 byte),
// the title's length (4 bytes) and the title.
inline constexpr size_t TIMELINE_BLOCK_PROGRAMMES = 8;
// The bytes of a packed programme before its title.
inline constexpr size_t TIMELINE_SLOT_FIXED_BYTES = 8 + 8 + 1 + 4;

void pack_slot(std::string &block, int64_t start, int64_t stop, bool open_end,
               std::string_view title);

// Calls `each(GuideSlot &&)` for the block's programmes in order while it
// returns true.  False when the block is damaged (the programmes before the
// damage were given).
template <typename Each>
bool unpack_slots(std::string_view block, Each &&each)
{
    while (!block.empty()) {
        if (block.size() < TIMELINE_SLOT_FIXED_BYTES)
            return false;
        GuideSlot slot;
        uint32_t length = 0;
        std::memcpy(&slot.start, block.data(), 8);
        std::memcpy(&slot.stop, block.data() + 8, 8);
        slot.open_end = block[16] != 0;
        std::memcpy(&length, block.data() + 17, 4);
        if (block.size() - TIMELINE_SLOT_FIXED_BYTES < length)
            return false;
        slot.title.assign(block.data() + TIMELINE_SLOT_FIXED_BYTES, length);
        block.remove_prefix(TIMELINE_SLOT_FIXED_BYTES + length);
        if (!each(std::move(slot)))
            return true;
    }
    return true;
}

} // namespace orvalis
