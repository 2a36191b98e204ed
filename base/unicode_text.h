#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// White space as the catalogue rules understand it: ASCII blanks, the
// separators U+001C..U+001F and U+0085, and the Unicode space characters.
bool is_text_space(char32_t c);

// `text` without leading and trailing white space (a view into it).
std::string_view strip_text(std::string_view text);

// `text` without leading and trailing ASCII white space (a view into it).
std::string_view trim_ascii(std::string_view text);

// ASCII letters lower-cased, every other byte kept.
std::string lower_ascii(std::string_view text);

// Unicode case folding (GLib's), for comparing and sorting names.
std::string casefold(std::string_view text);

// Appends `text` case-folded, NFKD-decomposed and without combining marks.
// Bytes that are not UTF-8 are repaired first.
void append_folded(std::string &out, std::string_view text);

} // namespace orvalis
