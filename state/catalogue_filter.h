#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"

// What the catalogue page shows for the current view and the filter bar's
// choices: the drop-downs' option lists, the entries in display order, the
// "filter-active" marks and what narrows an empty result.  No widget here:
// the filter bar calls these and only moves their results into drop-downs.
namespace orvalis {

class Library;

inline constexpr std::string_view KIND_VIEW_PREFIX = "kind:";
inline constexpr std::string_view VIEW_FAVORITES = "favorites";
inline constexpr std::string_view VIEW_RECENT = "recent";

// A row of a drop-down: its Spanish label (translated when shown) and the
// value the program works with.
struct FilterOption {
    std::string_view label;
    std::string_view value;
};
struct RatingOption {
    std::string_view label;
    double minimum;
};

inline constexpr std::array<FilterOption, 4> TYPE_FILTERS{{
    {"Todo el contenido", ""},
    {"En vivo", "live"},
    {"Películas", "movie"},
    {"Series", "series"},
}};
inline constexpr std::array<RatingOption, 5> RATING_FILTERS{{
    {"Cualquier calificación", 0.0},
    {"6+ estrellas", 6.0},
    {"7+ estrellas", 7.0},
    {"8+ estrellas", 8.0},
    {"9+ estrellas", 9.0},
}};
inline constexpr std::array<FilterOption, 4> SORT_OPTIONS{{
    {"Orden del proveedor", "provider"},
    {"Nombre A–Z", "name"},
    {"Fecha más reciente", "date"},
    {"Mejor calificación", "rating"},
}};
inline constexpr std::string_view ALL_GROUPS = "Todos los grupos";
inline constexpr std::string_view ALL_YEARS = "Todos los años";

// The controls' titles (shown upper-cased; the empty page names filters
// with them as they are), the group drop-down's and clear button's tooltips.
inline constexpr std::string_view CONTENT_FILTER_TITLE = "Contenido";
inline constexpr std::string_view GROUP_FILTER_TITLE = "Grupo";
inline constexpr std::string_view YEAR_FILTER_TITLE = "Año";
inline constexpr std::string_view RATING_FILTER_TITLE = "Calificación";
inline constexpr std::string_view ORDER_FILTER_TITLE = "Ordenar";
inline constexpr std::string_view GROUP_FILTER_TOOLTIP = "Filtrar por grupo";
inline constexpr std::string_view CLEAR_FILTERS_TOOLTIP = "Limpiar filtros";

inline constexpr std::string_view ACTIVE_FILTER_CLASS = "filter-active";
inline constexpr int GROUP_FILTER_SAVE_MS = 600;
inline constexpr int SEARCH_DEBOUNCE_MS = 140;
// Titles the "recent" view holds.
inline constexpr size_t MAX_RECENT = 20;

// An entry's rating read as a number: the trimmed text as a decimal number
// when it lies in (0, 10], otherwise 0.
double _rating_value(std::string_view rating);
// yyyymmdd from the first year (19xx or 20xx standing alone) of the release
// date or, when it has none, of the name; month and day only from a full
// date, capped at 12 and 31.  0 when no year is found.
uint32_t _release_date_key(std::string_view release_date, std::string_view name);
// The key's year when it lies in 1900 .. `current_year` + 2, else 0.
inline int _release_year_number(uint32_t date_key, int current_year)
{
    int year = static_cast<int>(date_key / 10000);
    return year >= 1900 && year <= current_year + 2 ? year : 0;
}
// The same year as text, empty for 0.
std::string _release_year(uint32_t date_key, int current_year);
std::string _release_year(const EntryView &entry);
int current_calendar_year();

// Per-entry keys of one catalogue snapshot, computed once: kind, adult flag,
// group, release date key and year, rating value, the rank of the
// case-folded name, and the whole catalogue in each sorted order.  Never
// changes after construction, so it may be built on a worker and shared.
// Owns a share of the snapshot.
class CatalogueFilterKeys
{
  public:
    using Index = Catalog::Index;

    explicit CatalogueFilterKeys(std::shared_ptr<const Catalog> catalog,
                                 int current_year = current_calendar_year());

    const Catalog &catalog() const { return *_catalog; }
    // Whether these keys were computed for this snapshot.
    bool is_for(const std::shared_ptr<const Catalog> &catalog) const { return catalog == _catalog; }
    size_t size() const { return _flags.size(); }

    ContentKind kind(Index index) const
    {
        return static_cast<ContentKind>(_flags[index] & KIND_MASK);
    }
    bool is_adult(Index index) const { return _flags[index] & ADULT; }
    uint32_t group(Index index) const { return _group[index]; }
    uint32_t date_key(Index index) const { return _date_key[index]; }
    // 0 when the entry lists no year.
    int year(Index index) const { return _release_year_number(_date_key[index], _current_year); }
    double rating(Index index) const { return _rating[index]; }
    // Equal case-folded names have equal ranks.
    uint32_t name_rank(Index index) const { return _name_rank[index]; }
    // Where a group comes among the groups sorted by their case-folded form.
    uint32_t group_rank(uint32_t group) const { return _group_rank[group]; }

    // Every entry in the order of "name", "date" or "rating"; entries equal
    // on every key in catalogue order.
    const std::vector<Index> &name_order() const { return _name_order; }
    const std::vector<Index> &date_order() const { return _date_order; }
    const std::vector<Index> &rating_order() const { return _rating_order; }

