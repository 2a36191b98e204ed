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

// The same checksum over bytes that come in pieces: `add` them in order,
// then `finish`.
class Checksum
{
  public:
    explicit Checksum(uint64_t seed = 0);
    void add(std::string_view bytes);
    uint64_t finish() const;

  private:
    uint64_t _lanes[4];
    char _pending[32];
    size_t _pending_size = 0;
    uint64_t _total = 0;
};

// Bytes of a blob read back for reading only: on Linux, the file's own pages
// mapped where they lie, which enter memory only where they are read and
// which the system may drop and read again at will; elsewhere a copy.
class SnapshotBytes
{
  public:
    SnapshotBytes() = default;
    SnapshotBytes(SnapshotBytes &&other) noexcept { swap(other); }
    SnapshotBytes &operator=(SnapshotBytes &&other) noexcept
    {
        SnapshotBytes(std::move(other)).swap(*this);
        return *this;
    }
    SnapshotBytes(const SnapshotBytes &) = delete;
    SnapshotBytes &operator=(const SnapshotBytes &) = delete;
    ~SnapshotBytes();

    std::string_view view() const { return _view; }
    size_t size() const { return _view.size(); }
    bool empty() const { return _view.empty(); }
    // Maps every page of the bytes into the process now, so that a reader
    // who is about to walk them all does not stop at each page.  Blocks for
    // as long as that takes: call it off the main thread.
    void bring_in() const;

  private:
    friend class SnapshotReader;
    void swap(SnapshotBytes &other) noexcept
    {
        std::swap(_map, other._map);
        std::swap(_map_length, other._map_length);
        _copy.swap(other._copy);
        std::swap(_view, other._view);
    }

    void *_map = nullptr;
    size_t _map_length = 0;
    PageBuffer _copy;
    std::string_view _view;
};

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
    // The same for bytes that are read rarely: the checksum is taken through
    // a small buffer, so the blob's pages stay out of the process until a
    // reader touches them.  The bytes may outlive the reader.
    bool blob(SnapshotBytes &into);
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
