/*
 * Keeps blobs of bytes as plain files in one folder and trims that folder by age. Reading, writing
 * and removing reach a file through the digest of its key, while pruning walks the folder and
 * needs no keys. The folder is the only state, with no index in memory to keep in step. Exceptions
 * and file-system errors end as return values or are dropped.
 */
#include "base/disk_cache.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <vector>

#include <glib.h>

#include "base/atomic_file.h"

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// Digest names hold no dot, so this ending cannot match a finished entry and pruning can tell the
// two apart by name alone.
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

struct KeptFile {
    fs::path path;
    fs::file_time_type modified;
    uint64_t size;
};

} // namespace

bool DiskCache::create() const noexcept
{
    std::error_code error;
    create_private_directories(_folder, error);
    return !error && fs::is_directory(_folder, error);
}

// A key of any length, even one with slashes, becomes 64 characters that are valid in a file name.
// GLib allocates the string, hence the g_free after the copy.
std::string DiskCache::file_name(std::string_view key)
{
    char *hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(key.data()), key.size());
    std::string name(hex);
    g_free(hex);
    return name;
}

std::optional<std::string> DiskCache::read(std::string_view key, uint64_t max_bytes) const noexcept
{
    try {
        fs::path path = path_for(key);
        std::error_code error;
        uint64_t size = fs::file_size(path, error);
        if (error || size == 0 || size > max_bytes)
            return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        // The file may have changed since its size was read: one byte more
        // than the limit tells a grown file from a full one.
        std::string bytes(size_t(max_bytes) + 1, '\0');
        // A file shorter than the buffer sets eof and fail, which is normal here, so only bad()
        // counts as an error and gcount() gives the real length. With max_bytes 100 and a 40-byte
        // file, the 101-byte buffer is cut to 40.
        in.read(bytes.data(), std::streamsize(bytes.size()));
        if (in.bad())
            return std::nullopt;
        bytes.resize(size_t(in.gcount()));
        if (bytes.empty() || bytes.size() > max_bytes)
            return std::nullopt;
        return bytes;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool DiskCache::write(std::string_view key, std::string_view bytes) const noexcept
{
    try {
        fs::path target = path_for(key);
        fs::path temporary = target;
        // The += joins the suffix to the file name itself, where /= would name a child of the
        // target.
        temporary += TEMPORARY_SUFFIX;
        write_file_atomically(target, bytes, temporary);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

void DiskCache::remove(std::string_view key) const noexcept
{
    try {
        std::error_code ignored;
        fs::remove(path_for(key), ignored);
    } catch (const std::exception &) {
    }
}

uint64_t DiskCache::prune(uint64_t max_bytes, uint64_t target_bytes) const noexcept
{
    uint64_t total = 0;
    try {
        std::vector<KeptFile> files;
        std::error_code error;
        const auto stale_before = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE;
        for (fs::directory_iterator it(_folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::directory_entry &entry = *it;
            // Links are not the cache's own files, whatever they point at.
            if (!fs::is_regular_file(entry.symlink_status(error)) || error) {
                error.clear();
                continue;
            }
            fs::file_time_type modified = entry.last_write_time(error);
            if (error)
                return total;
            if (entry.path().filename().string().ends_with(TEMPORARY_SUFFIX)) {
                // A writer of this run is at most seconds old; an older one
                // died before its move and nothing else would remove it.
                if (modified < stale_before)
                    fs::remove(entry.path(), error);
                error.clear();
                continue;
            }
            uint64_t size = entry.file_size(error);
            if (error)
                return total;
            files.push_back({entry.path(), modified, size});
            total += size;
        }
        if (error || total <= max_bytes)
            return total;
        std::sort(files.begin(), files.end(),
                  [](const KeptFile &a, const KeptFile &b) { return a.modified < b.modified; });
        // With max_bytes 100 and target_bytes 80, files of 50, 40 and 30 bytes, oldest first, add
        // up to 120; dropping the first leaves 70 and ends the loop.
        for (const KeptFile &file : files) {
            if (total <= target_bytes)
                break;
            // A false return without an error means the file was already gone, so its size still
            // comes off the total.
            if (!fs::remove(file.path, error) && error)
                return total;
            total -= file.size;
        }
    } catch (const std::exception &) {
    }
    return total;
}

} // namespace orvalis
