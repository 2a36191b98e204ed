#pragma once

#include <string_view>
#include <vector>

#include "catalog/channel.h"

namespace orvalis {

// The episodes of a "get_series_info" answer already read, sorted by season,
// episode and name; makes no request.  The caller owns the result.  Throws
// XtreamError.
std::vector<Channel> read_series_episodes(std::string_view normalized_server,
                                          std::string_view username, std::string_view answer);

} // namespace orvalis
