#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide/guide_day.h"

namespace orvalis {

class WindowImpl;

// A channel's programmes from now to the end of the guide, grouped by day,
// the current one marked, in a dialog over the window (which owns it).
void show_guide_day_dialog(WindowImpl &window, const std::string &channel_name,
                           const std::vector<GuideDay> &days, int64_t now);

} // namespace orvalis
