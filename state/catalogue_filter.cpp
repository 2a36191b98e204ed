/*
 * Decides which catalogue entries a view shows, in what order, and which drop-down choices go with
 * it. CatalogueFilterKeys is built from a catalogue first and keeps flags, group, date key, rating
 * and ready-made sort orders, so later filtering compares numbers instead of parsing texts.
 * _sync_filter_controls reduces the wanted choices to those the view offers, and the indicators
 * and the narrowing text are derived from its result. _filtered_channels starts from view_entries,
 * drops entries without reordering the rest, and sorts last. NarrowingFilter keeps its latest
 * result and, while the search text only grows, filters that instead of starting over.
 */
#include "state/catalogue_filter.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_map>

#include <glib.h>

#include "base/language.h"
#include "base/unicode_text.h"
#include "state/library.h"

namespace orvalis {

namespace {

using Index = Catalog::Index;

// A list shorter than the catalogue by this factor is cheaper to test entry
// by entry than to meet with a scan of the whole catalogue.
constexpr size_t PER_ENTRY_FACTOR = 16;

// ASCII digits only, whatever the locale; number_at relies on this when it subtracts '0'.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Letters, digits and the underscore: what may not touch a year or a day.
bool is_word_before(std::string_view text, size_t at)
{
    if (at == 0)
        return false;
    const char *start = text.data();
    const char *prev = g_utf8_find_prev_char(start, start + at);
    if (prev == nullptr)
        return false;
    // The length covers only the bytes from the found character up to `at`, so nothing beyond the
    // tested boundary is read. GLib returns -1 for malformed bytes and -2 for a character cut
    // short; both count as no word character.
    gunichar c = g_utf8_get_char_validated(prev, static_cast<gssize>(at - (prev - start)));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
        return false;
    return c == '_' || g_unichar_isalnum(c);
}

bool is_word_at(std::string_view text, size_t at)
{
    // The end of the text is a boundary, so a year or day that closes the text still counts.
    if (at >= text.size())
        return false;
    gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
        return false;
    return c == '_' || g_unichar_isalnum(c);
}

// Whether a year of the form 19xx or 20xx starts at `at`, not counting what
// follows it.
bool year_digits_at(std::string_view text, size_t at)
{
    // The length test must come first, because the digits are read by index below. A word
    // character in front rules the place out: in "12010" the "2010" at offset 1 follows a digit
    // and is no year.
    if (at + 4 > text.size() || is_word_before(text, at))
        return false;
    std::string_view century = text.substr(at, 2);
    return (century == "19" || century == "20") && is_digit(text[at + 2]) && is_digit(text[at + 3]);
}

// Checks nothing itself: the caller must have made sure that `count` ASCII digits lie at `at`.
int number_at(std::string_view text, size_t at, size_t count)
{
    int value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value * 10 + (text[at + i] - '0');
    return value;
}

// The first standalone year of `text`, or 0.
int first_year(std::string_view text)
{
    // The bound adds to `at` rather than subtracting from the unsigned size, which would wrap for
    // texts shorter than four bytes. "20101" gives 0: the digits at offset 0 are followed by
    // another digit, and offset 1 starts with "01".
    for (size_t at = 0; at + 4 <= text.size(); ++at)
        if (year_digits_at(text, at) && !is_word_at(text, at + 4))
            return number_at(text, at, 4);
    return 0;
}

bool is_date_separator(char c)
{
    return c == '-' || c == '/' || c == '.';
}

// The length of the run of one or two digits at `at`, or 0 when there is
// none or the run is longer.
size_t short_number_at(std::string_view text, size_t at)
{
    size_t end = at;
    // Counting stops at three digits, which is enough to know that the run is too long.
    while (end < text.size() && end - at < 3 && is_digit(text[end]))
        ++end;
    size_t length = end - at;
    return length == 0 || length > 2 ? 0 : length;
}

// Month and day of the first full date of `text` (year, separator, month,
// separator, day, word boundary), or nothing.
std::optional<std::pair<int, int>> first_full_date(std::string_view text)
{
    for (size_t at = 0; at + 4 <= text.size(); ++at) {
        if (!year_digits_at(text, at))
            continue;
        // For "2021-3-07" with `at` 0: the month is at 5 with length 1, the day at 7 with length
        // 2, and the separators at 4 and 6. Each bounds test precedes the read of its separator,
        // since `text[at + 4]` exists only if `month_at` is within the size.
        size_t month_at = at + 5;
        if (month_at > text.size() || !is_date_separator(text[at + 4]))
            continue;
        size_t month_length = short_number_at(text, month_at);
        size_t day_at = month_at + month_length + 1;
        if (month_length == 0 || day_at > text.size() || !is_date_separator(text[day_at - 1]))
            continue;
        size_t day_length = short_number_at(text, day_at);
        // A rejected place does not end the search; the loop tries the later ones. "2021-3-07x"
        // yields nothing, because a letter touches the day.
        if (day_length == 0 || is_word_at(text, day_at + day_length))
            continue;
        // The numbers are returned as written, without a range check; _release_date_key caps them.
        return std::pair(number_at(text, month_at, month_length),
                         number_at(text, day_at, day_length));
    }
    return std::nullopt;
}

bool is_kind_view(std::string_view view_key)
{
    return view_key.starts_with(KIND_VIEW_PREFIX);
}

// Whether entry `index` has the content type `type`, known or not.
bool has_type(const CatalogueFilterKeys &keys, Index index, ContentKind kind, std::string_view type)
{
    if (keys.kind(index) != kind)
        return false;
    // Different type texts can share the kind OTHER, so for that kind the text itself has to match
    // as well.
    return kind != ContentKind::OTHER || keys.catalog()[index].content_type() == type;
}

// Entries that stay keep their relative order, which sort_entries and NarrowingFilter depend on.
template <typename Keep>
void keep_only(std::vector<Index> &list, Keep keep)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](Index i) { return !keep(i); }),
               list.end());
}

