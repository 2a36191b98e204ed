// The local library's rows: episodes grouped behind their series, the
// detail line, filtering, searching and sorting.
#include <gtest/gtest.h>

#include "base/language.h"
#include "downloads/local_library.h"

using namespace orvalis;

namespace {

// An item as it looks after its download ended: the status is fixed to "done", and a movie leaves
// series and season empty. A size of 0, the default, drops the size from the detail line.
DownloadItem done(std::string id, std::string title, std::string kind, std::string series = "",
                  std::string season = "", int64_t size = 0, double added = 0)
{
    DownloadItem it;
    it.id = std::move(id);
    it.title = std::move(title);
    it.kind = std::move(kind);
    it.series = std::move(series);
    it.season = std::move(season);
    it.total_bytes = size;
    it.added_at = added;
    it.status = "done";
    return it;
}

std::vector<std::string> titles(const std::vector<LibraryEntry> &entries)
{
    std::vector<std::string> out;
    for (const auto &entry : entries)
        out.push_back(entry.title);
    return out;
}

// The positions index into entries and set the order of the result. A position outside the list
// makes at() throw, so a wrong index fails the test instead of reading past the end.
std::vector<std::string> titles(const std::vector<LibraryEntry> &entries,
                                const std::vector<uint32_t> &positions)
{
    std::vector<std::string> out;
    for (uint32_t position : positions)
        out.push_back(entries.at(position).title);
    return out;
}

class LocalLibrary : public ::testing::Test
{
  protected:
    void SetUp() override { set_language("es"); }

    // Episode e2 stands before e1 and the two movies lie at opposite ends, so the expected
    // grouping and order cannot come from the input order alone. Row sizes and added times all
    // differ, which leaves one right order for each sort.
    std::vector<DownloadItem> items{
        done("m1", "Ágata y el mar", "movie", "", "", 3 * 1024 * 1024, 10),
        done("e2", "Piloto 2", "episode", "Norte", "Temporada 1", 1024 * 1024, 30),
        done("e1", "Piloto 1", "episode", "Norte", "Temporada 1", 1024 * 1024, 20),
        done("s1", "Suelto", "episode", "Sur", "Temporada 2", 0, 40),
        done("m2", "Zorro", "movie", "", "", 512, 5),
    };
    // 0.426 shows as "42 %": the share is cut, not rounded, which would give 43.
    WatchedFraction watched = [](const std::string &id) { return id == "m2" ? 0.426 : 0.0; };
};

TEST_F(LocalLibrary, EpisodesOfOneSeriesShareARow)
{
    auto entries = build_library_entries(items, watched);
    // The checks below pick rows by index, so a wrong count or order has to stop the test here.
    ASSERT_EQ(titles(entries),
              (std::vector<std::string>{"Ágata y el mar", "Zorro", "Norte", "Suelto"}));
    const auto &series = entries[2];
    EXPECT_EQ(series.key, "series:Norte");
    EXPECT_TRUE(series.is_series());
    EXPECT_EQ(series.detail, "Serie · 2 episodios · 2,0 MB");
    EXPECT_EQ(series.size, 2 * 1024 * 1024);
    // The series row takes the time of its newest episode: 30 out of 30 and 20.
    EXPECT_EQ(series.added_at, 30);
    EXPECT_EQ(series.items.front().id, "e1"); // sorted by season, then title
    // Two downloads stand behind this row, so it has no single item id to give.
    EXPECT_EQ(series.item_id(), "");
    // A lone episode stays a row of its own; the watched share shows.
    EXPECT_EQ(entries[3].kind, "episode");
    // The size of 0 leaves no size part between the kind and the season.
    EXPECT_EQ(entries[3].detail, "Episodio · Temporada 2");
    EXPECT_EQ(entries[1].detail, "Película · 512 B · Vista 42 %");
}

TEST_F(LocalLibrary, FilterSearchAndSort)
{
    auto entries = build_library_entries(items, watched);
    // An unknown filter or sort acts like "all" and "recent", and a query of blanks hides nothing.
    // Sorted by time the rows run 40, 30, 10, 5; by size 3 MiB, 2 MiB, 512 bytes, 0.
    struct Case {
        const char *filter;
        const char *query;
        const char *sort;
        std::vector<std::string> shown;
    } cases[] = {
        {"all", "", "recent", {"Suelto", "Norte", "Ágata y el mar", "Zorro"}},
        {"movie", "", "name", {"Ágata y el mar", "Zorro"}},
        {"series", "", "recent", {"Suelto", "Norte"}},
        {"all", "agata", "recent", {"Ágata y el mar"}},
        // Through the detail line: the lone episode and "2 episodios".
        {"all", "episodio", "recent", {"Suelto", "Norte"}},
        {"all", "temporada 2", "recent", {"Suelto"}},
        {"all", "", "size", {"Ágata y el mar", "Norte", "Zorro", "Suelto"}},
        {"unknown", "  ", "unknown", {"Suelto", "Norte", "Ágata y el mar", "Zorro"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(titles(entries, visible_positions(entries, c.filter, c.query, c.sort)), c.shown)
            << c.filter << " / " << c.query << " / " << c.sort;
}

TEST_F(LocalLibrary, CountSaysWhenTheViewNarrows)
{
    EXPECT_EQ(library_count_text(3, 10), "EN TU EQUIPO · 3 de 10");
    EXPECT_EQ(library_count_text(10, 10), "EN TU EQUIPO · 10");
    set_language("en");
    EXPECT_EQ(library_count_text(3, 10), "ON YOUR COMPUTER · 3 of 10");
    // The detail text is stored in the entries, so they are built again after the language change:
    // "episodio" does not contain "episode".
    auto entries = build_library_entries(items, watched);
    EXPECT_EQ(titles(entries, visible_positions(entries, "all", "episode", "recent")),
              (std::vector<std::string>{"Suelto", "Norte"}));
}

} // namespace
