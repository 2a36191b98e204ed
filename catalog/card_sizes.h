#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "catalog/catalog.h"

// How tall and wide the cards of the grid are, learned from the cards on
// screen, so that a cell without a card answers with the height its card
// will have: rows then never change height under a scroll.  No widget here;
// the grid's cells ask and teach through this.
namespace orvalis {

inline constexpr int CHANNEL_PLACEHOLDER_WIDTH = 246;
inline constexpr int LIVE_PLACEHOLDER_HEIGHT = 210;
inline constexpr int MEDIA_PLACEHOLDER_HEIGHT = 390;
inline constexpr int ART_MIN_WIDTH = 220;
inline constexpr size_t MAX_REMEMBERED_WIDTHS = 64;

// The picture ratios: live cards 16:9, the others 3:4.
double art_ratio(ContentKind kind);
// round(width ÷ ratio), halves to even.
int art_height(ContentKind kind, int width);

struct SizePair {
    int minimum = 0;
    int natural = 0;
    bool operator==(const SizePair &) const = default;
};

class CardSizeMemory
{
  public:
    // What a cell of `kind` without a card answers at `width` (interface
    // level `level`); `placeholder_width` and `placeholder_height` are the
    // design sizes already scaled to the screen.
    int height(ContentKind kind, double level, int width, int placeholder_width,
               int placeholder_height) const;
    std::optional<SizePair> width(ContentKind kind, double level) const;
    void learn_width(ContentKind kind, double level, SizePair size);
    // Learns a card's measured height at `width`; true when every cell
    // should measure again (a smaller height, or the first one of its kind).
    bool learn_height(ContentKind kind, double level, int width, SizePair size);
    size_t remembered_heights() const { return _heights.size(); }

  private:
    using Key = std::tuple<ContentKind, double, int>;
    using KindKey = std::pair<ContentKind, double>;
    struct Kept {
        SizePair size;
        std::list<Key>::iterator use;
    };
    std::map<Key, Kept> _heights;
    std::list<Key> _use; // most recent first
    std::map<KindKey, int> _extras;
    std::map<KindKey, SizePair> _widths;
};

} // namespace orvalis
