#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/channel.h"
#include "providers/xtream_address.h"
#include "providers/xtream_episodes.h"
#include "providers/xtream_error.h"
#include "providers/xtream_result.h"

namespace orvalis {

class JsonBuffer;

inline constexpr std::string_view XTREAM_USER_AGENT = "Orvalis/0.2 (+Linux)";
inline constexpr long XTREAM_TIMEOUT_MS = 18000;
// Answers longer than this are refused rather than parsed.
inline constexpr uint64_t XTREAM_MAX_ANSWER_BYTES = 64ull * 1024 * 1024;

inline constexpr std::string_view SEARCH_METADATA_FIELDS[] = {
    "title",    "o_name", "original_name", "original_title", "alternative_name",
    "alt_name", "genre",  "cast",          "director",       "country",
    "year"};

// Speaks a provider's Xtream API.  Holds no state between calls, so one
// instance serves several threads at once.  Every failure is an XtreamError.
class XtreamClient
{
  public:
    // The answers of one account as received; an absent list counts as empty.
    struct Answers {
        std::string account;
        std::optional<std::string> live_categories;
        std::optional<std::string> live_streams;
        std::optional<std::string> vod_categories;
        std::optional<std::string> vod_streams;
        std::optional<std::string> series_categories;
        std::optional<std::string> series;
    };

    // Checks the account, then fetches the six catalogue lists four at a
    // time.  Blocks; the caller owns the result.
    XtreamResult connect(std::string_view server, std::string_view username,
                         const std::string &password) const;

    // The episodes of one series, sorted by season, episode and name.
    std::vector<Channel> get_series_episodes(std::string_view server, std::string_view username,
                                             const std::string &password,
                                             std::string_view series_id) const;

    // Builds the catalogue from answers already read; makes no request.
    static XtreamResult create_playlist(std::string_view server, std::string_view username,
                                        const Answers &answers);

    // Tests shorten the connect and read time-outs instead of waiting 18 s.
    void set_timeout_for_testing(long milliseconds) { _timeout_ms = milliseconds; }

  private:
    // One GET with the API's headers and limits; the caller owns the body.
    JsonBuffer _read_json(const std::string &url) const;
    // The same into `body`, calling `arrived` after each piece.
    void _read_json(const std::string &url, JsonBuffer &body,
                    const std::function<void()> &arrived) const;

    long _timeout_ms = XTREAM_TIMEOUT_MS;
};

} // namespace orvalis
