/*
 * Answers how large a grid cell should be from card sizes measured earlier. A height is looked up
 * by exact width first, then estimated as the picture's height plus the rest of a card of that
 * kind and level. Learning feeds both sources.
 */
#include "catalog/card_sizes.h"

#include <cmath>

namespace orvalis {

double art_ratio(ContentKind kind)
{
    return kind == ContentKind::LIVE ? 1.7777777777777777 : 0.75;
}

int art_height(ContentKind kind, int width)
{
    // nearbyint rounds halves to even under the default rounding mode.
    return int(std::nearbyint(double(width) / art_ratio(kind)));
}

int CardSizeMemory::height(ContentKind kind, double level, int width, int placeholder_width,
                           int placeholder_height) const
{
    auto known = _heights.find({kind, level, width});
    if (known != _heights.end())
        return known->second.size.natural;
    // With nothing learned, the placeholder supplies the rest: a live one of 246 by 210 has a 138
    // picture, leaving 72, so width 320 answers 180 + 72 = 252.
    auto extra = _extras.find({kind, level});
    int fallback = placeholder_height - art_height(kind, placeholder_width);
    return art_height(kind, width) + (extra != _extras.end() ? extra->second : fallback);
}

std::optional<SizePair> CardSizeMemory::width(ContentKind kind, double level) const
{
    auto known = _widths.find({kind, level});
    if (known == _widths.end())
        return std::nullopt;
    return known->second;
}

void CardSizeMemory::learn_width(ContentKind kind, double level, SizePair size)
{
    _widths[{kind, level}] = size;
}

bool CardSizeMemory::learn_height(ContentKind kind, double level, int width, SizePair size)
{
    Key key{kind, level, width};
    auto known = _heights.find(key);
    if (known != _heights.end() && known->second.size.natural <= size.natural) {
        // The smallest height seen stays: a title a couple of pixels taller
        // (another script, an emoji) must not move every empty cell.
        _use.splice(_use.begin(), _use, known->second.use);
        return false;
    }
    bool remeasure = known != _heights.end() || !_extras.contains({kind, level});
    if (known != _heights.end()) {
        _use.erase(known->second.use);
        _heights.erase(known);
    }
    // The key goes in front first, so that its iterator can be stored and the trimming below,
    // which takes from the back, spares it.
    _use.push_front(key);
    _heights[key] = Kept{size, _use.begin()};
    while (_heights.size() > MAX_REMEMBERED_WIDTHS) {
        _heights.erase(_use.back());
        _use.pop_back();
    }
    // Outlives the trimming, so a forgotten width still gets a learned estimate.
    _extras[{kind, level}] = size.natural - art_height(kind, width);
    return remeasure;
}

} // namespace orvalis
