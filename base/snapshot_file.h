#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/page_buffer.h"

namespace orvalis {

// What tells one version of a file from another without reading it: a file
// rewritten in place changes its times, one replaced by another its inode.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileIdentity &) const = default;
};
// Nothing when `path` is not a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path &path);

// A fast 64-bit checksum: it catches damage, not forgery.
uint64_t checksum(std::string_view bytes, uint64_t seed = 0);

// A cache file of structures as they lie in memory, derived from a source
// file: a header (format, the source's identity, sizes and checksums), a
// section of small values, then large runs of bytes ("blobs") written
// straight from memory and read straight into page buffers.
//
// Small values and blobs are read back in the order they were written.
struct SnapshotBlob {
    uint64_t size;
    uint64_t sum;
};

class SnapshotWriter
{
  public:
    void number(uint64_t value);
    void text(std::string_view value);
    // Kept by view: the bytes must outlive `write`.
    void blob(std::string_view bytes);
    // Writes the file whole (see write_file_atomically).  Throws
    // std::filesystem::filesystem_error.
    void write(const std::filesystem::path &target, uint32_t version,
               const FileIdentity &source) const;

  private:
    std::string _small;
    std::vector<std::string_view> _blobs;
};

class SnapshotReader
{
  public:
    SnapshotReader(SnapshotReader &&other) noexcept;
    SnapshotReader &operator=(SnapshotReader &&) = delete;
    ~SnapshotReader();

    // Nothing when the file is missing, of another format or version, made
    // from another version of the source (any when `source` is nothing), or
    // when its header or small values fail their checks.
    static std::optional<SnapshotReader> open(const std::filesystem::path &path, uint32_t version,
                                              const std::optional<FileIdentity> &source);

    // Nothing past the end of the small values.
    std::optional<uint64_t> number();
    // A view into the reader's small values.
    std::optional<std::string_view> text();
    // The next blob, replacing `into`'s bytes; false when it cannot be read
    // whole or fails its checksum.
    bool blob(PageBuffer &into);
    // Whether every small value and blob was taken.
    bool finished() const;

  private:
    SnapshotReader() = default;

    int _fd = -1;
    std::string _small;
    size_t _at = 0;
    std::vector<SnapshotBlob> _blobs;
    size_t _next_blob = 0;
};

} // namespace orvalis
