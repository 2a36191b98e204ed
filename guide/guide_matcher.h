#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "guide/guide_channel.h"

namespace orvalis {

// Which guide channel shows a catalogue entry: the entry's tvg_id equal to a
// channel's id, else its name equal to one of a channel's display names once
// both are folded as search folds them (case, accents and punctuation
// ignored).  Built once per guide; matching a catalogue is one hash look-up
// or two per entry.
class GuideMatcher
{
  public:
    explicit GuideMatcher(const std::vector<GuideChannel> &channels);

    // The key of the entry's guide channel, or 0.
    int64_t match(std::string_view tvg_id, std::string_view name) const;

    // One key (or 0) per (tvg_id, name) pair, in order.
    std::vector<int64_t>
    match_all(std::span<const std::pair<std::string, std::string>> entries) const;

  private:
    std::unordered_map<std::string, int64_t> _by_id;
    std::unordered_map<std::string, int64_t> _by_name;
};

} // namespace orvalis
