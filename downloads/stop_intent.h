#pragma once

#include <string_view>

#include "downloads/download_item.h"

namespace orvalis {

// What a stop asks of an item: `kPaused` and `kQueued` leave it in that
// status, `kCancelled` removes it with its partial file.
enum class StopIntent { kPaused, kQueued, kCancelled };

// The status a stopped item keeps (none for a cancelled one, which goes).
inline std::string_view status_after(StopIntent intent)
{
    return intent == StopIntent::kQueued ? STATUS_QUEUED : STATUS_PAUSED;
}

} // namespace orvalis
