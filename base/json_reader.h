#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <simdjson.h>

// Lenient reading of the program's own stored files: a value of the wrong
// type reads as missing, so that a hand edit or a damaged field falls back to
// its default instead of failing the whole file.
namespace orvalis::json {

using simdjson::dom::element;
using simdjson::dom::object;

// The whole file as simdjson's padded input; nothing when it is missing or
// cannot be read.
std::optional<simdjson::padded_string> read_file(const std::filesystem::path &file);

std::optional<element> member(object record, std::string_view key);
// A view into the parsed document.
std::optional<std::string_view> text_of(element value);
std::optional<std::string_view> member_text(object record, std::string_view key);

// A text holding one number and nothing else (white space around it allowed).
std::optional<double> number_from_text(std::string_view text);
// A number, or a text holding one.  Booleans are not numbers here.
std::optional<double> read_number(element value);
// The same, refusing infinities and NaN.
std::optional<double> read_finite(element value);
// A whole number: a number with a fraction is cut, a text must hold digits.
std::optional<double> read_whole(element value);
// Walks a value that is not used, so that a malformed one still fails the
// text as a strict parser would.  Throws simdjson::simdjson_error.
void consume(simdjson::ondemand::value value);

// The truth value of any stored value: 0, "", [], {}, null and false are false.
bool truth(element value);

} // namespace orvalis::json
