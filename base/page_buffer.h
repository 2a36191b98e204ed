#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <type_traits>

namespace orvalis {

// A growable run of bytes taken straight from the system rather than from
// malloc.  A catalogue's tens of megabytes are written once on a user's first
// import, and on these machines touching a fresh page costs more than the
// parsing that fills it: large buffers ask for transparent huge pages, which
// turn hundreds of small page faults into one.  Growing remaps the pages
// instead of copying them, so a buffer that outgrows its guess is never held
// twice; freeing returns the pages to the system at once.
class PageBuffer
{
  public:
    PageBuffer() = default;
    explicit PageBuffer(size_t capacity) { reserve(capacity); }
    PageBuffer(PageBuffer &&other) noexcept { swap(other); }
    PageBuffer &operator=(PageBuffer &&other) noexcept
    {
        PageBuffer(std::move(other)).swap(*this);
        return *this;
    }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    ~PageBuffer();

    void swap(PageBuffer &other) noexcept
    {
        std::swap(_data, other._data);
        std::swap(_size, other._size);
        std::swap(_capacity, other._capacity);
    }

    char *data() { return _data; }
    const char *data() const { return _data; }
    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    std::string_view view() const { return {_data, _size}; }

    // Address space only: pages are made when first written.  Throws
    // std::bad_alloc.
    void reserve(size_t capacity);
    // Room for `count` more bytes at the end; returns where they start.
    char *extend(size_t count)
    {
        if (_capacity - _size < count)
            _grow(count);
        char *at = _data + _size;
        _size += count;
        return at;
    }
    void append(std::string_view bytes)
    {
        if (!bytes.empty())
            std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }
    void push_back(char byte) { *extend(1) = byte; }
    void resize(size_t size)
    {
        if (size > _size)
            extend(size - _size);
        _size = size;
    }
    // Gives back the address space past the end, keeping `spare` bytes.
    void trim(size_t spare = 0);
    // The bytes in [begin, end) will not be read again: the whole pages among
    // them go back to the system now (they read as zeros afterwards).  Safe
    // from several threads on disjoint stretches.
    void release(size_t begin, size_t end);

  private:
    void _grow(size_t count);

    char *_data = nullptr;
    size_t _size = 0;
    size_t _capacity = 0;
};

// One read of at most `size` bytes (and at most 1 GiB) from `fd` into
// `into`, again when a signal interrupted it: how many bytes it read, 0 at
// the end of the file, or -1 with errno set.
std::ptrdiff_t read_some(int fd, char *into, size_t size);

// The whole file, followed by `padding` zero bytes that do not count in its
// size (simdjson reads a little past the end).  Throws std::system_error.
PageBuffer read_file_pages(const std::filesystem::path &path, size_t padding = 0);
// The same from an open descriptor, read from where it stands to its end;
// the caller closes it.
PageBuffer read_fd_pages(int fd, size_t padding = 0);

// A PageBuffer of plain records.
template <typename T>
class PageArray
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  public:
    PageArray() = default;
    void reserve(size_t count) { _bytes.reserve(count * sizeof(T)); }
    size_t size() const { return _bytes.size() / sizeof(T); }
    bool empty() const { return _bytes.empty(); }
    T *data() { return reinterpret_cast<T *>(_bytes.data()); }
    const T *data() const { return reinterpret_cast<const T *>(_bytes.data()); }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }
    T *begin() { return data(); }
    T *end() { return data() + size(); }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size(); }
    T &push_back(const T &value) { return *new (_bytes.extend(sizeof(T))) T(value); }
    void truncate(size_t count) { _bytes.resize(std::min(count, size()) * sizeof(T)); }
    void trim() { _bytes.trim(); }
    // The records' bytes as they lie, for a file that keeps them as they are.
    PageBuffer &bytes() { return _bytes; }
    const PageBuffer &bytes() const { return _bytes; }

  private:
    PageBuffer _bytes;
};

} // namespace orvalis
