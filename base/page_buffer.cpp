/*
 * Grows byte buffers and reads files into them. On Linux the memory is mapped pages, enlarged by
 * remapping and handed back in part by trim and release; elsewhere it comes from realloc and those
 * two do nothing. Appending goes through _grow to reserve, the one place that raises the capacity.
 */
#include "base/page_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/platform.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvalis {

namespace {

#if defined(__linux__)
constexpr size_t HUGE_PAGE = size_t(2) << 20;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t bytes, size_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

// Huge pages only fill aligned two-megabyte stretches, so a large buffer
// starts on such a boundary; the address space around it is given back.
char *map_pages(size_t capacity)
{
    bool huge = capacity >= HUGE_PAGE;
    // One unit more than needed leaves room for an aligned start: if the mapping begins 0.5 MiB
    // past a boundary, 1.5 MiB are cut off in front and 0.5 MiB behind.
    size_t extra = huge ? HUGE_PAGE : 0;
    void *raw = mmap(nullptr, capacity + extra, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    char *start = static_cast<char *>(raw);
    if (huge) {
        auto address = reinterpret_cast<uintptr_t>(raw);
        char *aligned = reinterpret_cast<char *>(round_up(address, HUGE_PAGE));
        if (aligned > start)
            munmap(start, static_cast<size_t>(aligned - start));
        char *end = aligned + capacity;
        size_t tail = static_cast<size_t>(start + capacity + extra - end);
        if (tail)
            munmap(end, tail);
        start = aligned;
        // Only a hint: when it is refused, the buffer works on small pages.
        madvise(start, capacity, MADV_HUGEPAGE);
    }
    return start;
}
#endif

} // namespace

PageBuffer::~PageBuffer()
{
    if (!_data)
        return;
#if defined(__linux__)
    munmap(_data, _capacity);
#else
    std::free(_data);
#endif
}

void PageBuffer::reserve(size_t capacity)
{
    if (capacity <= _capacity)
        return;
#if defined(__linux__)
    // The rounded length is kept as _capacity, because mremap and munmap need the mapping's real
    // extent. 3 MiB becomes 4 MiB; 5000 bytes become 8192 with 4 KiB pages.
    capacity = round_up(capacity, capacity >= HUGE_PAGE ? HUGE_PAGE : page_size());
    if (!_data) {
        _data = map_pages(capacity);
    } else {
        void *moved = mremap(_data, _capacity, capacity, MREMAP_MAYMOVE);
        // The old mapping and both members are still as they were, so the buffer keeps its bytes.
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        _data = static_cast<char *>(moved);
        if (capacity >= HUGE_PAGE)
            madvise(_data, capacity, MADV_HUGEPAGE);
    }
#else
    void *moved = std::realloc(_data, capacity);
    if (!moved)
        throw std::bad_alloc();
    _data = static_cast<char *>(moved);
#endif
    _capacity = capacity;
}

void PageBuffer::_grow(size_t count)
{
    if (count > SIZE_MAX / 2 - _size)
        throw std::bad_alloc();
    // Growing by half at least keeps single-byte appends cheap: a full 4096-byte buffer asks for
    // 6144.
    reserve(std::max({_size + count, _capacity + _capacity / 2, size_t(4096)}));
}

void PageBuffer::trim(size_t spare)
{
#if defined(__linux__)
    if (!_data)
        return;
    // The minimum of 1 leaves an empty buffer one page, so _data still points at a mapping.
    size_t keep = round_up(std::max<size_t>(_size + spare, 1), page_size());
    if (keep >= _capacity)
        return;
    munmap(_data + keep, _capacity - keep);
    _capacity = keep;
#else
    (void)spare;
#endif
}

void PageBuffer::release(size_t begin, size_t end)
{
#if defined(__linux__)
    // The start rounds up and the end down, sparing pages shared with neighbours: with 4 KiB
    // pages, [100, 9000) gives back only [4096, 8192).
    size_t first = round_up(begin, page_size());
    size_t last = std::min(end, _capacity) / page_size() * page_size();
    if (_data && last > first)
        madvise(_data + first, last - first, MADV_DONTNEED);
#else
    (void)begin;
    (void)end;
#endif
}

std::ptrdiff_t read_some(int fd, char *into, size_t size)
{
    for (;;) {
        auto got = read(fd, into, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

PageBuffer read_file_pages(const std::filesystem::path &path, size_t padding)
{
#if defined(_WIN32)
    int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0)
        throw std::system_error(errno, std::generic_category());
    PageBuffer bytes;
    try {
        bytes = read_fd_pages(fd, padding);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return bytes;
}

PageBuffer read_fd_pages(int fd, size_t padding)
{
    PageBuffer bytes;
    struct stat info;
    // The reported size is a first guess; the loop goes on until read returns 0, so a file that
    // has grown is still taken to its end.
    if (fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<size_t>(info.st_size) + padding + 1);
    for (;;) {
        // Keeps 64 KiB free besides the padding. Without free room the read would ask for 0 bytes,
        // and its answer would pass for the end of the file.
        if (bytes.capacity() - bytes.size() < padding + 65536)
            bytes.reserve(bytes.capacity() + bytes.capacity() / 2 + padding + 65536);
        auto got =
            read_some(fd, bytes.data() + bytes.size(), bytes.capacity() - bytes.size() - padding);
        if (got < 0)
            throw std::system_error(errno, std::generic_category());
        if (got == 0)
            break;
        bytes.resize(bytes.size() + static_cast<size_t>(got));
    }
    // Fresh pages are zero, but a buffer that grew may have been written past its end.
    std::memset(bytes.data() + bytes.size(), 0, padding);
    return bytes;
}

} // namespace orvalis
