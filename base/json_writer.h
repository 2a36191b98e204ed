#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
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
    // A key that needs no escaping, such as a field name written in the
    // code: records written by the hundred thousand skip the scan.
    JsonWriter &plain_key(std::string_view name)
    {
        _before_value();
        _out.push_back('"');
        _out.append(name);
        _out.push_back('"');
        _after_key();
        return *this;
    }
    JsonWriter &string(std::string_view text);
    // plain_key(name).string(text) in one step: a catalogue writes millions
    // of fields, and most of its texts need no escaping.
    JsonWriter &plain_field(std::string_view name, std::string_view text);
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
    // Values another writer of the same style wrote, separated by its
    // commas, as the next values of the current array.
    JsonWriter &values(std::string_view written);

    void reserve(size_t bytes) { _out.reserve(bytes); }
    // Hands the text written so far to `sink` whenever it passes `piece`
    // bytes at the end of an object or array, and keeps only what follows:
    // a file of tens of megabytes is written through one small buffer,
    // never held whole.  `flush` hands over the rest.
    void drain_to(std::function<void(std::string_view)> sink, size_t piece = size_t(1) << 20);
    void flush();
    const std::string &str() const { return _out; }
    // Hands the text over; the writer is empty afterwards.
    std::string take();
    // Empties the writer, keeping its buffer for what comes next.
    void clear()
    {
        _out.clear();
        _need_comma = false;
    }

  private:
    void _before_value()
    {
        if (_need_comma) {
            _out.push_back(',');
            if (_style != Style::kCompact)
                _out.push_back(' ');
        }
        _need_comma = true;
    }
    void _after_key()
    {
        _out.push_back(':');
        if (_style != Style::kCompact)
            _out.push_back(' ');
        _need_comma = false;
    }
    void _append_escaped(std::string_view text);

    void _maybe_drain()
    {
        if (_sink && _out.size() >= _piece)
            flush();
    }

    Style _style;
    bool _need_comma = false;
    std::string _out;
    std::function<void(std::string_view)> _sink;
    size_t _piece = 0;
};

} // namespace orvalis
