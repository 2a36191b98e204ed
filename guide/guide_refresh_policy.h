#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "guide/guide_info.h"
#include "guide/guide_refresh.h"

namespace orvalis {

// When the guide should be read again, and which failures the user hears of.
// One per window, on the main thread; it remembers failures for the run.
class GuideRefreshPolicy
{
  public:
    static constexpr int64_t MAX_AGE_SECONDS = 12 * 3600;
    // After a failure, the same sources wait this long before another try.
    static constexpr int64_t RETRY_SECONDS = 3600;

    // Whether to refresh now, given the fingerprint of the sources the
    // catalogue names (empty: none) and what the stored guide says of itself
    // (nothing when there is no readable guide).
    bool due(int64_t now, const std::string &fingerprint,
             const std::optional<GuideInfo> &stored) const;

    // Records how a refresh of `fingerprint` ended.  True when its error is
    // one to show: the first of a run of failures, not every retry's.
    bool finished(int64_t now, const std::string &fingerprint, const GuideRefresh &result);

  private:
    std::string _failed_fingerprint;
    int64_t _failed_at = 0;
};

} // namespace orvalis
