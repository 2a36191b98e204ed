#pragma once

#include <string>
#include <string_view>

#include "app/shell/window.h"
#include "catalog/channel.h"

namespace orvalis {

// The series dialog: an overview of the series and its episodes by season,
// loaded from the provider on a worker.  The dialog owns its state; a result
// that arrives after it closed, or after the window went, is dropped.
void show_series_view(WindowImpl &window, const Channel &series, WindowImpl::ProviderAccess access,
                      std::string series_id);

// "★ 7.5" for a rating in (0, 10], else empty.
std::string rating_text(std::string_view rating);
// 75 s reads "1:15", 3725 s "1:02:05"; fractions dropped, negatives read 0.
std::string time_text(double seconds);
// "E3 · Pilot", or the name alone for an episode without a number.
std::string episode_title(const Channel &episode);

} // namespace orvalis
