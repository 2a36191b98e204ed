/*
 * Turns stored JSON into C++ values, with an empty optional wherever the value is missing or of
 * the wrong type. The number readers build on one another: read_whole narrows read_finite, which
 * narrows read_number, which hands texts to number_from_text. These, and the member lookups, work
 * on an already parsed simdjson DOM element. consume instead walks an On-Demand value as it is
 * parsed, and reports trouble by throwing.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <glib.h>

#include "base/unicode_text.h"

namespace fs = std::filesystem;
using simdjson::dom::element_type;

namespace orvalis::json {

std::optional<simdjson::padded_string> read_file(const fs::path &file)
{
    // With an error_code the check does not throw; a failed check counts as no regular file, as a
    // directory does.
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return std::nullopt;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(file.string()).get(text) != simdjson::SUCCESS)
        return std::nullopt;
    return text;
}

// A text holding one number and nothing else (white space around it allowed).
std::optional<double> number_from_text(std::string_view raw)
{
    // The copy keeps the characters alive while digits points into it.
    std::string text(strip_text(raw));
    std::string_view digits = text;
    // from_chars takes no plus sign; a second sign is never valid.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this test "+-5" would lose its plus and then parse as -5.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            return std::nullopt;
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing may stop early, as after the 12 in "12 km", so the end must be reached too. An empty
    // text and an out-of-range one such as "1e999" come back as errors. from_chars does accept
    // "inf" and "nan", which is why read_finite exists.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// A number, or a text holding one.  Booleans are not numbers here.
std::optional<double> read_number(element value)
{
    // The type is tested first, which is what makes each value_unsafe call below valid. Integers
    // beyond 2^53 may be rounded to the nearest double.
    switch (value.type()) {
    case element_type::INT64:
        return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::STRING:
        return number_from_text(value.get_string().value_unsafe());
    default:
        return std::nullopt;
    }
}

std::optional<double> read_finite(element value)
{
    std::optional<double> number = read_number(value);
    if (number && !std::isfinite(*number))
        return std::nullopt;
    return number;
}

// A whole number: a number with a fraction is cut, a text must hold digits.
std::optional<double> read_whole(element value)
{
    // Only texts get this stricter test: the number 12.9 gives 12, but the text "12.9" gives
    // nothing, while "-7" gives -7. One sign is allowed, and at least one digit must follow it.
    if (value.type() == element_type::STRING) {
        std::string text(strip_text(value.get_string().value_unsafe()));
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            digits.remove_prefix(1);
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c); }))
            return std::nullopt;
    }
    std::optional<double> number = read_finite(value);
    if (!number)
        return std::nullopt;
    return std::trunc(*number);
}

// The truth value of any stored value: 0, "", [], {}, null and false are false.
bool truth(element value)
{
    switch (value.type()) {
    case element_type::BOOL:
        return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
        return false;
    case element_type::INT64:
        return value.get_int64().value_unsafe() != 0;
    case element_type::UINT64:
        return value.get_uint64().value_unsafe() != 0;
    case element_type::DOUBLE:
        return value.get_double().value_unsafe() != 0.0;
    // Only the length counts, so the texts "0" and "false" are both true.
    case element_type::STRING:
        return !value.get_string().value_unsafe().empty();
    case element_type::ARRAY:
        return value.get_array().value_unsafe().begin() != value.get_array().value_unsafe().end();
    case element_type::OBJECT:
        return value.get_object().value_unsafe().begin() != value.get_object().value_unsafe().end();
    }
    return false;
}

// A key whose value is null is still found and gives a null element; only a failed lookup gives
// nothing.
std::optional<element> member(object record, std::string_view key)
{
    element value;
    if (record.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::string_view> text_of(element value)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return std::nullopt;
    return text;
}

std::optional<std::string_view> member_text(object record, std::string_view key)
{
    std::optional<element> value = member(record, key);
    return value ? text_of(*value) : std::nullopt;
}

// Each value() call throws when its step failed, so an error at any depth ends the whole walk.
// Nested objects and arrays are walked by recursion, in document order, since On-Demand reads
// forward through the text.
void consume(simdjson::ondemand::value value)
{
    namespace od = simdjson::ondemand;
    switch (value.type().value()) {
    case od::json_type::object:
        for (auto field : value.get_object()) {
            field.escaped_key().value();
            consume(field.value());
        }
        return;
    case od::json_type::array:
        for (auto item : value.get_array())
            consume(item.value());
        return;
    case od::json_type::string:
        value.get_raw_json_string().value(); // stage 1 already checked its UTF-8
        return;
    case od::json_type::number:
        value.get_double().value();
        return;
    case od::json_type::boolean:
        value.get_bool().value();
        return;
    case od::json_type::null:
        // The type is judged from the first character alone, so the whole word still has to be
        // checked here.
        if (!value.is_null().value())
            throw simdjson::simdjson_error(simdjson::N_ATOM_ERROR);
        return;
    default:
        throw simdjson::simdjson_error(simdjson::TAPE_ERROR);
    }
}

} // namespace orvalis::json
