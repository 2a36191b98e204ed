/*
 * Collects an answer piece by piece and hands simdjson a view of it without copying. Each
 * non-empty append leaves zeroed padding after the contents, so the view can be parsed between
 * appends. Positions given to release count from the start of that view, after any byte-order
 * mark.
 */
#include "providers/json_buffer.h"

#include <algorithm>
#include <cstring>

namespace orvalis {

namespace {

constexpr size_t FIRST_CAPACITY = 64 * 1024;

} // namespace

JsonBuffer JsonBuffer::copy_of(std::string_view text)
{
    JsonBuffer buffer;
    buffer._bytes.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    buffer.append(text);
    return buffer;
}

void JsonBuffer::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    size_t needed = _bytes.size() + bytes.size() + simdjson::SIMDJSON_PADDING;
    if (needed > _bytes.capacity())
        _bytes.reserve(std::max({needed, 2 * _bytes.capacity(), FIRST_CAPACITY}));
    // The mark may arrive split, say EF BB and then BF, so it is tested again until three bytes
    // are in.
    bool first = _bytes.size() < 3;
    _bytes.append(bytes);
    if (first)
        _mark = _bytes.size() >= 3 && std::memcmp(_bytes.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    // simdjson reads past the end in blocks; the padding must hold no stale
    // structural characters only for its own checks, so zero it once here.
    std::memset(_bytes.data() + _bytes.size(), 0, simdjson::SIMDJSON_PADDING);
}

simdjson::padded_string_view JsonBuffer::json() const
{
    static const char empty[simdjson::SIMDJSON_PADDING] = {};
    if (_bytes.empty())
        return simdjson::padded_string_view(empty, 0, simdjson::SIMDJSON_PADDING);
    size_t skip = _mark;
    return simdjson::padded_string_view(_bytes.data() + skip, _bytes.size() - skip,
                                        _bytes.capacity() - skip);
}

void JsonBuffer::release(size_t begin, size_t end)
{
    // With a mark, release(0, 100) covers at most bytes 3 up to 103 of the buffer.
    _bytes.release(begin + _mark, std::min(end + _mark, _bytes.size()));
}

} // namespace orvalis
