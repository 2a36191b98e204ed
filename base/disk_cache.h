#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// A folder of fetched bytes kept across runs, one file per key named by the
// lower-case hexadecimal SHA-256 of the key's bytes, with no extension; a
// file being written has the same name followed by ".tmp".  Every operation
// is safe from any thread and never throws: a cache that cannot be read or
// written only loses its copy.
class DiskCache
{
  public:
    // Temporary files this old were left by a run that ended mid-write.
    static constexpr std::chrono::hours STALE_TEMPORARY_AGE{1};

    explicit DiskCache(std::filesystem::path folder) : _folder(std::move(folder)) {}

    const std::filesystem::path &folder() const { return _folder; }
    // Creates the folder with its parents; false when it cannot.
    bool create() const noexcept;

    static std::string file_name(std::string_view key);
    std::filesystem::path path_for(std::string_view key) const { return _folder / file_name(key); }

    // The stored bytes (the caller owns them) when the file holds between 1
    // and max_bytes bytes; nothing when it is missing, empty, larger or
    // unreadable.
    std::optional<std::string> read(std::string_view key, uint64_t max_bytes) const noexcept;
    // Stores `bytes` whole: the temporary file, then one move over the final
    // name.  False on a file-system error, with no temporary file left.
    bool write(std::string_view key, std::string_view bytes) const noexcept;
    void remove(std::string_view key) const noexcept;

    // When the kept files add up to more than max_bytes, deletes them oldest
    // modification first until at most target_bytes remain.  Temporary files
    // do not count; stale ones are deleted.  A file-system error ends it
    // silently.  Returns the bytes kept as far as it got.
    uint64_t prune(uint64_t max_bytes, uint64_t target_bytes) const noexcept;

  private:
    std::filesystem::path _folder;
};

} // namespace orvalis
