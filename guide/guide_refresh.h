#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "guide/guide_info.h"
#include "guide/guide_source.h"

namespace orvalis {

class CredentialStore;

inline constexpr long GUIDE_CONNECT_TIMEOUT_MS = 15000;
// Guide servers often build the file before the first byte goes out.
inline constexpr long GUIDE_READ_TIMEOUT_MS = 30000;

struct GuideRefreshOptions {
    std::filesystem::path database = guide_database_path();
    // Gives provider sources their password; must outlive the refresh.
    CredentialStore *credentials = nullptr;
    long connect_timeout_ms = GUIDE_CONNECT_TIMEOUT_MS;
    long read_timeout_ms = GUIDE_READ_TIMEOUT_MS;
    // UTC seconds; the system clock when empty.
    std::function<int64_t()> clock;
};

// How one refresh ended.
struct GuideRefresh {
    bool stored = false; // a new guide replaced the stored one
    bool cancelled = false;
    // One finished message for the user, empty when all went well: why no
    // guide was stored, or why a source is missing from the one stored.
    std::string error;
    GuideInfo info;      // of the guide stored
    uint64_t faults = 0; // places where the documents read were malformed
};

// Reads every source into a new guide and, when at least one could be read,
// stores it in place of the old one; a source that fails adds nothing.
// Blocks on the network and the disk: a worker's job.  `cancelled` is polled
// while reading.  Throws only what no guide reading foresees (out of memory).
GuideRefresh refresh_guide(std::span<const GuideSource> sources, const GuideRefreshOptions &options,
                           const std::function<bool()> &cancelled = {});

} // namespace orvalis
