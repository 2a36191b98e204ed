#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/download_issue.h"

namespace orvalis {

inline constexpr std::string_view STATUS_QUEUED = "queued";
inline constexpr std::string_view STATUS_RUNNING = "running";
inline constexpr std::string_view STATUS_PAUSED = "paused";
inline constexpr std::string_view STATUS_DONE = "done";
inline constexpr std::string_view STATUS_ERROR = "error";
inline constexpr std::string_view STATUS_MISSING = "missing";
inline constexpr std::string_view STATUSES[] = {STATUS_QUEUED, STATUS_RUNNING, STATUS_PAUSED,
                                                STATUS_DONE,   STATUS_ERROR,   STATUS_MISSING};

inline constexpr std::string_view PART_SUFFIX = ".orvalis-part";

// One entry of the download list.  The manager owns the live items; callers
// only ever get copies.
struct DownloadItem {
    std::string id;
    std::string title;
    std::string source; // as the catalogue stores it, never a resolved address
    std::string path;
    std::string kind = "movie";
    std::string series;
    std::string season;
    int64_t total_bytes = 0;
    int64_t downloaded_bytes = 0;
    std::string status = std::string(STATUS_QUEUED);
    std::string code;
    std::string message;
    double added_at = 0.0;
    double finished_at = 0.0;
    bool imported = false;
    double speed = 0.0; // bytes per second; memory only

    std::string partial_path() const { return path + std::string(PART_SUFFIX); }
    bool is_active() const { return status == STATUS_QUEUED || status == STATUS_RUNNING; }
    bool is_finished() const
    {
        return status == STATUS_DONE || status == STATUS_MISSING || status == STATUS_ERROR;
    }
    // Paused because no password could be sent: connecting the account
    // again lets it go on.
    bool waits_for_account() const { return status == STATUS_PAUSED && code == NO_PASSWORD_CODE; }
    double progress() const;
    // Series and season joined by " · ", empty ones left out.
    std::string subtitle() const;
};

// Wall-clock seconds since the Unix epoch, as `added_at` and `finished_at`
// keep them.
double wall_now();

// Seconds left at the current speed; 0 when unknown.
double eta_seconds(const DownloadItem &item);

} // namespace orvalis
