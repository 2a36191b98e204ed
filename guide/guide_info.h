#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvalis {

// The version of the stored guide's tables; a file of another version is
// read as no guide and replaced by the next refresh.
inline constexpr int64_t GUIDE_SCHEMA_VERSION = 2;

// What a stored guide says about itself.
struct GuideInfo {
    int64_t fetched_at = 0; // when it was stored, UTC seconds
    std::string sources;    // the fingerprint of the sources it was read from
    int64_t channels = 0;
    int64_t programmes = 0;
    int64_t skipped = 0; // programmes of the documents that could not be read
};

// "guide.sqlite" in the cache folder.
std::filesystem::path guide_database_path();

} // namespace orvalis
