/*
 * Trims white space from text and reduces text to forms that compare alike. append_folded walks
 * its input once: ASCII is lower-cased directly, two-byte characters come from a table, and other
 * runs go through fold_with_glib, which also filled that table, so both routes agree. strip_text
 * decodes characters at either end and asks is_text_space, while trim_ascii compares bytes alone.
 * Both return views, so the caller's text must outlive the result. The table is the only shared
 * state and is built on first use.
 */
#include "base/unicode_text.h"

#include <array>
#include <memory>

#include <glib.h>
#include <simdjson.h>

#include "base/gobject_ptr.h"

namespace orvalis {

namespace {

using GString_ = std::unique_ptr<char, GFreeDeleter>;

// The slow, exact path through GLib for any stretch of non-ASCII text.
void fold_with_glib(std::string &out, std::string_view text)
{
    // Declared out here because text may be pointed at it and is still read after the if block.
    GString_ repaired;
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        repaired.reset(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        text = repaired.get();
    }
    GString_ folded(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
    GString_ decomposed(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFKD));
    if (!decomposed)
        return;
    for (const char *p = decomposed.get(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // NFKD has split accents from their letters, so dropping the marks leaves the base: "é"
        // becomes "e" plus U+0301, and only "e" is kept.
        if (g_unichar_combining_class(c) != 0)
            continue;
        out.append(p, g_utf8_next_char(p) - p);
    }
}

// Two-byte UTF-8 characters (U+0080..U+07FF: Latin accents, Greek, Cyrillic)
// are most of the non-ASCII text in playlists; their folded forms are worked
// out once through GLib and looked up afterwards.
struct TwoByteTable {
    // Strings, since one character may fold to several ("ß" to "ss") or to none (a combining mark
    // such as U+0301). The index is the code point minus 0x80.
    std::array<std::string, 0x800 - 0x80> folded;
    TwoByteTable()
    {
        for (char32_t c = 0x80; c < 0x800; ++c) {
            char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)),
                            static_cast<char>(0x80 | (c & 0x3F))};
            fold_with_glib(folded[c - 0x80], std::string_view(utf8, 2));
        }
    }
};

const TwoByteTable &two_byte_table()
{
    // Initialization of a local static is thread-safe, so threads meeting here first still build
    // one table.
    static const TwoByteTable table;
    return table;
}

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

bool two_byte_at(std::string_view text, size_t i)
{
    auto c = static_cast<unsigned char>(text[i]);
    // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII. Accepted pairs
    // thus decode to 0x80..0x7FF, the table's exact range.
    return c >= 0xC2 && c <= 0xDF && i + 1 < text.size() &&
           is_continuation(static_cast<unsigned char>(text[i + 1]));
}

} // namespace

bool is_text_space(char32_t c)
{
    if (c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view strip_text(std::string_view text)
{
    // Most texts begin and end with a printable ASCII character.
    auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
    // Bytes from 0x80 up fail this test whether char is signed or not, so they take the decoding
    // path.
    if (text.empty() || (printable(text.front()) && printable(text.back())))
        return text;
    // Decodes one character at `at` (valid UTF-8 or a single byte).
    auto decode = [&](size_t at, size_t &length) -> char32_t {
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            length = 1;
            return c;
        }
        gunichar u =
            g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
            length = 1;
            // U+FFFD is not white space, so stripping stops at a malformed byte and keeps it.
            return 0xFFFD;
        }
        length = g_unichar_to_utf8(u, nullptr);
        return u;
    };

    size_t begin = 0;
    while (begin < text.size()) {
        size_t length;
        if (!is_text_space(decode(begin, length)))
            break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte, but not past begin.
        size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        size_t length;
        char32_t c = decode(start, length);
        // The character must end exactly at end; otherwise stray continuation bytes follow it, and
        // they are kept.
        if (start + length != end || !is_text_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void append_folded(std::string &out, std::string_view text)
{
    // Fetched at the first two-byte character, so pure ASCII text never causes the table to be
    // built.
    const TwoByteTable *table = nullptr;
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
        } else if (two_byte_at(text, i)) {
            if (!table)
                table = &two_byte_table();
            // "É" is C3 89: (3 << 6) | 9 = 0xC9, entry 0x49, which holds "e".
            char32_t code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            out.append(table->folded[code - 0x80]);
            i += 2;
        } else {
            // Folding and decomposition work character by character, so a
            // run may be handed over on its own.
            size_t j = i + 1;
            // Stopping at a two-byte character cannot split a longer valid one, whose later bytes
            // are all continuation bytes, below 0xC2.
            while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80 &&
                   !two_byte_at(text, j))
                ++j;
            fold_with_glib(out, text.substr(i, j - i));
            i = j;
        }
    }
}

std::string_view trim_ascii(std::string_view text)
{
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    size_t start = text.find_first_not_of(SPACE);
    if (start == std::string_view::npos)
        return {};
    // A non-blank byte exists here, so the last one is found too: "  ab " has start 2 and last 3,
    // giving length 2.
    return text.substr(start, text.find_last_not_of(SPACE) - start + 1);
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = g_ascii_tolower(c);
    return out;
}

std::string casefold(std::string_view text)
{
    // No decomposition here, so accents stay: "É" gives "é", where append_folded gives "e".
    GCharPtr folded(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
    return folded ? std::string(folded.get()) : std::string();
}

} // namespace orvalis
