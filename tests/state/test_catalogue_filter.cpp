/*
 * Checks which catalogue entries a view shows and in what order, and which drop-down choices,
 * marks and texts go with it. Most tests share a small catalogue with favourites and play times,
 * and compare the results with lists of positions in it, so moving or inserting an entry there
 * changes expectations in many tests. The keys are computed from a catalogue and a fixed year, and
 * each query combines them with marks, a view, a selection and a search. The controls have to be
 * synced first, because the marks and the narrowing text are read from their result.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/language.h"
#include "state/catalogue_filter.h"
#include "state/library.h"

using namespace orvalis;

namespace {

using Indexes = std::vector<Catalog::Index>;

// The years lists are computed against this year, not the clock's.
constexpr int THIS_YEAR = 2025;

Channel entry(std::string name, std::string type, std::string group, std::string date = {},
              std::string rating = {})
{
    Channel channel;
    // The address is built before the name is moved from; the other way round it would be made
    // from an emptied string.
    channel.url = "http://example.com/" + name;
    channel.name = std::move(name);
    channel.content_type = std::move(type);
    channel.group = std::move(group);
    channel.release_date = std::move(date);
    channel.rating = std::move(rating);
    return channel;
}

// Live channels, movies with dates and ratings (some broken), series and
// adult entries, with accented names and groups that differ only in case.
std::shared_ptr<const Catalog> small_catalogue()
{
    return std::make_shared<const Catalog>(make_catalog({
        entry("Canal Uno", "live", "Noticias"),                    // 0
        entry("ESPAÑA Deportes", "live", "Deportes"),              // 1
        entry("canal dos", "live", "noticias"),                    // 2
        entry("Zeta TV", "live", "Deportes"),                      // 3
        entry("XXX Hot", "live", "Variedades"),                    // 4 adult
        entry("Águila Roja (2010)", "movie", "Acción", "", "7.5"), // 5
        entry("Matrix", "movie", "Acción", "1999-03-31", "8.7"),   // 6
        entry("Movie (1998)", "movie", "Drama", "", "abc"),        // 7
        entry("Futuro", "movie", "Drama", "2099", "6"),            // 8
        entry("Blade", "movie", "Acción", "2021-13-45", "10"),     // 9
        entry("amor", "movie", "Drama", "1999", "11"),             // 10
        entry("Noche caliente", "movie", "Adultos", "2005", "9"),  // 11 adult
        entry("matrix", "movie", "Drama", "1999-03-31", "8.70"),   // 12
        entry("Serie Uno", "series", "Drama", "2015-06-01", "7"),  // 13
        entry("Los Años", "series", "Comedia", "2020", " 8.0 "),   // 14
    }));
}

class CatalogueFilter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_language("es");
        // Positions in small_catalogue(), in ascending order. Entries 4 and 11 are adult ones, so
        // views can be checked with and without them.
        marks.favorites = {1, 4, 6, 11, 13};
        // A live channel's time never counts: only movies and series are
        // ever opened into the history.
        marks.played = {{1, 500}, {6, 100}, {9, 200}, {11, 400}, {13, 300}};
    }

    Indexes filtered(const CatalogueView &view, const FilterSelection &selection = {},
                     std::string_view search = {}) const
    {
        return _filtered_channels(keys, marks, view, selection, search);
    }

    CatalogueFilterKeys keys{small_catalogue(), THIS_YEAR};
    CatalogueMarks marks;
};

// The kind is separate from the key because favourites and recent titles can be opened from live
// TV as well as from movies. Adult entries are hidden unless asked for.
CatalogueView view(std::string key, std::string kind = "live", bool adult = false)
{
    return {std::move(key), std::move(kind), adult};
}

// A selection that only sorts and filters nothing.
FilterSelection ordered(std::string order)
{
    FilterSelection selection;
    selection.order = std::move(order);
    return selection;
}

TEST(CatalogueFilterKeysTest, RatingValueIsANumberInZeroToTen)
{
    // The whole text has to be a number once the spaces around it are gone, so "8 stars" gives
    // nothing although it starts with one. Values outside 0 to 10 become 0, which therefore also
    // stands for having no valid rating.
    const std::pair<const char *, double> cases[] = {
        {"7.5", 7.5}, {" 8.0 ", 8.0}, {"10", 10.0}, {"+6", 6.0},      {"1e1", 10.0},
        {"0", 0.0},   {"10.01", 0.0}, {"-3", 0.0},  {"7,5", 0.0},     {"abc", 0.0},
        {"", 0.0},    {"nan", 0.0},   {"inf", 0.0}, {"8 stars", 0.0},
    };
    // Comparing doubles exactly works here because values such as 7.5 and 10 have an exact binary
    // form.
    for (auto [text, value] : cases)
        EXPECT_EQ(_rating_value(text), value) << text;
}

TEST(CatalogueFilterKeysTest, ReleaseDateKey)
{
    struct Case {
        const char *date;
        const char *name;
        // The date as one number, year * 10000 + month * 100 + day, with zeros for unknown parts.
        // A bare 1998 becomes 19980000 and sorts before any full date of that year.
        uint32_t key;
    };
    // Month and day are clamped, so 2021-13-45 becomes 20211231. The year and the day are searched
    // for separately: "1999 y 2001-05-06" takes the first year, 1999, and the 0506 of the full
    // date that follows. Letters, accented ones included, and underscores next to a year
    // disqualify it.
    const Case cases[] = {
        {"2021-13-45", "", 20211231},
        {"", "Movie (1998)", 19980000},
        {"2099", "", 20990000},
        {" 1999/5/7 ", "", 19990507},
        {"07.05.1999", "", 19990000}, // day first: no full date
        {"2020.1.2x", "", 20200000},  // a letter right after the day
        {"2020-123-1", "", 20200000},
        {"12019 1999", "", 19990000}, // a year never sits inside a number
        {"abc2020 x2021_ 2022_", "", 0},
        {"é2020", "", 0},
        {"1850", "Film 2003", 20030000}, // no year in the date: the name's
        {"2001", "Film 2003", 20010000},
        {"1999 y 2001-05-06", "", 19990506},
        {"", "Sin fecha", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_release_date_key(c.date, c.name), c.key) << c.date << " / " << c.name;
}

TEST(CatalogueFilterKeysTest, ReleaseYearLiesBetween1900AndTwoYearsAhead)
{
    // The year is the key without its last four digits, and both ends of the range count: with
    // 2025 as the current year, 2027 is kept and 2028 gives an empty text.
    EXPECT_EQ(_release_year(19980000, 2025), "1998");
    EXPECT_EQ(_release_year(19000101, 2025), "1900");
    EXPECT_EQ(_release_year(20271231, 2025), "2027");
    EXPECT_EQ(_release_year(20280000, 2025), "");
    EXPECT_EQ(_release_year(18991231, 2025), "");
    EXPECT_EQ(_release_year(0, 2025), "");
    Catalog catalog = make_catalog({entry("Movie (1998)", "movie", "Drama")});
    // This overload is not given a current year, so the entry uses 1998, which stays in range as
    // time passes.
    EXPECT_EQ(_release_year(catalog[0]), "1998");
}

TEST_F(CatalogueFilter, EachOrderOfAMovieView)
{
    struct Case {
        const char *order;
        Indexes expected;
    };
    // Entry 11 is absent throughout because it is adult. Ratings are compared as numbers, so "8.7"
    // and "8.70" tie and entries 6 and 12 stay in catalogue order. An order that is not known
    // falls back to the provider's.
    const Case cases[] = {
        {"provider", {5, 6, 7, 8, 9, 10, 12}},
        {"unknown", {5, 6, 7, 8, 9, 10, 12}},
        // Code-point order of the folded names: the accented name comes last,
        // and the two "matrix" keep their catalogue order.
        {"name", {10, 9, 8, 6, 12, 7, 5}},
        // 2099 first; equal dates in name order; the year of a name counts.
        {"date", {8, 9, 5, 6, 12, 10, 7}},
        // Without a valid rating ("abc", "11") last, in name order.
        {"rating", {9, 6, 12, 5, 8, 10, 7}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filtered(view("kind:movie", "movie"), ordered(c.order)), c.expected) << c.order;
}

TEST_F(CatalogueFilter, OrdersOfALongListMatchOrdersOfAShortOne)
{
    // Over a catalogue this size, the live view is read off the whole
    // catalogue's precomputed orders and favourites are sorted one by one.
    std::vector<Channel> channels;
    // The names differ in case and accents, or carry their date inside, so that sorting has to
    // fold them and look for years in them.
    const char *names[] = {"b", "A", "a", "Ñu", "c 2001", "c 1999-2-3", "B"};
    // The suffix, date and rating repeat every 3, 4 and 5 entries and the names every 7. This
    // mixes the combinations and still leaves many ties, where two ways of sorting would most
    // easily disagree.
    for (int i = 0; i < 70; ++i)
        channels.push_back(entry(std::string(names[i % 7]) + (i % 3 ? "" : " x"), "live", "G",
                                 i % 4 ? "" : "2000", i % 5 ? "" : "7"));
    CatalogueFilterKeys big(std::make_shared<const Catalog>(make_catalog(channels)), THIS_YEAR);
    CatalogueMarks few;
    // Marks 0, 20, 40 and 60, few enough among 70 entries to be sorted on their own.
    for (Catalog::Index i = 0; i < 70; i += 20)
        few.favorites.push_back(i);
    for (const char *order : {"name", "date", "rating"}) {
        Indexes all = _filtered_channels(big, few, view("kind:live"), ordered(order), "");
        Indexes some = _filtered_channels(big, few, view("favorites"), ordered(order), "");
        // The favourites in the order in which the whole view lists them. Sorting only those four
        // has to give the same sequence, ties included.
        Indexes expected;
        for (Catalog::Index i : all)
            if (i % 20 == 0)
                expected.push_back(i);
        EXPECT_EQ(some, expected) << order;
        EXPECT_EQ(all.size(), 70u);
    }
}

TEST_F(CatalogueFilter, ViewsHoldTheirEntriesAndHideAdultOnes)
{
    struct Case {
        CatalogueView view;
        Indexes expected;
    };
    // Favourites hold every type whatever kind the view was opened with, and they keep catalogue
    // order. Recent sorts by time: 11 at 400, 13 at 300, 9 at 200 and 6 at 100. A key that is not
    // known shows the whole catalogue without its adult entries.
    const Case cases[] = {
        {view("kind:live"), {0, 1, 2, 3}},
        {view("kind:live", "live", true), {0, 1, 2, 3, 4}},
        {view("kind:series", "series"), {13, 14}},
        {view("favorites", "movie"), {1, 6, 13}},
        {view("favorites", "movie", true), {1, 4, 6, 11, 13}},
        // Most recently opened first; the live channel's time is ignored.
        {view("recent", "movie"), {13, 9, 6}},
        {view("recent", "movie", true), {11, 13, 9, 6}},
        {view("somewhere"), {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 12, 13, 14}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filtered(c.view), c.expected) << c.view.view_key << " " << c.view.show_adult;
}

TEST_F(CatalogueFilter, RecentHoldsTheTwentyLatestTitles)
{
    std::vector<Channel> channels;
    CatalogueMarks played;
    for (int i = 0; i < 30; ++i) {
        channels.push_back(entry("T" + std::to_string(i), i % 2 ? "movie" : "series", "G"));
        // Since 7 and 30 have no common factor, (i * 7) % 30 takes each value from 0 to 29 once.
        // The times are all different and out of step with the catalogue order, so the result
        // cannot be right by accident.
        played.played.emplace_back(i, 1000.0 + (i * 7) % 30);
    }
    CatalogueFilterKeys many(std::make_shared<const Catalog>(make_catalog(channels)), THIS_YEAR);
    Indexes recent = _filtered_channels(many, played, view("recent"), {}, "");
    ASSERT_EQ(recent.size(), MAX_RECENT);
    // Position k has to hold the entry with the time 1029 - k. The first is entry 17, because 17 *
    // 7 = 119 and 119 % 30 = 29. This also shows that the list is sorted before it is shortened.
    for (size_t k = 0; k < recent.size(); ++k)
        EXPECT_EQ(1000.0 + (recent[k] * 7) % 30, 1029.0 - static_cast<double>(k));
}

TEST_F(CatalogueFilter, DropDownsNarrowOnlyWhereTheyShow)
{
    struct Case {
        const char *what;
        CatalogueView view;
        FilterSelection selection;
        Indexes expected;
    };
    // Spells out all the choices of a selection. An absent group means that none is chosen, while
    // the type and the year use an empty text for that and the rating uses 0.
    auto with = [](std::string type, std::optional<std::string> group, std::string year,
                   double rating, std::string order = "provider") {
        return FilterSelection{std::move(type), std::move(group), std::move(year), rating,
                               std::move(order)};
    };
    // A choice only counts in a view that shows its control. A year and a rating left over from
    // movies therefore do not empty live TV, and a type does nothing in a view that holds a single
    // kind. Group names are compared exactly, so "Noticias" leaves out entry 2, whose group is
    // "noticias".
    const Case cases[] = {
        {"group", view("kind:movie", "movie"), with("", "Acción", "", 0), {5, 6, 9}},
        {"group is exact", view("kind:live"), with("", "Noticias", "", 0), {0}},
        {"unknown group", view("kind:live"), with("", "Cine", "", 0), {}},
        {"year", view("kind:movie", "movie"), with("", {}, "1999", 0), {6, 10, 12}},
        {"year from a name", view("kind:movie", "movie"), with("", {}, "2010", 0), {5}},
        {"rating", view("kind:movie", "movie"), with("", {}, "", 8.0), {6, 9, 12}},
        {"all three", view("kind:movie", "movie"), with("", "Acción", "1999", 8.0), {6}},
        {"year and rating hidden in live",
         view("kind:live"),
         with("", {}, "1999", 9.0),
         {0, 1, 2, 3}},
        {"type hidden in a kind view", view("kind:live"), with("movie", {}, "", 0), {0, 1, 2, 3}},
        {"type in favourites", view("favorites", "live"), with("movie", {}, "", 0), {6}},
        {"type and group in favourites",
         view("favorites", "live"),
         with("series", "Drama", "", 0, "name"),
         {13}},
        {"type in recent", view("recent", "live"), with("series", {}, "", 0), {13}},
        {"year in favourites of a live view",
         view("favorites", "live"),
         with("", {}, "1999", 0),
         {6}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filtered(c.view, c.selection), c.expected) << c.what;
}

TEST_F(CatalogueFilter, SearchIgnoresAccentsAndCaseAndNarrowsTheView)
{
    struct Case {
        CatalogueView view;
        const char *search;
        Indexes expected;
    };
    // Every word of the search has to match, and the kind of an entry can be searched too: "viv"
    // finds all the live channels although no name contains it, and "pelicula 1999" finds the
    // movies of that year. A search without letters or digits, such as "!!", narrows nothing.
    const Case cases[] = {
        {view("kind:live"), "espana", {1}},
        {view("kind:live"), "ESPAÑA", {1}},
        {view("kind:live"), "  UNO ", {0}},
        {view("kind:live"), "viv", {0, 1, 2, 3}},
        {view("kind:live"), "!!", {0, 1, 2, 3}},
        {view("kind:live"), "matrix", {}},
        {view("kind:movie", "movie"), "AGUILA", {5}},
        {view("kind:movie", "movie"), "pelicula 1999", {6, 10, 12}},
        {view("favorites"), "pelicula", {6}},
        {view("favorites"), "noche", {}},
        {view("favorites", "live", true), "noche", {11}},
        {view("recent"), "serie", {13}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filtered(c.view, {}, c.search), c.expected) << c.view.view_key << " " << c.search;
    // Searching keeps the chosen order. The two names are equal once folded, so the catalogue
    // position decides.
    EXPECT_EQ(filtered(view("kind:movie", "movie"), ordered("name"), "Matrix"), (Indexes{6, 12}));
}

// Each step of a typed search, answered from the list before it where it
// only narrows, gives exactly what a fresh filter gives.
TEST_F(CatalogueFilter, ASearchThatGrowsIsAnsweredFromTheListBefore)
{
    // Shared, because the filter compares the keys of one call with those of the next to see
    // whether the catalogue is still the same.
    auto shared_keys = std::make_shared<const CatalogueFilterKeys>(small_catalogue(), THIS_YEAR);
    FilterSelection dramas = ordered("name");
    dramas.group = "Drama";
    struct Step {
        CatalogueView view;
        FilterSelection selection;
        const char *search;
        // Whether the answer is expected to come from the list before it and not from a new
        // search.
        bool narrowed;
    };
    // The steps depend on their order, as each is judged against the one before. A search narrows
    // when its words extend the earlier ones or add to them: "ma" to "mat 1999" does, and so does
    // repeating the same text. "matrix 1999 pelicula" to "matri" does not, since the earlier list
    // may lack entries that the shorter text finds.
    const Step steps[] = {
        {view("kind:movie", "movie"), ordered("rating"), "", false},
        {view("kind:movie", "movie"), ordered("rating"), "m", true},
        {view("kind:movie", "movie"), ordered("rating"), "ma", true},
        {view("kind:movie", "movie"), ordered("rating"), "mat 1999", true},
        {view("kind:movie", "movie"), ordered("rating"), "matrix 1999", true},
        {view("kind:movie", "movie"), ordered("rating"), "MATRIX 1999 pelicula", true},
        // Fewer letters, another word, another order or view: a fresh search.
        {view("kind:movie", "movie"), ordered("rating"), "matri", false},
        {view("kind:movie", "movie"), ordered("rating"), "amor", false},
        {view("kind:movie", "movie"), ordered("date"), "amor", false},
        {view("kind:movie", "movie"), dramas, "a", false},
        {view("kind:movie", "movie"), dramas, "a 19", true},
        {view("favorites"), {}, "a 19", false},
        {view("favorites"), {}, "a 19", true},
        {view("kind:live"), {}, "", false},
        {view("kind:live"), {}, "canal", true},
    };
    NarrowingFilter filter;
    for (const Step &step : steps) {
        Indexes got = filter.filtered(shared_keys, marks, step.view, step.selection, step.search);
        // The flag alone would not reveal a wrong list, so each answer is also compared with a
        // filter that has no memory.
        EXPECT_EQ(got,
                  _filtered_channels(*shared_keys, marks, step.view, step.selection, step.search))
            << step.view.view_key << " " << step.search;
        EXPECT_EQ(filter.narrowed(), step.narrowed) << step.view.view_key << " " << step.search;
    }
    // New marks or a new catalogue start again.
    CatalogueMarks more = marks;
    more.favorites.push_back(0);
    // "canal u" extends the "canal" of the last step in the same view, so only the changed marks
    // can be the reason for starting again.
    filter.filtered(shared_keys, more, view("kind:live"), {}, "canal u");
    EXPECT_FALSE(filter.narrowed());
    // The content is equal but the object is new, and that is enough to count as another
    // catalogue.
    auto other_keys = std::make_shared<const CatalogueFilterKeys>(small_catalogue(), THIS_YEAR);
    EXPECT_EQ(filter.filtered(other_keys, more, view("kind:live"), {}, "canal uno"), (Indexes{0}));
    EXPECT_FALSE(filter.narrowed());
    // Entries found besides their words are never narrowed from.
    const Indexes found = {2};
    filter.filtered(other_keys, more, view("kind:live"), {}, "uno", found);
    // By its words "uno x" extends "uno"; it is the extra entry in the earlier call that forces
    // the new search.
    EXPECT_EQ(filter.filtered(other_keys, more, view("kind:live"), {}, "uno x"), Indexes{});
    EXPECT_FALSE(filter.narrowed());
}

TEST_F(CatalogueFilter, EntriesFoundBesidesTheirWordsStillPassTheView)
{
    // As if the guide found channels 2 and 4 and movie 6 by a programme title.
    const Indexes found = {2, 4, 6};
    auto with_found = [&](const CatalogueView &v, const char *search, FilterSelection selection) {
        return _filtered_channels(keys, marks, v, selection, search, found);
    };
    // No entry matches "zzz", so whatever comes back was found by other means. Entry 4 is dropped
    // as adult and entry 6 as a movie.
    EXPECT_EQ(with_found(view("kind:live"), "zzz", {}), (Indexes{2}));
    // The match by name and the extra entry are merged in catalogue order.
    EXPECT_EQ(with_found(view("kind:live"), "espana", {}), (Indexes{1, 2}));
    EXPECT_EQ(with_found(view("kind:live", "live", true), "zzz", {}), (Indexes{2, 4}));
    FilterSelection sports;
    sports.group = "Deportes";
    // Entry 2 belongs to "noticias", so the group drops it like any other entry.
    EXPECT_EQ(with_found(view("kind:live"), "zzz", sports), (Indexes{}));
    EXPECT_EQ(with_found(view("kind:live"), "zzz", ordered("name")), (Indexes{2}));
    // Without a search nothing is added.
    EXPECT_EQ(with_found(view("kind:live"), "", {}), (Indexes{0, 1, 2, 3}));
}

TEST_F(CatalogueFilter, ControlsOfEachView)
{
    FilterSelection wanted;
    wanted.order = "rating";
    FilterControls movie = _sync_filter_controls(keys, marks, view("kind:movie", "movie"), wanted);
    EXPECT_FALSE(movie.type_shown);
    EXPECT_TRUE(movie.group_shown && movie.year_shown && movie.rating_shown);
    // "Adultos" is missing because its only entry is hidden.
    EXPECT_EQ(movie.groups, (std::vector<std::string>{"Acción", "Drama"}));
    // 2099 lists no year; the year of a name does.
    EXPECT_EQ(movie.years, (std::vector<std::string>{"2021", "2010", "1999", "1998"}));
    EXPECT_EQ(movie.order_options.size(), 4u);
    EXPECT_EQ(movie.selection.order, "rating");
    // The rows count from 0 in the order provider, name, date and rating.
    EXPECT_EQ(movie.order_row(), 3u);

    // Back in live TV the chosen rating order is not offered.
    FilterControls live = _sync_filter_controls(keys, marks, view("kind:live"), movie.selection);
    EXPECT_FALSE(live.type_shown || live.year_shown || live.rating_shown);
    EXPECT_TRUE(live.group_shown);
    // Groups that differ only in case both show; the adult entry's does not.
    EXPECT_EQ(live.groups, (std::vector<std::string>{"Deportes", "Noticias", "noticias"}));
    ASSERT_EQ(live.order_options.size(), 2u);
    EXPECT_EQ(live.order_options[1].label, "Nombre A–Z");
    EXPECT_EQ(live.selection.order, "provider");
    EXPECT_EQ(live.order_row(), 0u);

    FilterControls adult = _sync_filter_controls(keys, marks, view("kind:live", "live", true), {});
    // Entry 4 is the only one in this group, so the group appears just when adult entries are
    // shown.
    EXPECT_EQ(adult.groups.back(), "Variedades");

    wanted.type = "live";
    FilterControls recent = _sync_filter_controls(keys, marks, view("recent", "live"), wanted);
    EXPECT_TRUE(recent.type_shown && recent.year_shown && recent.rating_shown);
    // One row for all types, then movies and series. Live is not offered because channels do not
    // enter the recent list, so the wanted type is reset while the rating order, which is offered,
    // stays.
    ASSERT_EQ(recent.type_options.size(), 3u);
    EXPECT_EQ(recent.type_options[1].value, "movie");
    EXPECT_EQ(recent.selection.type, "");
    EXPECT_EQ(recent.selection.order, "rating");
}

TEST_F(CatalogueFilter, ChoicesNoLongerOfferedFallBackToTheFirstRow)
{
    FilterSelection wanted;
    wanted.type = "movie";
    wanted.group = "Drama";
    wanted.year = "1999";
    wanted.min_rating = 7.0;
    // Favourite movies are all in "Acción": the group falls back, the type stays.
    FilterControls favorites = _sync_filter_controls(keys, marks, view("favorites"), wanted);
    EXPECT_EQ(favorites.groups, (std::vector<std::string>{"Acción"}));
    EXPECT_EQ(favorites.selection.type, "movie");
    // Row 0 is the choice that filters nothing, so live is row 1 and movies are row 2.
    EXPECT_EQ(favorites.type_row(), 2u);
    EXPECT_FALSE(favorites.selection.group);
    EXPECT_EQ(favorites.group_row(), 0u);
    EXPECT_EQ(favorites.selection.year, "1999");
    EXPECT_EQ(favorites.year_row(), 1u);
    EXPECT_EQ(favorites.selection.min_rating, 7.0);
    EXPECT_EQ(favorites.rating_row(), 2u);

    // A preferred group narrows the years to its entries.
    wanted = {};
    wanted.group = "Acción";
    wanted.year = "1998";
    FilterControls movie = _sync_filter_controls(keys, marks, view("kind:movie", "movie"), wanted);
    EXPECT_EQ(movie.selection.group, "Acción");
    EXPECT_EQ(movie.group_row(), 1u);
    // Entries 9, 5 and 6 give these years. 1998 belongs only to a movie in "Drama", so the wanted
    // year is dropped.
    EXPECT_EQ(movie.years, (std::vector<std::string>{"2021", "2010", "1999"}));
    EXPECT_EQ(movie.selection.year, "");

    // A view without entries offers no group.
    CatalogueMarks none;
    FilterControls empty = _sync_filter_controls(keys, none, view("favorites"), wanted);
    EXPECT_FALSE(empty.group_shown);
    EXPECT_TRUE(empty.groups.empty() && empty.years.empty());
    // The wanted group and year both go, since there is no entry left that could offer them.
    EXPECT_EQ(empty.selection, FilterSelection{});
}

TEST_F(CatalogueFilter, MarksAndTheClearButton)
{
    struct Case {
        const char *what;
        CatalogueView view;
        FilterSelection wanted;
        const char *search;
        FilterIndicators expected;
    };
    FilterSelection year;
    year.year = "1999";
    FilterSelection rating;
    rating.min_rating = 9.0;
    FilterSelection group;
    group.group = "Deportes";
    FilterSelection type;
    type.type = "series";
    // The expected values stand in the order type, group, year, rating, search, clear button
    // shown, clear button marked. An order on its own shows the button without marking it, because
    // it hides no entry, and a search of blanks counts as none.
    const Case cases[] = {
        {"nothing", view("kind:movie", "movie"), {}, "", {}},
        {"only an order",
         view("kind:movie", "movie"),
         ordered("date"),
         " ",
         {false, false, false, false, false, true, false}},
        {"a year",
         view("kind:movie", "movie"),
         year,
         "",
         {false, false, true, false, false, true, true}},
        {"a hidden rating", view("kind:live"), rating, "", {}},
        {"a group and a search",
         view("kind:live"),
         group,
         " x ",
         {false, true, false, false, true, true, true}},
        {"a type", view("favorites"), type, "", {true, false, false, false, false, true, true}},
    };
    for (const Case &c : cases) {
        // The marks are computed from the synced controls and not from what was wanted, so a
        // rating that the live view does not show leaves no mark.
        FilterControls controls = _sync_filter_controls(keys, marks, c.view, c.wanted);
        FilterIndicators got = _sync_filter_indicators(controls, c.search);
        const FilterIndicators &e = c.expected;
        // Gathers the seven flags into one comparison, so a failure prints them together.
        EXPECT_EQ((std::vector<bool>{got.type, got.group, got.year, got.rating, got.search,
                                     got.clear_shown, got.clear_marked}),
                  (std::vector<bool>{e.type, e.group, e.year, e.rating, e.search, e.clear_shown,
                                     e.clear_marked}))
            << c.what;
    }
}

TEST_F(CatalogueFilter, NarrowingNamesEachActiveFilter)
{
    FilterSelection wanted;
    wanted.type = "movie";
    wanted.group = "Acción";
    wanted.year = "1999";
    wanted.min_rating = 8.0;
    wanted.order = "name";
    // Favourites are used because this view can show all four filters at once. Entry 6 meets them
    // all, so none is reset by the sync. The order is set as well, to show that the text does not
    // mention it.
    FilterControls all = _sync_filter_controls(keys, marks, view("favorites"), wanted);
    Narrowing narrowing = _active_narrowing(all, "  Matrix ");
    EXPECT_EQ(narrowing.filters_text(), "Contenido: Películas · Grupo: Acción · Año: 1999 · "
                                        "Calificación: 8+ estrellas");
    EXPECT_EQ(narrowing.search, "Matrix");

    // The same controls give English text after the switch, so the labels are looked up when the
    // text is made. The group name comes from the catalogue and is not translated.
    set_language("en");
    EXPECT_EQ(_active_narrowing(all, "").filters_text(),
              "Content: Movies · Group: Acción · Year: 1999 · Rating: 8+ stars");
    // The checks that follow expect Spanish again.
    set_language("es");

    // An order or a hidden control never narrows.
    wanted = ordered("name");
    // Live TV has no rating control, so of these two choices only the group may be named.
    wanted.min_rating = 8.0;
    wanted.group = "Deportes";
    FilterControls live = _sync_filter_controls(keys, marks, view("kind:live"), wanted);
    Narrowing only_group = _active_narrowing(live, "");
    EXPECT_EQ(only_group.filters, (std::vector<std::string>{"Grupo: Deportes"}));
    EXPECT_EQ(only_group.search, "");
    EXPECT_FALSE(only_group.empty());
    EXPECT_TRUE(_active_narrowing(
                    _sync_filter_controls(keys, marks, view("kind:live"), ordered("name")), " \t")
                    .empty());
}

TEST(CatalogueMarksTest, ComeFromTheLibrary)
{
    Library library;
    library.replace({"Lista",
                     "",
                     make_catalog({entry("Uno", "live", "G"), entry("Dos", "movie", "G"),
                                   entry("Tres", "series", "G")}),
                     {}});
    // The last entry is marked before the first, while the marks are expected by ascending
    // position and not in the order of marking.
    library.toggle_favorite(library.channels()[2].id_text());
    library.toggle_favorite(library.channels()[0].id_text());
    library.mark_played(library.channels()[1].id_text());
    CatalogueMarks marks = CatalogueMarks::of(library);
    EXPECT_EQ(marks.favorites, (Indexes{0, 2}));
    ASSERT_EQ(marks.played.size(), 1u);
    EXPECT_EQ(marks.played[0].first, 1u);
    EXPECT_GT(marks.played[0].second, 0.0);

    // Marks are positions in the library's catalogue, so the keys have to be built from that same
    // catalogue to be used with them.
    CatalogueFilterKeys keys(library.catalog(), THIS_YEAR);
    EXPECT_TRUE(keys.is_for(library.catalog()));
    // Runs the marks through the filter: the one title that was played is the whole recent list.
    EXPECT_EQ(_filtered_channels(keys, marks, view("recent"), {}, ""), (Indexes{1}));
}

} // namespace
