#include "guide/guide_refresh_policy.h"

namespace orvalis {

namespace {

// A stored time this far ahead of the clock means the clock was set back.
constexpr int64_t CLOCK_SLACK_SECONDS = 300;

} // namespace

bool GuideRefreshPolicy::due(int64_t now, const std::string &fingerprint,
                             const std::optional<GuideInfo> &stored) const
{
    if (fingerprint.empty())
        return false;
    // Whatever the stored guide, the failed sources wait, then try again.
    if (fingerprint == _failed_fingerprint)
        return now < _failed_at || now - _failed_at >= RETRY_SECONDS;
    if (!stored || stored->sources != fingerprint)
        return true;
    return now - stored->fetched_at >= MAX_AGE_SECONDS ||
           stored->fetched_at - now > CLOCK_SLACK_SECONDS;
}

bool GuideRefreshPolicy::finished(int64_t now, const std::string &fingerprint,
                                  const GuideRefresh &result)
{
    if (result.cancelled)
        return false;
    if (result.error.empty()) {
        _failed_fingerprint.clear();
        _failed_at = 0;
        return false;
    }
    // A source left out of a stored guide counts as a failure too: it is
    // tried again sooner than the guide would age.
    bool first = fingerprint != _failed_fingerprint;
    _failed_fingerprint = fingerprint;
    _failed_at = now;
    return first;
}

} // namespace orvalis
