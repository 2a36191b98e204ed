#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rules an entry's identifier, adult flag and search words follow, shared
// by the record type and the catalogue store.
namespace orvalis {

inline constexpr size_t MAX_PLOT_SEARCHED = 320;

// SHA-1 of the stripped `tvg_id`, or of name, NUL and address; the first
// eight bytes of the digest as a number.
uint64_t identifier_of(std::string_view tvg_id, std::string_view name, std::string_view url);
// The 16 lower-case hex digits of an identifier, and back; any other text
// names no identifier.
std::string identifier_text(uint64_t id);
std::optional<uint64_t> identifier_number(std::string_view text);

// The parts of the adult rule that read the group alone, and the name alone
// (already folded with `append_folded`).
bool is_adult_group(std::string_view group);
bool is_adult_folded_name(std::string_view folded_name);
// The same for a name as it stands, given its search words
// (`append_words_of`), which spare most names the folding.
bool is_adult_name(std::string_view name, std::string_view name_words);

// The words a content type adds to the search text; empty for other types.
std::string_view content_search_terms(std::string_view content_type);

// Appends the runs of [a-z0-9] of folded text to `out`, each after a space
// unless `out` is empty.
void append_search_words(std::string &out, std::string_view folded);

// The same for raw text, folded on the way: what append_search_words gives
// for the text run through append_folded, without the folded copy.
void append_words_of(std::string &out, std::string_view text);

// The first `count` code points of UTF-8 text.
std::string_view first_code_points(std::string_view text, size_t count);

// Whether `term` occurs in `text`.
bool contains_term(std::string_view text, std::string_view term);
// Where `term` first occurs in `text` from `from` on, or npos.
size_t find_term(std::string_view text, std::string_view term, size_t from);

} // namespace orvalis
