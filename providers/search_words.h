#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/unicode_text.h"

namespace orvalis {

// The distinct words of an item's metadata, joined by spaces in the order
// they were first met.
// Callers pass temporaries, so each word is looked up in the joined text it
// was copied to, through a hash table of offsets into it: linear in the
// words of an item, however many thousands of cast names it lists, and
// reused from item to item without allocating.
class SearchWords
{
  public:
    void add(std::string_view text)
    {
        text = trim_ascii(text);
        if (text.empty())
            return;
        if (2 * (_count + 1) > _slots.size())
            _grow();
        size_t hash = std::hash<std::string_view>()(text);
        size_t mask = _slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = _slots[i];
            if (slot.generation != _generation) {
                if (!_joined.empty())
                    _joined += ' ';
                slot = {_generation, hash, _joined.size(), text.size()};
                _joined += text;
                ++_count;
                return;
            }
            if (slot.hash == hash && _word(slot) == text)
                return;
        }
    }
    std::string take()
    {
        std::string joined = std::move(_joined);
        clear();
        return joined;
    }
    std::string_view view() const { return _joined; }
    void clear()
    {
        ++_generation; // every slot is free again
        _count = 0;
        _joined.clear();
    }

  private:
    struct Slot {
        uint64_t generation = 0;
        size_t hash = 0;
        size_t offset = 0, length = 0; // of the word in _joined
    };

    std::string_view _word(const Slot &slot) const
    {
        return std::string_view(_joined).substr(slot.offset, slot.length);
    }

    void _grow()
    {
        std::vector<Slot> old(std::max<size_t>(16, 2 * _slots.size()));
        old.swap(_slots);
        size_t mask = _slots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.generation != _generation)
                continue;
            size_t i = slot.hash & mask;
            while (_slots[i].generation == _generation)
                i = (i + 1) & mask;
            _slots[i] = slot;
        }
    }

    std::vector<Slot> _slots; // a power of two in size, at most half full
    uint64_t _generation = 1;
    size_t _count = 0;
    std::string _joined;
};

// Adds the search fields of `object` (single values and lists of them).
void _search_metadata(simdjson::dom::object object, SearchWords &words);

} // namespace orvalis