  private:
    static constexpr uint8_t KIND_MASK = 0x7;
    static constexpr uint8_t ADULT = 0x8;

    std::shared_ptr<const Catalog> _catalog;
    std::vector<uint8_t> _flags;
    std::vector<uint32_t> _group;
    std::vector<uint32_t> _date_key;
    int _current_year;
    // A rating is a short decimal within (0, 10]: single precision holds it,
    // in half the memory of a catalogue-long list of doubles.
    std::vector<float> _rating;
    std::vector<uint32_t> _name_rank;
    std::vector<uint32_t> _group_rank;
    std::vector<Index> _name_order;
    std::vector<Index> _date_order;
    std::vector<Index> _rating_order;
};

// What the user marked: favourites, and when movies and series were last
// opened.  Both in catalogue order.
struct CatalogueMarks {
    std::vector<Catalog::Index> favorites;
    std::vector<std::pair<Catalog::Index, double>> played; // last played above 0

    static CatalogueMarks of(const Library &library);
    bool operator==(const CatalogueMarks &) const = default;
};

// Where the page is: the view key, the content type of the last "kind:"
// view, and whether adult content is shown.
struct CatalogueView {
    std::string view_key = "kind:live";
    std::string current_kind = "live";
    bool show_adult = false;

    // "favorites" and "recent".
    bool is_mixed() const;
    // Mixed views, and views of movies or series.
    bool is_media() const;
    bool operator==(const CatalogueView &) const = default;
};

// The drop-downs' values.  The default is every drop-down on its first row.
struct FilterSelection {
    std::string type;                 // a TYPE_FILTERS value; empty: all content
    std::optional<std::string> group; // none: all groups
    std::string year;                 // empty: all years
    double min_rating = 0.0;          // 0: any rating
    std::string order = "provider";   // a SORT_OPTIONS value

    bool operator==(const FilterSelection &) const = default;
};

// The filter bar for a view: which controls show, what they offer and what
// they select.  The order control always shows.
struct FilterControls {
    bool type_shown = false;
    bool group_shown = false;
    bool year_shown = false;
    bool rating_shown = false;
    std::vector<FilterOption> type_options;
    std::vector<std::string> groups; // the rows after "Todos los grupos"
    std::vector<std::string> years;  // the rows after "Todos los años", newest first
    std::vector<FilterOption> order_options;
    FilterSelection selection;

    // The row each drop-down selects.
    size_t type_row() const;
    size_t group_row() const;
    size_t year_row() const;
    size_t rating_row() const;
    size_t order_row() const;
};

// The options for `view` and the selection kept from `wanted`: a choice no
// longer offered falls back to the first row.  To select a preferred group
// (a view's remembered choice), put it in `wanted.group`.
FilterControls _sync_filter_controls(const CatalogueFilterKeys &keys, const CatalogueMarks &marks,
                                     const CatalogueView &view, const FilterSelection &wanted);

// The entries the grid shows, in display order.  `also_found` are entries
// the search finds besides those whose own words match (live channels by
// their current programme), in catalogue order.
std::vector<Catalog::Index>
_filtered_channels(const CatalogueFilterKeys &keys, const CatalogueMarks &marks,
                   const CatalogueView &view, const FilterSelection &selection,
                   std::string_view search_text, std::span<const Catalog::Index> also_found = {});

// `_filtered_channels` with a memory of its last answer.  A search that
// only adds letters or words to the last one, all else equal, can only drop
// entries from the last list, already in display order: testing those
// entries costs a fraction of a search of the whole catalogue, and the list
// needs no sorting.
class NarrowingFilter
{
  public:
    std::vector<Catalog::Index> filtered(const std::shared_ptr<const CatalogueFilterKeys> &keys,
                                         const CatalogueMarks &marks, const CatalogueView &view,
                                         const FilterSelection &selection,
                                         std::string_view search_text,
                                         std::span<const Catalog::Index> also_found = {});
    // Whether the last answer came from the list before it (tests, traces).
    bool narrowed() const { return _narrowed; }

  private:
    bool _narrows(const std::shared_ptr<const CatalogueFilterKeys> &keys,
                  const CatalogueMarks &marks, const CatalogueView &view,
                  const FilterSelection &selection, const std::vector<std::string> &terms,
                  bool also_found) const;

    std::weak_ptr<const CatalogueFilterKeys> _keys;
    CatalogueMarks _marks;
    CatalogueView _view;
    FilterSelection _selection;
    std::vector<std::string> _terms;
    bool _also_found = false; // entries found besides their words: never narrowed
    bool _narrowed = false;
    std::vector<Catalog::Index> _entries;
};

// Which controls carry the "filter-active" mark, and the clear button.
struct FilterIndicators {
    bool type = false;
    bool group = false;
    bool year = false;
    bool rating = false;
    bool search = false;
    bool clear_shown = false;
    bool clear_marked = false;
};
FilterIndicators _sync_filter_indicators(const FilterControls &controls,
                                         std::string_view search_text);

// What narrows the view, translated: "Grupo: Deportes" for each narrowing
// filter in the order content type, group, year, rating; and the trimmed
// search text.
struct Narrowing {
    std::vector<std::string> filters;
    std::string search;

    bool empty() const { return filters.empty() && search.empty(); }
    // The filters joined by " · ".
    std::string filters_text() const;
};
Narrowing _active_narrowing(const FilterControls &controls, std::string_view search_text);

} // namespace orvalis