// The entries of the view before the drop-downs narrow it: favourites in
// catalogue order, the most recently opened titles first, or the entries of
// a content type; in mixed views only those of `type` when one is chosen.
std::vector<Index> view_entries(const CatalogueFilterKeys &keys, const CatalogueMarks &marks,
                                const CatalogueView &view, std::string_view type)
{
    const bool adult_ok = view.show_adult;
    // The range test comes first because marks carry plain indexes, and one beyond the keys must
    // not be looked up.
    auto available = [&](Index i) { return i < keys.size() && (adult_ok || !keys.is_adult(i)); };
    std::vector<Index> list;
    if (view.view_key == VIEW_FAVORITES) {
        for (Index i : marks.favorites)
            if (available(i))
                list.push_back(i);
    } else if (view.view_key == VIEW_RECENT) {
        std::vector<std::pair<Index, double>> played;
        for (auto [i, when] : marks.played) {
            // The kind is looked up before `available` runs, so it needs a range guard of its own.
            ContentKind kind = i < keys.size() ? keys.kind(i) : ContentKind::OTHER;
            if (available(i) && when > 0 &&
                (kind == ContentKind::MOVIE || kind == ContentKind::SERIES))
                played.emplace_back(i, when);
        }
        // Newest first; titles opened at the same moment stay in the order the marks list them.
        std::stable_sort(played.begin(), played.end(),
                         [](const auto &a, const auto &b) { return a.second > b.second; });
        // The limit applies before the type narrows the list below, so choosing a type picks among
        // these titles and does not reach further back in time.
        for (size_t n = 0; n < played.size() && n < MAX_RECENT; ++n)
            list.push_back(played[n].first);
    } else if (is_kind_view(view.view_key)) {
        list.reserve(keys.size());
        std::string_view kind_text =
            std::string_view(view.view_key).substr(KIND_VIEW_PREFIX.size());
        ContentKind kind = content_kind(kind_text);
        for (Index i = 0; i < keys.size(); ++i)
            if ((adult_ok || !keys.is_adult(i)) && has_type(keys, i, kind, kind_text))
                list.push_back(i);
    } else {
        list.reserve(keys.size());
        for (Index i = 0; i < keys.size(); ++i)
            if (adult_ok || !keys.is_adult(i))
                list.push_back(i);
    }
    // Outside the mixed views `type` is ignored, as the view key already settles what is listed.
    if (view.is_mixed() && !type.empty()) {
        ContentKind kind = content_kind(type);
        keep_only(list, [&](Index i) { return has_type(keys, i, kind, type); });
    }
    return list;
}

std::optional<uint32_t> group_id(const Catalog &catalog, std::string_view name)
{
    for (uint32_t g = 0; g < catalog.group_count(); ++g)
        if (catalog.group_name(g) == name)
            return g;
    return std::nullopt;
}

