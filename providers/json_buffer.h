#pragma once

#include <cstddef>
#include <string_view>

#include <simdjson.h>

#include "base/page_buffer.h"

namespace orvalis {

// A growing byte buffer that keeps simdjson's padding after its contents, so
// an answer streamed into it is parsed where it lies instead of being copied
// into a padded string first.  Its pages are a PageBuffer's: an answer of
// tens of megabytes costs a few huge-page faults and is never copied while
// it grows.
class JsonBuffer
{
  public:
    static JsonBuffer copy_of(std::string_view text);

    // Throws std::bad_alloc.
    void append(std::string_view bytes);
    void clear()
    {
        _bytes = PageBuffer();
        _mark = 0;
    }
    size_t size() const { return _bytes.size(); }
    std::string_view view() const { return _bytes.view(); }
    // The contents without a leading UTF-8 byte-order mark, padding included.
    simdjson::padded_string_view json() const;
    // The bytes [begin, end) of json() will not be read again: their whole
    // pages go back to the system (they read as zeros afterwards).
    void release(size_t begin, size_t end);

  private:
    PageBuffer _bytes;
    // The length of a leading byte-order mark, kept apart since the
    // released pages no longer hold it.
    size_t _mark = 0; // always followed by SIMDJSON_PADDING bytes of room
};

} // namespace orvalis
