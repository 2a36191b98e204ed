/*
 * Writes and reads a cache file made of a header, a table of blob sizes and sums, the small
 * values, then the blobs. SnapshotWriter gathers small values in a string and blobs as views until
 * write puts them out together. SnapshotReader::open checks everything but the blobs' contents and
 * leaves the descriptor at the first blob; number and text then read from memory, while each blob
 * call moves the descriptor on. Numbers lie in the machine's own byte order, which the header
 * records so that a differing machine refuses the file.
 */
#include "base/snapshot_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/atomic_file.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// A fuzzer cannot mend checksums nor match a source's identity: its builds
// pass over them to test what lies behind.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
constexpr bool CHECKED = false;
#else
constexpr bool CHECKED = true;
#endif

constexpr char MAGIC[8] = {'O', 'R', 'V', 'S', 'N', 'A', 'P', '\n'};
// Stored in native order: a machine of the opposite order reads 0x04030201, and open refuses the
// file.
constexpr uint32_t BYTE_ORDER_MARK = 0x01020304;

// Goes to the file as raw memory, so changing a field or its place changes the format. The fields
// leave no gaps: 24 bytes up to source, 40 for source, 32 for the rest.
struct Header {
    char magic[8];
    uint32_t byte_order;
    uint32_t version;
    uint32_t pointer_size;
    uint32_t reserved;
    FileIdentity source;
    uint64_t small_size;
    uint64_t small_sum;
    uint64_t blob_count;
    // Of every field above and of the blob table that follows the header.
    uint64_t header_sum;
};
static_assert(sizeof(Header) == 96);
static_assert(std::is_trivially_copyable_v<Header>);

// The header's bytes before the sum field are hashed first and the result seeds the hash of the
// table, so one number covers both.
uint64_t header_sum(const Header &header, std::string_view table)
{
    return checksum(
        table, checksum({reinterpret_cast<const char *>(&header), offsetof(Header, header_sum)}));
}

// The three multipliers are odd, so multiplying by them modulo 2^64 keeps distinct values
// distinct.
constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;

// r must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

uint64_t round(uint64_t lane, uint64_t word)
{
    return rotl(lane + word * P2, 31) * P1;
}

uint64_t load(const char *at)
{
    uint64_t word;
    // Copied rather than read through a cast pointer, since the address may have any alignment.
    std::memcpy(&word, at, sizeof word);
    return word;
}

