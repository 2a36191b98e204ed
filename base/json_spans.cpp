/*
 * Finds where JSON strings, values and list objects begin or end by scanning bytes, without
 * building anything. Methods take and return offsets into one unchanging view, whose text the
 * caller must keep alive. A slice of items cut at such offsets can be passed to as_list, which
 * wraps it as a text ready for a parser.
 */
#include "base/json_spans.h"

#include <cstring>

namespace orvalis {

size_t JsonSpans::skip_string(size_t at) const
{
    for (size_t from = at + 1;;) {
        // In "a\"b" the quote at offset 3 has one backslash before it, an odd count, so it is
        // escaped and the search goes on. The one at 5 has none, and 6 is returned. The count
        // stops at the opening quote.
        const void *found = std::memchr(_text.data() + from, '"', _text.size() - from);
        if (!found)
            return std::string_view::npos;
        size_t quote = static_cast<size_t>(static_cast<const char *>(found) - _text.data());
        size_t backslashes = 0;
        while (quote - backslashes > at + 1 && _text[quote - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote + 1;
        from = quote + 1;
    }
}

size_t JsonSpans::skip_value(size_t at) const
{
    if (at >= _text.size())
        return std::string_view::npos;
    char c = _text[at];
    if (c == '"')
        return skip_string(at);
    if (c != '{' && c != '[') {
        // A scalar may also end with the text, which gives its size rather than npos. If at is
        // already on a delimiter, it comes back unchanged. strchr also matches its terminator, so
        // a zero byte ends a scalar too.
        while (at < _text.size() && !std::strchr(",}] \n\r\t", _text[at]))
            ++at;
        return at;
    }
    // Braces and brackets share one count: {"a":[1]} goes 1, 2, 1, 0 and returns 9. Strings are
    // skipped whole so that brackets inside them do not count. The first character is an opener,
    // so depth cannot drop below zero.
    size_t depth = 0;
    while (at < _text.size()) {
        c = _text[at];
        if (c == '"') {
            at = skip_string(at);
            if (at == std::string_view::npos)
                return at;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return at + 1;
        ++at;
    }
    return std::string_view::npos;
}

size_t JsonSpans::next_object_start(size_t floor, size_t at, size_t end) const
{
    while (at < end) {
        const void *found = std::memchr(_text.data() + at, '{', end - at);
        if (!found)
            return end;
        size_t brace = static_cast<size_t>(static_cast<const char *>(found) - _text.data());
        size_t comma = space_before(brace, floor);
        // The comparisons with floor come first so that the minus one neither wraps nor looks
        // before floor. this-> is needed because the parameter at hides the method.
        if (comma > floor && this->at(comma - 1, ',')) {
            size_t close = space_before(comma - 1, floor);
            if (close > floor && this->at(close - 1, '}'))
                return brace;
        }
        at = brace + 1;
    }
    return end;
}

std::string_view as_list(std::string &buffer, std::string_view items, size_t padding)
{
    buffer.assign(1, '[');
    buffer.append(items);
    buffer.push_back(']');
    size_t length = buffer.size();
    buffer.append(padding, ' ');
    // The view is made after the last append, which may move the buffer. It leaves the padding
    // out, and holds until buffer changes again.
    return std::string_view(buffer).substr(0, length);
}

} // namespace orvalis
