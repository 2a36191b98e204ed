#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

// A programme as a card or the player's bar shows it.
struct GuideSlot {
    int64_t start = 0; // UTC seconds
    int64_t stop = 0;
    bool open_end = false; // the guide gave no stop; `stop` was worked out
    std::string title;
};

// What is on a channel at one moment, and what follows.
struct NowAndNext {
    int64_t channel = 0;          // the guide channel's key
    std::optional<GuideSlot> now; // none between programmes or past the guide
    std::vector<GuideSlot> next;  // the following programmes, in order
};

// How far `slot` has run at `now`, from 0 to 1.
double slot_progress(const GuideSlot &slot, int64_t now);

} // namespace orvalis
