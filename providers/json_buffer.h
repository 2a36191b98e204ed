#pragma once

#include <cstddef>
#include <string_view>

#include <simdjson.h>

namespace orvalis {

// A growing byte buffer that keeps simdjson's padding after its contents, so
// an answer streamed into it is parsed where it lies instead of being copied
// into a padded string first.
class JsonBuffer
{
  public:
    JsonBuffer() = default;
    ~JsonBuffer();
    JsonBuffer(JsonBuffer &&other) noexcept;
    JsonBuffer &operator=(JsonBuffer &&other) noexcept;
    JsonBuffer(const JsonBuffer &) = delete;
    JsonBuffer &operator=(const JsonBuffer &) = delete;

    static JsonBuffer copy_of(std::string_view text);

    // Throws std::bad_alloc.
    void append(std::string_view bytes);
    void clear();
    size_t size() const { return _size; }
    std::string_view view() const { return {_data, _size}; }
    // The contents without a leading UTF-8 byte-order mark, padding included.
    simdjson::padded_string_view json() const;

  private:
    void _grow(size_t needed);

    char *_data = nullptr;
    size_t _size = 0;
    size_t _capacity = 0; // padding excluded
};

} // namespace orvalis
