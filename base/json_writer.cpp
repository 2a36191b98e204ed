#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <glib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <simdjson.h>

#include "base/gobject_ptr.h"

namespace orvalis {

namespace {

constexpr char HEX[] = "0123456789abcdef";

enum ByteClass : unsigned char { kPlain, kEscape, kNonAscii };

// Which bytes cannot stand for themselves inside a JSON string, and which
// start a multi-byte character that must be checked.
struct ByteClasses {
    std::array<ByteClass, 256> of{};
    constexpr ByteClasses()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = c < 0x20 || c == '"' || c == '\\' ? kEscape : c >= 0x80 ? kNonAscii : kPlain;
    }
};
constexpr ByteClasses BYTE_CLASS;

// Where the first byte from `at` on that must be escaped lies (or, with
// `non_ascii`, any byte outside ASCII); the text's size when none.  Sixteen
// bytes at a time: a catalogue writes tens of megabytes of texts.
size_t next_unplain(std::string_view text, size_t at, bool non_ascii)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (; at + 16 <= text.size(); at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + at));
        // Unsigned: the bytes no greater than 0x1F; signed: those below 0x20
        // and those from 0x80 on.
        __m128i low = non_ascii ? _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))
                                : _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes);
        __m128i found = _mm_or_si128(
            low, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(found)))
            return at + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; at < text.size(); ++at) {
        ByteClass of = BYTE_CLASS.of[static_cast<unsigned char>(text[at])];
        if (of == kEscape || (non_ascii && of == kNonAscii))
            return at;
    }
    return text.size();
}

} // namespace

JsonWriter &JsonWriter::begin_object()
{
    _before_value();
    _out.push_back('{');
    _need_comma = false;
    return *this;
}

JsonWriter &JsonWriter::end_object()
{
    _out.push_back('}');
    _need_comma = true;
    _maybe_drain();
    return *this;
}

JsonWriter &JsonWriter::begin_array()
{
    _before_value();
    _out.push_back('[');
    _need_comma = false;
    return *this;
}

JsonWriter &JsonWriter::end_array()
{
    _out.push_back(']');
    _need_comma = true;
    _maybe_drain();
    return *this;
}

JsonWriter &JsonWriter::values(std::string_view written)
{
    if (written.empty())
        return *this;
    _before_value();
    // A large piece goes to the sink as it is, not through the buffer.
    if (_sink && written.size() >= _piece / 4) {
        flush();
        _sink(written);
        return *this;
    }
    _out.append(written);
    _maybe_drain();
    return *this;
}

void JsonWriter::drain_to(std::function<void(std::string_view)> sink, size_t piece)
{
    _sink = std::move(sink);
    _piece = piece;
    _out.reserve(piece + piece / 4);
}

void JsonWriter::flush()
{
    if (_sink && !_out.empty()) {
        _sink(_out);
        _out.clear();
    }
}

JsonWriter &JsonWriter::key(std::string_view name)
{
    _before_value();
    _append_escaped(name);
    _after_key();
    return *this;
}

JsonWriter &JsonWriter::string(std::string_view text)
{
    _before_value();
    _append_escaped(text);
    return *this;
}

JsonWriter &JsonWriter::plain_field(std::string_view name, std::string_view text)
{
    if (next_unplain(text, 0, true) != text.size())
        return plain_key(name).string(text);
    const bool spaced = _style != Style::kCompact;
    const size_t comma = _need_comma ? 1 + spaced : 0;
    const size_t at = _out.size();
    _out.resize(at + comma + name.size() + 3 + spaced + text.size() + 2);
    char *p = _out.data() + at;
    std::memcpy(p, ", ", comma);
    p += comma;
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, "\": ", 2 + spaced);
    p += 2 + spaced;
    *p++ = '"';
    if (!text.empty())
        std::memcpy(p, text.data(), text.size());
    p[text.size()] = '"';
    _need_comma = true;
    return *this;
}

JsonWriter &JsonWriter::number(int64_t value)
{
    _before_value();
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    _out.append(buffer, result.ptr);
    return *this;
}

JsonWriter &JsonWriter::number(double value)
{
    if (!std::isfinite(value))
        return null();
    _before_value();
    // Shortest round-trip digits, laid out as the usual repr of a double
    // does: plain notation for exponents -4..15 ("1700000000.0" rather than
    // "1.7e+09"), scientific outside.
    char buffer[400];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr - buffer);
    int exponent = 0;
    size_t e = text.find('e');
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);
    if (exponent >= -4 && exponent < 16) {
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        text = std::string_view(buffer, result.ptr - buffer);
    }
    _out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos)
        _out.append(".0");
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value)
{
    _before_value();
    _out.append(value ? "true" : "false");
    return *this;
}

JsonWriter &JsonWriter::null()
{
    _before_value();
    _out.append("null");
    return *this;
}

std::string JsonWriter::take()
{
    _need_comma = false;
    return std::exchange(_out, {});
}

void JsonWriter::_append_escaped(std::string_view text)
{
    // Most texts are plain ASCII: one scan, one append.
    size_t first = next_unplain(text, 0, true);
    _out.push_back('"');
    if (first == text.size()) {
        _out.append(text);
        _out.push_back('"');
        return;
    }

    // A reader rejects the whole file for one bad byte, so text that is not
    // UTF-8 is repaired here rather than written as it is.
    std::unique_ptr<char, GFreeDeleter> repaired;
    if (!simdjson::validate_utf8(text.data() + first, text.size() - first)) {
        repaired.reset(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        text = repaired.get();
    }
    size_t start = 0;
    for (size_t i = next_unplain(text, first, false); i < text.size();
         i = next_unplain(text, i + 1, false)) {
        auto c = static_cast<unsigned char>(text[i]);
        _out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
        case '"':
            _out.append("\\\"");
            break;
        case '\\':
            _out.append("\\\\");
            break;
        case '\n':
            _out.append("\\n");
            break;
        case '\r':
            _out.append("\\r");
            break;
        case '\t':
            _out.append("\\t");
            break;
        case '\b':
            _out.append("\\b");
            break;
        case '\f':
            _out.append("\\f");
            break;
        default: {
            char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xf]};
            _out.append(escaped, sizeof escaped);
        }
        }
    }
    _out.append(text.data() + start, text.size() - start);
    _out.push_back('"');
}

} // namespace orvalis
