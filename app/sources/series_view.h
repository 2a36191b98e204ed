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

// "E3 · Pilot", or the name alone for an episode without a number.
std::string episode_title(const Channel &episode);

} // namespace orvalis