// A read may return less than asked, hence the loop. The file ending before size bytes counts as
// failure; a size of 0 succeeds without reading.
bool read_fully(int fd, char *into, size_t size)
{
    while (size > 0) {
        std::ptrdiff_t got = read_some(fd, into, size);
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

std::optional<FileIdentity> file_identity(const fs::path &path)
{
#if defined(_WIN32)
    struct _stat64 info;
    if (_wstat64(path.c_str(), &info) != 0 || !(info.st_mode & _S_IFREG))
        return std::nullopt;
#else
    struct stat info;
    // stat follows symbolic links, so the identity is that of the file a link points to.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
#endif
    FileIdentity identity;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
#if defined(__linux__)
    identity.mtime_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.ctime_ns = int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
#else
    // Only whole seconds are taken here, scaled so that the fields keep their unit.
    identity.mtime_ns = int64_t(info.st_mtime) * 1000000000;
    identity.ctime_ns = int64_t(info.st_ctime) * 1000000000;
#endif
    return identity;
}

Checksum::Checksum(uint64_t seed) : _lanes{seed + P1 + P2, seed + P2, seed, seed - P1} {}

void Checksum::add(std::string_view bytes)
{
    // Four independent lanes keep the multiplier busy: tens of megabytes
    // are checked at the speed memory is read.
    auto block = [this](const char *at) {
        for (int i = 0; i < 4; ++i)
            _lanes[i] = round(_lanes[i], load(at + 8 * i));
    };
    _total += bytes.size();
    const char *at = bytes.data();
    const char *end = at + bytes.size();
    // Bytes left over from the last call go first, so the sum does not depend on how the input was
    // cut. With 20 pending, adding 50 completes a block with 12, hashes another 32 directly and
    // keeps 6.
    if (_pending_size > 0) {
        size_t take = std::min(sizeof _pending - _pending_size, bytes.size());
        std::memcpy(_pending + _pending_size, at, take);
        _pending_size += take;
        at += take;
        if (_pending_size < sizeof _pending)
            return;
        block(_pending);
        _pending_size = 0;
    }
    for (; end - at >= 32; at += 32)
        block(at);
    _pending_size = static_cast<size_t>(end - at);
    if (_pending_size > 0)
        std::memcpy(_pending, at, _pending_size);
}

// Changes no member, so more bytes may be added afterwards and the sum taken again.
uint64_t Checksum::finish() const
{
    uint64_t sum =
        rotl(_lanes[0], 1) + rotl(_lanes[1], 7) + rotl(_lanes[2], 12) + rotl(_lanes[3], 18);
    sum += _total;
    const char *at = _pending;
    const char *end = _pending + _pending_size;
    // The 0 to 31 pending bytes go in as whole words, then singly: 13 bytes make one word and five
    // single bytes.
    for (; end - at >= 8; at += 8)
        sum = rotl(sum ^ round(0, load(at)), 27) * P1 + P3;
    for (; at < end; ++at)
        sum = rotl(sum ^ (static_cast<unsigned char>(*at) * P3), 11) * P1;
    // Multiplication carries bits only upwards; the shifts bring the high ones back down.
    sum ^= sum >> 33;
    sum *= P2;
    sum ^= sum >> 29;
    sum *= P3;
    return sum ^ (sum >> 32);
}

uint64_t checksum(std::string_view bytes, uint64_t seed)
{
    Checksum sum(seed);
    sum.add(bytes);
    return sum.finish();
}

void SnapshotBytes::bring_in() const
{
#if defined(__linux__)
    if (!_map)
        return;
#if defined(MADV_POPULATE_READ)
    if (madvise(_map, _map_length, MADV_POPULATE_READ) == 0)
        return;
#endif
    // Kernels before 5.14: one read per page does the same.
    static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // volatile keeps the compiler from dropping reads whose values go unused.
    const volatile char *bytes = static_cast<const char *>(_map);
    for (size_t at = 0; at < _map_length; at += page)
        (void)bytes[at];
#endif
}

SnapshotBytes::~SnapshotBytes()
{
#if defined(__linux__)
    if (_map)
        munmap(_map, _map_length);
#endif
}

void SnapshotWriter::number(uint64_t value)
{
    _small.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// The length goes first, so the text may hold any byte, zero included: "abc" takes 8 + 3 bytes.
void SnapshotWriter::text(std::string_view value)
{
    number(value.size());
    _small.append(value);
}

void SnapshotWriter::blob(std::string_view bytes)
{
    _blobs.push_back(bytes);
}

void SnapshotWriter::write(const fs::path &target, uint32_t version,
                           const FileIdentity &source) const
{
    // Zeroed so that reserved, which header_sum covers too, has a definite value.
    Header header{};
    std::memcpy(header.magic, MAGIC, sizeof MAGIC);
    header.byte_order = BYTE_ORDER_MARK;
    header.version = version;
    header.pointer_size = sizeof(void *);
    header.source = source;
    header.small_size = _small.size();
    header.small_sum = checksum(_small);
    header.blob_count = _blobs.size();
    std::vector<SnapshotBlob> table;
    // Each blob is walked here for its sum and again below for its bytes, so it must not change in
    // between.
    for (std::string_view blob : _blobs)
        table.push_back({blob.size(), checksum(blob)});
    std::string_view table_bytes(reinterpret_cast<const char *>(table.data()),
                                 table.size() * sizeof(SnapshotBlob));
    // Comes last because it covers the fields set above.
    header.header_sum = header_sum(header, table_bytes);
    write_file_atomically(target, [&](const TextWriter &out) {
        out({reinterpret_cast<const char *>(&header), sizeof header});
        out(table_bytes);
        out(_small);
        for (std::string_view blob : _blobs)
            out(blob);
    });
}

// Leaves -1 behind, so that the moved-from reader does not close the descriptor. open's result
// passes through here on its way into the optional.
SnapshotReader::SnapshotReader(SnapshotReader &&other) noexcept
    : _fd(std::exchange(other._fd, -1)), _small(std::move(other._small)), _at(other._at),
      _blobs(std::move(other._blobs)), _next_blob(other._next_blob)
{}

SnapshotReader::~SnapshotReader()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::optional<SnapshotReader> SnapshotReader::open(const fs::path &path, uint32_t version,
                                                   const std::optional<FileIdentity> &source)
{
    // Owns the descriptor from here on: its destructor closes it on the early returns below.
    SnapshotReader reader;
#if defined(_WIN32)
    reader._fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    reader._fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    struct stat info;
    if (reader._fd < 0 || fstat(reader._fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Bytes of the file not yet accounted for. Each size is compared with it before being
    // subtracted, so it cannot wrap below zero.
    auto left = static_cast<uint64_t>(info.st_size);
    Header header;
    if (left < sizeof header ||
        !read_fully(reader._fd, reinterpret_cast<char *>(&header), sizeof header))
        return std::nullopt;
    left -= sizeof header;
    if (std::memcmp(header.magic, MAGIC, sizeof MAGIC) != 0 ||
        header.byte_order != BYTE_ORDER_MARK || header.version != version ||
        header.pointer_size != sizeof(void *) || (CHECKED && source && header.source != *source))
        return std::nullopt;
    // Every size is checked against what the file holds before anything is
    // made of that size.
    if (header.blob_count > left / sizeof(SnapshotBlob))
        return std::nullopt;
    // The count was bounded by a division, which cannot overflow as count times record size could.
    reader._blobs.resize(header.blob_count);
    std::string_view table(reinterpret_cast<const char *>(reader._blobs.data()),
                           reader._blobs.size() * sizeof(SnapshotBlob));
    if (!read_fully(reader._fd, reinterpret_cast<char *>(reader._blobs.data()), table.size()) ||
        (CHECKED && header_sum(header, table) != header.header_sum))
        return std::nullopt;
    left -= table.size();
    if (header.small_size > left)
        return std::nullopt;
    left -= header.small_size;
    for (const SnapshotBlob &blob : reader._blobs) {
        if (blob.size > left)
            return std::nullopt;
        left -= blob.size;
    }
    // The parts must add up to the file's exact length; bytes left over are refused like missing
    // ones.
    if (left != 0)
        return std::nullopt;
    reader._small.resize(header.small_size);
    if (!read_fully(reader._fd, reader._small.data(), reader._small.size()))
        return std::nullopt;
    if (CHECKED && checksum(reader._small) != header.small_sum)
        return std::nullopt;
    return reader;
}

std::optional<uint64_t> SnapshotReader::number()
{
    uint64_t value;
    // _at never passes the end of _small, so this subtraction cannot wrap.
    if (_small.size() - _at < sizeof value)
        return std::nullopt;
    std::memcpy(&value, _small.data() + _at, sizeof value);
    _at += sizeof value;
    return value;
}

std::optional<std::string_view> SnapshotReader::text()
{
    std::optional<uint64_t> size = number();
    // Compared with what remains, because _at + *size could wrap for a huge damaged length. On
    // failure the position may already be past the length.
    if (!size || *size > _small.size() - _at)
        return std::nullopt;
    // Points into _small: it ends with the reader, and moving the reader may invalidate it too.
    std::string_view value(_small.data() + _at, *size);
    _at += *size;
    return value;
}

bool SnapshotReader::blob(PageBuffer &into)
{
    if (_next_blob >= _blobs.size())
        return false;
    // Counted as taken before it is read. After a failed read the descriptor may stand inside this
    // blob, so the next one would start at the wrong place.
    const SnapshotBlob &blob = _blobs[_next_blob++];
    into = PageBuffer();
    if (blob.size == 0)
        return true;
    into.reserve(blob.size);
    into.resize(blob.size);
    // The reservation ends on a huge-page boundary, and a huge page at the
    // end would be made whole by the read: ending the buffer at its last
    // small page keeps up to 2 MiB per blob out of memory.
    into.trim();
    if (!read_fully(_fd, into.data(), blob.size))
        return false;
    return !CHECKED || checksum(into.view()) == blob.sum;
}

bool SnapshotReader::blob(SnapshotBytes &into)
{
#if defined(__linux__)
    if (_next_blob >= _blobs.size())
        return false;
    const SnapshotBlob &blob = _blobs[_next_blob++];
    into = SnapshotBytes();
    if (blob.size == 0)
        return true;
    // Noted before the checksum pass moves the descriptor. That pass ends just behind the blob,
    // where the next one begins.
    off_t at = lseek(_fd, 0, SEEK_CUR);
    if (at < 0)
        return false;
    std::vector<char> chunk(size_t(256) << 10);
    Checksum sum;
    for (uint64_t left = blob.size; left > 0;) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!read_fully(_fd, chunk.data(), take))
            return false;
        sum.add({chunk.data(), take});
        left -= take;
    }
    if (CHECKED && sum.finish() != blob.sum)
        return false;
    static const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    // mmap takes only offsets that are multiples of the page size. With 4 KiB pages, a blob at
    // 10000 is mapped from 8192 and its view starts 1808 bytes in.
    off_t start = at / page * page;
    size_t lead = static_cast<size_t>(at - start);
    void *map = mmap(nullptr, lead + blob.size, PROT_READ, MAP_PRIVATE, _fd, start);
    if (map == MAP_FAILED)
        return false;
    into._map = map;
    // Includes the lead, since munmap needs the length counted from the mapping's start. The
    // mapping outlasts the closing of the descriptor.
    into._map_length = lead + blob.size;
    into._view = {static_cast<const char *>(map) + lead, static_cast<size_t>(blob.size)};
    return true;
#else
    if (!blob(into._copy))
        return false;
    // Moving a PageBuffer hands over its pointer, so this view still fits after into is moved.
    into._view = into._copy.view();
    return true;
#endif
}

// False also when the caller took fewer values than the file holds, as when reader and writer
// disagree on the layout.
bool SnapshotReader::finished() const
{
    return _at == _small.size() && _next_blob == _blobs.size();
}

} // namespace orvalis