// Nothing for a label that is not a four-digit year.
std::optional<int> year_of_label(std::string_view label)
{
    if (label.size() != 4 || !std::all_of(label.begin(), label.end(), is_digit))
        return std::nullopt;
    return number_at(label, 0, 4);
}

// Keeps entries that match the terms or appear in `also_found`. That span must be sorted
// ascending, because the short-list path searches it by bisection.
void keep_search_matches(const CatalogueFilterKeys &keys, std::vector<Index> &list,
                         const std::vector<std::string> &terms, std::span<const Index> also_found)
{
    const Catalog &catalog = keys.catalog();
    // With 100000 entries in the catalogue, a list of 6249 is tested entry by entry (6249 * 16 =
    // 99984), while one of 6250 goes through the full scan.
    if (list.size() * PER_ENTRY_FACTOR < catalog.size()) {
        keep_only(list, [&](Index i) {
            return catalog.matches_search(i, terms) ||
                   std::binary_search(also_found.begin(), also_found.end(), i);
        });
        return;
    }
    // A table of the matches costs less than merging two long lists whose
    // entries interleave at random.
    std::vector<uint8_t> found(catalog.size(), 0);
    for (Index i : catalog.search(terms))
        found[i] = 1;
    for (Index i : also_found)
        if (i < found.size())
            found[i] = 1;
    keep_only(list, [&](Index i) { return found[i] != 0; });
}

// Sorts by `before` (a strict order on the sort keys); entries equal on
// every key keep their order.  A long list in catalogue order is read off
// the precomputed `order` of the whole catalogue instead.
template <typename Before>
void sort_entries(const CatalogueFilterKeys &keys, std::vector<Index> &list,
                  const std::vector<Index> &order, Before before)
{
    // The precomputed orders settle ties by catalogue position, so they agree with a stable sort
    // only if the list itself ascends. A list ordered by time of opening generally does not, and
    // is then sorted directly.
    bool ascending = std::is_sorted(list.begin(), list.end());
    if (!ascending || list.size() * PER_ENTRY_FACTOR < keys.size()) {
        std::stable_sort(list.begin(), list.end(), before);
        return;
    }
    std::vector<uint8_t> kept(keys.size(), 0);
    for (Index i : list)
        kept[i] = 1;
    // The list is overwritten in place. This fills it exactly when its entries are distinct, since
    // `order` names each catalogue index once.
    size_t n = 0;
    for (Index i : order)
        if (kept[i])
            list[n++] = i;
}

// The comparisons here must match those that build the orders in the CatalogueFilterKeys
// constructor; otherwise short and long lists would come out sorted differently. An order not
// named here leaves the list as it was.
void sort_by(const CatalogueFilterKeys &keys, std::vector<Index> &list, std::string_view order)
{
    if (order == "name") {
        sort_entries(keys, list, keys.name_order(),
                     [&](Index a, Index b) { return keys.name_rank(a) < keys.name_rank(b); });
    } else if (order == "date") {
        sort_entries(keys, list, keys.date_order(), [&](Index a, Index b) {
            if (keys.date_key(a) != keys.date_key(b))
                return keys.date_key(a) > keys.date_key(b);
            return keys.name_rank(a) < keys.name_rank(b);
        });
    } else if (order == "rating") {
        sort_entries(keys, list, keys.rating_order(), [&](Index a, Index b) {
            if (keys.rating(a) != keys.rating(b))
                return keys.rating(a) > keys.rating(b);
            return keys.name_rank(a) < keys.name_rank(b);
        });
    }
}

// Compares for exact equality, so only a minimum equal to a table value finds its row. Another
// value gives row 0, which _active_narrowing takes to mean that the table has no label for it.
size_t rating_row_of(double minimum)
{
    for (size_t row = 0; row < RATING_FILTERS.size(); ++row)
        if (RATING_FILTERS[row].minimum == minimum)
            return row;
    return 0;
}

// A value that is not among the options falls back to row 0.
size_t row_in(const std::vector<FilterOption> &options, std::string_view value)
{
    for (size_t row = 0; row < options.size(); ++row)
        if (options[row].value == value)
            return row;
    return 0;
}

