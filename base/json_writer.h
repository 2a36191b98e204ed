#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis {

// A streaming JSON writer for the state files: UTF-8 written as it is (only
// what JSON requires is escaped), keys in the order they are written.
// Nesting is the caller's business; commas are placed automatically.
class JsonWriter
{
  public:
    enum class Style {
        kCompact, // "," and ":" (the catalogue file)
        kSpaced,  // ", " and ": " (the state file)
    };

    explicit JsonWriter(Style style = Style::kCompact) : _style(style) {}

    JsonWriter &begin_object();
    JsonWriter &end_object();
    JsonWriter &begin_array();
    JsonWriter &end_array();
    JsonWriter &key(std::string_view name);
    JsonWriter &string(std::string_view text);
    JsonWriter &number(int64_t value);
    // Shortest text that reads back to the same double, always with a
    // fraction or an exponent ("1.0").  Infinities and NaN have no JSON form
    // and are written as null, which every reader here treats as missing.
    JsonWriter &number(double value);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t>) JsonWriter &number(T value)
    {
        return number(static_cast<int64_t>(value));
    }
    JsonWriter &number(float value) { return number(static_cast<double>(value)); }
    JsonWriter &boolean(bool value);
    JsonWriter &null();

    void reserve(size_t bytes) { _out.reserve(bytes); }
    const std::string &str() const { return _out; }
    // Hands the text over; the writer is empty afterwards.
    std::string take();

  private:
    void _before_value();
    void _append_escaped(std::string_view text);

    Style _style;
    bool _need_comma = false;
    std::string _out;
};

} // namespace orvalis
