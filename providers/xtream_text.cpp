/*
 * Turns text into its URL-encoded forms and back, and turns JSON values into plain text. The
 * encoders share one byte loop and differ only in how a space is written. JSON values come in two
 * ways, from simdjson's DOM or from On Demand, and both paths use the same number helpers, so a
 * value reads alike whichever parser met it. The On Demand path avoids copies by returning views,
 * which makes the lifetime of the scratch string matter to its callers.
 */
#include "providers/xtream_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvalis {

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

void append_encoded(std::string &out, std::string_view text, bool space_as_plus)
{
    static const char HEX[] = "0123456789ABCDEF";
    // The bytes must be unsigned: a negative char would give a negative index into HEX. UTF-8 "é"
    // is the bytes C3 A9 and becomes "%C3%A9".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

std::string encode(std::string_view text, bool space_as_plus)
{
    std::string out;
    // A lower bound only: each escaped byte takes three characters, so the string may still grow.
    out.reserve(text.size());
    append_encoded(out, text, space_as_plus);
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename Number>
std::string digits(Number value)
{
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

} // namespace

std::string percent_encode(std::string_view text)
{
    return encode(text, false);
}

void append_percent_encoded(std::string &out, std::string_view text)
{
    append_encoded(out, text, false);
}

std::string form_encode(std::string_view text)
{
    return encode(text, true);
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two more characters. When they are missing or not hexadecimal, only the "%"
        // is copied and reading goes on right after it, so "%%41" gives "%A". Decoded output is
        // not read again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<int64_t> parse_whole(std::string_view text)
{
    text = trim_ascii(text);
    // from_chars takes a leading minus but no plus, so one plus is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: the error covers text without digits and values outside 64 bits,
    // while the end pointer catches leftovers, as in "12x".
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string decimal_text(double value)
{
    if (value == 0.0)
        return {};
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string out(buffer, end);
    // The shortest form of 7.0 is "7", which gets ".0"; 1e+25 already shows an exponent and stays.
    // Infinity and NaN are left without a suffix.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

std::string field_text(simdjson::dom::element value)
{
    using simdjson::dom::element_type;
    switch (value.type()) {
    case element_type::STRING:
        return std::string(value.get_string().value_unsafe());
    case element_type::INT64: {
        int64_t number = value.get_int64().value_unsafe();
        return number == 0 ? std::string() : digits(number);
    }
    case element_type::UINT64:
        // simdjson uses this type only for values above the int64_t maximum, so zero needs no test
        // here.
        return digits(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return decimal_text(value.get_double().value_unsafe());
    case element_type::BOOL:
        // A true flag reads as the 1 that most panels send instead.
        return value.get_bool().value_unsafe() ? "1" : "";
    default:
        return {};
    }
}

std::string field_text(simdjson::dom::object object, std::string_view key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value))
        return {};
    return field_text(value);
}

// Each value() throws on a simdjson error. A number's view points into `scratch`, so it is lost
// once the caller changes or reuses that string.
std::string_view field_view(simdjson::ondemand::value value, std::string &scratch)
{
    using simdjson::ondemand::json_type;
    using simdjson::ondemand::number_type;
    switch (value.type().value()) {
    case json_type::string: {
        // Most provider texts hold no escapes: they are read straight from
        // the answer instead of being unescaped into the parser's buffer.
        std::string_view token = value.raw_json_token();
        // The raw token may carry white space after the closing quote. For "abc" and a space, end
        // is 4 and the view is the 3 characters from position 1. Any backslash before the closing
        // quote leads to the unescaping read below.
        size_t end = token.find_last_not_of(" \t\n\r");
        if (end != std::string_view::npos && end > 0 && token[end] == '"' &&
            std::memchr(token.data(), '\\', end) == nullptr)
            return token.substr(1, end - 1);
        return value.get_string().value();
    }
    case json_type::number: {
        switch (value.get_number_type().value()) {
        case number_type::signed_integer: {
            int64_t number = value.get_int64().value();
            return number == 0 ? std::string_view() : (scratch = digits(number));
        }
        case number_type::unsigned_integer:
            return scratch = digits(value.get_uint64().value());
        case number_type::floating_point_number:
            return scratch = decimal_text(value.get_double().value());
        case number_type::big_integer:
            // No 64-bit type holds this number, so its digits are kept as they were written.
            return trim_ascii(value.raw_json_token());
        }
        return {};
    }
    case json_type::boolean:
        return value.get_bool().value() ? "1" : "";
    case json_type::null:
        value.is_null().value();
        return {};
    default:
        return {}; // lists and objects have no text; the caller skips them
    }
}

void field_text(simdjson::ondemand::value value, std::string &out)
{
    // `out` is both scratch and target: for a number the view already points into it, an overlap
    // that assign() allows.
    out.assign(field_view(value, out));
}

} // namespace orvalis