std::vector<FilterOption> type_options_for(const CatalogueView &view)
{
    std::vector<FilterOption> options(TYPE_FILTERS.begin(), TYPE_FILTERS.end());
    // view_entries admits only movies and series to the recent view, so "live" could never match
    // there.
    if (view.view_key == VIEW_RECENT)
        std::erase_if(options, [](const FilterOption &o) { return o.value == "live"; });
    return options;
}

// Depends on the sequence of SORT_OPTIONS: a view without media gets just its first two, so
// reordering that table changes what such a view offers.
std::vector<FilterOption> order_options_for(const CatalogueView &view)
{
    if (view.is_media())
        return {SORT_OPTIONS.begin(), SORT_OPTIONS.end()};
    return {SORT_OPTIONS[0], SORT_OPTIONS[1]};
}

bool offered(const std::vector<FilterOption> &options, std::string_view value)
{
    return std::any_of(options.begin(), options.end(),
                       [&](const FilterOption &o) { return o.value == value; });
}

// The case-folded names of all entries in one buffer, ASCII names folded
// here without a copy through GLib.
struct FoldedNames {
    std::string text;
    std::vector<uint32_t> start; // one past the last entry too

    // The view points into `text`, so it is valid only while this object lives and its text does
    // not change.
    std::string_view operator[](Index i) const
    {
        return std::string_view(text).substr(start[i], start[i + 1] - start[i]);
    }
};

// The names "Ab" and "C" give the text "abc" and the starts 0, 2, 3. The closing start lets the
// last name be measured like the others; an empty catalogue has the single start 0.
FoldedNames folded_names(const Catalog &catalog)
{
    FoldedNames names;
    names.start.reserve(catalog.size() + 1);
    for (Index i = 0; i < catalog.size(); ++i) {
        names.start.push_back(static_cast<uint32_t>(names.text.size()));
        std::string_view name = catalog[i].name();
        if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
            for (char c : name)
                names.text.push_back(g_ascii_tolower(c));
        } else {
            names.text.append(casefold(name));
        }
    }
    names.start.push_back(static_cast<uint32_t>(names.text.size()));
    return names;
}

} // namespace

double _rating_value(std::string_view rating)
{
    std::string_view text = strip_text(rating);
    // std::from_chars does not accept a leading plus sign, so it is removed beforehand.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that does not fit. Anything left over voids the rating,
    // so "7.5/10" gives 0 and not 7.5.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return 0.0;
    // Values outside the range above 0 up to 10 read as 0, the same as no rating. A parsed NaN
    // fails both comparisons and ends as 0 too.
    return value > 0.0 && value <= 10.0 ? value : 0.0;
}

// Packs the date as year, month, day in decimal: "2021-3-07" becomes 20210307. A bare year gives
// 20210000 and so sorts as older than a full date in that year. The name is consulted only if the
// release date holds no year, and 0 means that neither has one.
uint32_t _release_date_key(std::string_view release_date, std::string_view name)
{
    std::string_view date = strip_text(release_date);
    int year = first_year(date);
    if (year == 0)
        year = first_year(name);
    if (year == 0)
        return 0;
    int month = 0, day = 0;
    if (auto full = first_full_date(date)) {
        // Two digits can exceed a calendar value; "2021-13-45" is capped to 20211231.
        month = std::min(full->first, 12);
        day = std::min(full->second, 31);
    }
    return static_cast<uint32_t>(year * 10000 + month * 100 + day);
}

std::string _release_year(uint32_t date_key, int current_year)
{
    int year = _release_year_number(date_key, current_year);
    return year == 0 ? std::string() : std::to_string(year);
}

std::string _release_year(const EntryView &entry)
{
    return _release_year(_release_date_key(entry.release_date(), entry.name()),
                         current_calendar_year());
}

int current_calendar_year()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900.
    return local.tm_year + 1900;
}

