#include "providers/json_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvalis {

namespace {

constexpr size_t FIRST_CAPACITY = 64 * 1024;

void unmap(char *data, size_t capacity)
{
#if defined(__linux__)
    if (data)
        munmap(data, capacity + simdjson::SIMDJSON_PADDING);
#else
    (void)capacity;
    std::free(data);
#endif
}

// Pages of their own, grown by remapping: a large answer is never copied
// while it grows, and pages not yet written take no memory.
char *grow_block(char *data, size_t old_capacity, size_t capacity)
{
    size_t old_size = old_capacity + simdjson::SIMDJSON_PADDING;
    size_t size = capacity + simdjson::SIMDJSON_PADDING;
#if defined(__linux__)
    void *grown =
        data ? mremap(data, old_size, size, MREMAP_MAYMOVE)
             : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED)
        throw std::bad_alloc();
#else
    (void)old_size;
    void *grown = std::realloc(data, size);
    if (!grown)
        throw std::bad_alloc();
#endif
    return static_cast<char *>(grown);
}

} // namespace

JsonBuffer::~JsonBuffer()
{
    unmap(_data, _capacity);
}

JsonBuffer::JsonBuffer(JsonBuffer &&other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
      _capacity(std::exchange(other._capacity, 0))
{}

JsonBuffer &JsonBuffer::operator=(JsonBuffer &&other) noexcept
{
    if (this != &other) {
        unmap(_data, _capacity);
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
        _capacity = std::exchange(other._capacity, 0);
    }
    return *this;
}

JsonBuffer JsonBuffer::copy_of(std::string_view text)
{
    JsonBuffer buffer;
    buffer._grow(text.size());
    buffer.append(text);
    return buffer;
}

void JsonBuffer::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (_size + bytes.size() > _capacity)
        _grow(_size + bytes.size());
    std::memcpy(_data + _size, bytes.data(), bytes.size());
    _size += bytes.size();
    // simdjson reads past the end in blocks; the padding must hold no stale
    // structural characters only for its own checks, so zero it once here.
    std::memset(_data + _size, 0, simdjson::SIMDJSON_PADDING);
}

void JsonBuffer::clear()
{
    unmap(std::exchange(_data, nullptr), _capacity);
    _size = 0;
    _capacity = 0;
}

simdjson::padded_string_view JsonBuffer::json() const
{
    static const char empty[simdjson::SIMDJSON_PADDING] = {};
    if (!_data)
        return simdjson::padded_string_view(empty, 0, simdjson::SIMDJSON_PADDING);
    size_t skip = _size >= 3 && std::memcmp(_data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    return simdjson::padded_string_view(_data + skip, _size - skip,
                                        _capacity + simdjson::SIMDJSON_PADDING - skip);
}

void JsonBuffer::_grow(size_t needed)
{
    size_t capacity = _capacity ? _capacity : FIRST_CAPACITY;
    while (capacity < needed)
        capacity *= 2;
    _data = grow_block(_data, _capacity, capacity);
    _capacity = capacity;
}

} // namespace orvalis
