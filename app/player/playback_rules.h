#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/channel.h"

// The player page's decisions that touch no widget, as plain functions.
namespace orvalis::playback_rules {

inline constexpr double SEEK_REACHED_TOLERANCE_SECONDS = 1.5;
inline constexpr double SEEK_SETTLE_TIMEOUT_SECONDS = 5.0;
inline constexpr double RECOVERY_REWIND_SECONDS = 3.0;
inline constexpr double RECOVERY_RESUME_MIN_SECONDS = 30.0;

// Whole seconds, "1:15" or "1:02:05"; negatives read "0:00".
std::string time_text(double seconds);

// What the timeline shows while a seek travels through the pipeline.
struct DisplayedPosition {
    double position = 0;
    bool pending = false;
};
DisplayedPosition seek_display_position(double actual, std::optional<double> target,
                                        double committed_at, double now);

// Where a reconnect restarts a movie or episode: nothing = not reconnected.
std::optional<double> recovery_resume_position(bool on_demand, double displayed, bool seekable);

// The icon name of a volume level (0 when muted).
const char *volume_icon(double level);

// "#RRGGBB" to opaque ARGB; unreadable colours give opaque white.
uint32_t color_to_argb(std::string_view color);
// Channels 0–1 (bounded) to "#RRGGBB" in upper case.
std::string color_from_rgb(double red, double green, double blue);

// A series title names a 2160-line version.
bool high_quality_title(std::string_view title);
// The title without quality tokens and years, for matching versions.
std::string title_identity(std::string_view title);
// The first non-adult series of `catalog` that is the same show as
// `parent_title` and not itself a 2160-line version.
std::optional<Catalog::Index> lighter_alternative(const Catalog &catalog,
                                                  std::string_view parent_title);

// The second header line of an entry; `year_now` bounds release years.
std::string header_group(const Channel &entry, const std::string &parent_title, int year_now);

} // namespace orvalis::playback_rules