// The steps build on each other: the name order gives the name ranks, and the date and rating
// orders start from the name order and compare those ranks. The members must therefore be filled
// in this sequence.
CatalogueFilterKeys::CatalogueFilterKeys(std::shared_ptr<const Catalog> catalog, int current_year)
    : _catalog(std::move(catalog)), _current_year(current_year)
{
    const Catalog &entries = *_catalog;
    const size_t n = entries.size();
    _flags.resize(n);
    _group.resize(n);
    _date_key.resize(n);
    _rating.resize(n);
    // Ratings are shared texts: each distinct one is read once.
    std::unordered_map<std::string_view, float> ratings;
    for (Index i = 0; i < n; ++i) {
        EntryView entry = entries[i];
        // Kind and adult flag share one byte, which works only as long as no kind value uses the
        // ADULT bit.
        _flags[i] = static_cast<uint8_t>(entry.kind()) | (entry.is_adult() ? ADULT : 0);
        _group[i] = entries.group_of(i);
        _date_key[i] = _release_date_key(entry.release_date(), entry.name());
        std::string_view rating = entry.rating();
        auto known = ratings.find(rating);
        if (known == ratings.end())
            known = ratings.emplace(rating, static_cast<float>(_rating_value(rating))).first;
        _rating[i] = known->second;
    }

    FoldedNames names = folded_names(entries);
    _name_order.resize(n);
    for (Index i = 0; i < n; ++i)
        _name_order[i] = i;
    // Breaking ties by index makes the result of the unstable std::sort definite, and equal names
    // end up in catalogue order.
    std::sort(_name_order.begin(), _name_order.end(), [&](Index a, Index b) {
        int c = names[a].compare(names[b]);
        return c != 0 ? c < 0 : a < b;
    });
    _name_rank.resize(n);
    uint32_t rank = 0;
    // Ranks rise only when the folded name changes: "a", "a", "b" get 0, 0, 1. Entries with equal
    // names thus compare as equal, and a stable sort leaves them in place.
    for (size_t k = 0; k < n; ++k) {
        if (k > 0 && names[_name_order[k]] != names[_name_order[k - 1]])
            ++rank;
        _name_rank[_name_order[k]] = rank;
    }

    // A stable sort of the name order keeps full ties in catalogue order. Later dates come first,
    // and entries without a year, whose key is 0, come last.
    _date_order = _name_order;
    std::stable_sort(_date_order.begin(), _date_order.end(), [&](Index a, Index b) {
        return _date_key[a] != _date_key[b] ? _date_key[a] > _date_key[b]
                                            : _name_rank[a] < _name_rank[b];
    });
    // Built the same way as the date order: highest rating first, unrated entries at the end.
    _rating_order = _name_order;
    std::stable_sort(_rating_order.begin(), _rating_order.end(), [&](Index a, Index b) {
        return _rating[a] != _rating[b] ? _rating[a] > _rating[b] : _name_rank[a] < _name_rank[b];
    });

    std::vector<std::pair<std::string, uint32_t>> groups;
    for (uint32_t g = 0; g < entries.group_count(); ++g)
        groups.emplace_back(casefold(entries.group_name(g)), g);
    // Texts that differ only in case come in the order of their own bytes.
    std::sort(groups.begin(), groups.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return entries.group_name(a.second) < entries.group_name(b.second);
    });
    // Inverts the sorted list, so that a group's place can be looked up by its id without
    // comparing names.
    _group_rank.resize(groups.size());
    for (uint32_t r = 0; r < groups.size(); ++r)
        _group_rank[groups[r].second] = r;
}

// Walks the catalogue by index, so both lists ascend; the favourites view takes its catalogue
// order from this. Entries whose last-played time is 0 are left out.
CatalogueMarks CatalogueMarks::of(const Library &library)
{
    CatalogueMarks marks;
    const size_t n = library.channels().size();
    for (Index i = 0; i < n; ++i) {
        if (library.is_favorite(i))
            marks.favorites.push_back(i);
        if (double when = library.last_played(i); when > 0)
            marks.played.emplace_back(i, when);
    }
    return marks;
}

bool CatalogueView::is_mixed() const
{
    return view_key == VIEW_RECENT || view_key == VIEW_FAVORITES;
}

// Mixed views count as media whatever `current_kind` says, so they offer the year and rating
// filters too.
bool CatalogueView::is_media() const
{
    return is_mixed() || current_kind == "movie" || current_kind == "series";
}

size_t FilterControls::type_row() const
{
    return row_in(type_options, selection.type);
}

size_t FilterControls::group_row() const
{
    if (!selection.group)
        return 0;
    // Row 0 stands for no group, hence the added one: the first group is row 1. A group that is
    // not listed also gives row 0.
    auto at = std::find(groups.begin(), groups.end(), *selection.group);
    return at == groups.end() ? 0 : static_cast<size_t>(at - groups.begin()) + 1;
}

