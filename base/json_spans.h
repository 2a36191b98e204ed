#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalis {

// The spans of a JSON text's values, found without parsing them: each value
// found this way is then parsed on its own, which checks it whole.  A
// parser's index of a whole large text costs four bytes per token, as much
// again as what is read from it; parsing it value by value, or slice by
// slice, keeps that index small.
class JsonSpans
{
  public:
    explicit JsonSpans(std::string_view text) : _text(text) {}

    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    size_t skip_space(size_t at) const
    {
        while (at < _text.size() && is_space(_text[at]))
            ++at;
        return at;
    }
    // Where the spaces that end just before `at` begin, not going below
    // `floor`.
    size_t space_before(size_t at, size_t floor = 0) const
    {
        while (at > floor && is_space(_text[at - 1]))
            --at;
        return at;
    }
    // One past the string that starts at `at` (on its quote), or npos.
    size_t skip_string(size_t at) const;
    // One past the value that starts at `at`, or npos when the text ends
    // first.  Scalars end at the next delimiter; their parse checks them.
    size_t skip_value(size_t at) const;

    // The first '{' at or after `at`, and before `end`, that follows "},"
    // (spaces allowed) no earlier than `floor`: where a list's next object
    // seems to start.  `end` when none does.  Only a guess, since the text
    // is not walked: a parse of what lies before it tells whether it was.
    size_t next_object_start(size_t floor, size_t at, size_t end) const;
    std::string_view slice(size_t begin, size_t end) const
    {
        return _text.substr(begin, end - begin);
    }
    bool at(size_t where, char c) const { return where < _text.size() && _text[where] == c; }
    size_t size() const { return _text.size(); }

  private:
    std::string_view _text;
};

// `items` (values separated by commas) made a list of their own in
// `buffer`: "[", the items, "]", then `padding` bytes a parser may read
// past the end.  The list's text, which `buffer` holds.
std::string_view as_list(std::string &buffer, std::string_view items, size_t padding);

} // namespace orvalis