size_t FilterControls::year_row() const
{
    auto at = std::find(years.begin(), years.end(), selection.year);
    return at == years.end() ? 0 : static_cast<size_t>(at - years.begin()) + 1;
}

size_t FilterControls::rating_row() const
{
    return rating_row_of(selection.min_rating);
}

size_t FilterControls::order_row() const
{
    return row_in(order_options, selection.order);
}

// A wanted type, group, year or order is carried over only if it is still offered; otherwise the
// selection keeps its default. The minimum rating is copied unchecked. The steps run from type to
// group to year because each accepted choice limits what the next list is drawn from.
FilterControls _sync_filter_controls(const CatalogueFilterKeys &keys, const CatalogueMarks &marks,
                                     const CatalogueView &view, const FilterSelection &wanted)
{
    FilterControls controls;
    FilterSelection &selection = controls.selection;
    selection.min_rating = wanted.min_rating;
    const bool mixed = view.is_mixed();
    controls.type_shown = mixed;
    controls.year_shown = controls.rating_shown = view.is_media();

    controls.type_options = type_options_for(view);
    if (offered(controls.type_options, wanted.type))
        selection.type = wanted.type;

    // Uses the accepted type rather than the wanted one, so a type this view does not offer cannot
    // empty the lists below.
    std::vector<Index> relevant = view_entries(keys, marks, view, mixed ? selection.type : "");

    std::vector<char> seen(keys.catalog().group_count(), 0);
    std::vector<uint32_t> group_ids;
    for (Index i : relevant)
        if (!seen[keys.group(i)]++)
            group_ids.push_back(keys.group(i));
    std::sort(group_ids.begin(), group_ids.end(),
              [&](uint32_t a, uint32_t b) { return keys.group_rank(a) < keys.group_rank(b); });
    for (uint32_t g : group_ids) {
        controls.groups.emplace_back(keys.catalog().group_name(g));
        // The group ids were collected beforehand, so narrowing here affects the years but leaves
        // the other groups on offer.
        if (wanted.group && *wanted.group == controls.groups.back()) {
            selection.group = wanted.group;
            keep_only(relevant, [&](Index i) { return keys.group(i) == g; });
        }
    }
    controls.group_shown = !controls.groups.empty();

    // One slot per year up to 9999. Slot 0 collects entries without a year, and the loop below
    // stops before it, so they add no choice.
    std::vector<char> years(10000, 0);
    for (Index i : relevant)
        years[keys.year(i)] = 1;
    // Counting down lists the newest year first.
    for (int year = static_cast<int>(years.size()) - 1; year > 0; --year) {
        if (!years[year])
            continue;
        controls.years.push_back(std::to_string(year));
        if (controls.years.back() == wanted.year)
            selection.year = wanted.year;
    }

    controls.order_options = order_options_for(view);
    if (offered(controls.order_options, wanted.order))
        selection.order = wanted.order;
    return controls;
}

std::vector<Catalog::Index>
_filtered_channels(const CatalogueFilterKeys &keys, const CatalogueMarks &marks,
                   const CatalogueView &view, const FilterSelection &selection,
                   std::string_view search_text, std::span<const Index> also_found)
{
    std::vector<Index> list =
        view_entries(keys, marks, view, view.is_mixed() ? selection.type : "");
    // No group chosen means no narrowing, whereas a chosen name that the catalogue lacks gives an
    // empty list.
    if (selection.group) {
        std::optional<uint32_t> group = group_id(keys.catalog(), *selection.group);
        if (group)
            keep_only(list, [&](Index i) { return keys.group(i) == *group; });
        else
            list.clear();
    }
    // A year left in the selection has no effect in a view without media. In a media view, a label
    // that is not four digits matches nothing.
    if (view.is_media() && !selection.year.empty()) {
        std::optional<int> year = year_of_label(selection.year);
        keep_only(list, [&](Index i) { return year && keys.year(i) == *year; });
    }
    if (view.is_media() && selection.min_rating != 0.0)
        keep_only(list, [&](Index i) { return keys.rating(i) >= selection.min_rating; });
    std::vector<std::string> terms = search_tokens(search_text);
    if (!terms.empty())
        keep_search_matches(keys, list, terms, also_found);
    // Sorting comes last, when the fewest entries remain. Until here the list has kept the order
    // of view_entries, which decides how entries with equal keys are placed.
    sort_by(keys, list, selection.order);
    return list;
}

bool NarrowingFilter::_narrows(const std::shared_ptr<const CatalogueFilterKeys> &keys,
                               const CatalogueMarks &marks, const CatalogueView &view,
                               const FilterSelection &selection,
                               const std::vector<std::string> &terms, bool also_found) const
{
    // The previous result is reusable only if everything but the terms is unchanged. Extra finds
    // on either side rule it out, since they are admitted without matching the terms. Before the
    // first call `_keys` holds nothing, so a real `keys` differs and the list is computed in full.
    if (also_found || _also_found || _keys.lock() != keys || view != _view ||
        selection != _selection || marks != _marks)
        return false;
    // Terms match as substrings of an entry's words: an entry that has a
    // new term has every earlier term that the new one contains.
    return std::all_of(_terms.begin(), _terms.end(), [&](const std::string &before) {
        // From "star wa" to "star wars" the list narrows, as "wars" contains "wa". Back to "star"
        // it does not, as no term contains "wars". With no earlier terms, any search narrows.
        return std::any_of(terms.begin(), terms.end(), [&](const std::string &now) {
            return now.find(before) != std::string::npos;
        });
    });
}

std::vector<Catalog::Index>
NarrowingFilter::filtered(const std::shared_ptr<const CatalogueFilterKeys> &keys,
                          const CatalogueMarks &marks, const CatalogueView &view,
                          const FilterSelection &selection, std::string_view search_text,
                          std::span<const Index> also_found)
{
    std::vector<std::string> terms = search_tokens(search_text);
    _narrowed = _narrows(keys, marks, view, selection, terms, !also_found.empty());
    if (_narrowed) {
        // Unchanged terms return the kept list as it is. Longer ones only remove entries, so it
        // needs no new sort.
        if (terms != _terms)
            keep_search_matches(*keys, _entries, terms, {});
    } else {
        _entries = _filtered_channels(*keys, marks, view, selection, search_text, also_found);
        _keys = keys;
        _marks = marks;
        _view = view;
        _selection = selection;
        _also_found = !also_found.empty();
    }
    // Stored last in both cases: the old terms are needed for the comparisons above, and the kept
    // entries now correspond to the new ones.
    _terms = std::move(terms);
    return _entries;
}

// A filter is marked only if its control is shown, so a value left in a hidden one does not light
// up. Search text has its own mark and does not affect the clear button.
FilterIndicators _sync_filter_indicators(const FilterControls &controls,
                                         std::string_view search_text)
{
    const FilterSelection &selection = controls.selection;
    FilterIndicators marks;
    marks.type = controls.type_shown && controls.type_row() != 0;
    marks.group = controls.group_shown && selection.group.has_value();
    marks.year = controls.year_shown && !selection.year.empty();
    marks.rating = controls.rating_shown && selection.min_rating != 0.0;
    marks.search = !strip_text(search_text).empty();
    marks.clear_marked = marks.type || marks.group || marks.year || marks.rating;
    // A different order hides nothing, but the button still puts it back.
    marks.clear_shown = marks.clear_marked || controls.order_row() != 0;
    return marks;
}

std::string Narrowing::filters_text() const
{
    std::string text;
    for (const std::string &filter : filters)
        text.append(text.empty() ? "" : " · ").append(filter);
    return text;
}

// Starts from the indicators, so the filters named are exactly those that are marked.
Narrowing _active_narrowing(const FilterControls &controls, std::string_view search_text)
{
    FilterIndicators marks = _sync_filter_indicators(controls, search_text);
    const FilterSelection &selection = controls.selection;
    Narrowing narrowing;
    auto add = [&](std::string_view title, std::string_view label) {
        narrowing.filters.push_back(_(title) + ": " + std::string(label));
    };
    if (marks.type)
        add(CONTENT_FILTER_TITLE, _(controls.type_options[controls.type_row()].label));
    if (marks.group)
        add(GROUP_FILTER_TITLE, *selection.group);
    if (marks.year)
        add(YEAR_FILTER_TITLE, selection.year);
    if (marks.rating) {
        // A minimum without a row in the table is written as its number and a plus sign instead of
        // a label.
        size_t row = controls.rating_row();
        add(RATING_FILTER_TITLE,
            row != 0 ? _(RATING_FILTERS[row].label) : decimal(selection.min_rating) + "+");
    }
    narrowing.search = std::string(strip_text(search_text));
    return narrowing;
}

} // namespace orvalis
