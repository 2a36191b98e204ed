// The compact catalogue against the record type it stands for: every text,
// identifier, adult flag, record and search answer must be the record's.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/snapshot_file.h"
#include "catalog/catalog.h"
#include "catalog/m3u_reader.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

Channel entry(std::string name, std::string url, std::string group = std::string(DEFAULT_GROUP))
{
    Channel channel;
    channel.name = std::move(name);
    channel.url = std::move(url);
    channel.group = std::move(group);
    return channel;
}

EntryFields fields(std::string_view name, std::string_view url,
                   std::string_view group = DEFAULT_GROUP, int8_t adult = -1)
{
    EntryFields made;
    made.name = name;
    made.url = url;
    made.group = group;
    made.adult = adult;
    return made;
}

std::string record_of(const Channel &channel)
{
    JsonWriter out;
    channel.to_dict(out, false);
    return out.take();
}

std::string record_of(const Catalog &catalog, Catalog::Index index)
{
    JsonWriter out;
    catalog.write_record(index, out);
    return out.take();
}

// The channels whose texts stress the store: shared and unshared prefixes,
// texts with no separator, NUL bytes, sizes that need several length bytes,
// an unknown content type, stored adult flags both ways.
std::vector<Channel> awkward_channels()
{
    std::vector<Channel> channels;
    channels.push_back(entry("Uno", "http://cdn.example.com/live/user/pass/1.ts", "Noticias"));
    channels.push_back(entry("Dos", "http://cdn.example.com/live/user/pass/2.ts", "Noticias"));
    channels.push_back(entry("Sin barra", "udp:239.0.0.1", ""));
    channels.push_back(entry(std::string("Con\0nulo", 8), "http://a/b", "G\0H"));
    Channel big =
        entry(std::string(20000, 'x'), "http://big.example.com/" + std::string(200000, 'y'));
    big.plot = std::string(70000, 'p');
    channels.push_back(big);
    Channel radio = entry("Radio Uno", "http://radio.example.com/stream");
    radio.content_type = "radio";
    radio.logo = "logo.png";
    radio.tvg_id = "xtream:host:user:radio:7";
    channels.push_back(radio);
    Channel stored = entry("XXX Nada", "http://x/1", "Kids");
    stored.set_adult(false);
    channels.push_back(stored);
    Channel marked = entry("Familia", "http://x/2", "Kids");
    marked.set_adult(true);
    channels.push_back(marked);
    Channel movie = entry("Película Ñandú", "xtream://movie/5.mkv", "Cine | Estrenos");
    movie.content_type = "movie";
    movie.rating = "7.5";
    movie.release_date = "2021-03-04";
    movie.search_terms = "Drama Penélope Cruz";
    movie.plot = "Una historia.";
    movie.logo = "https://image.tmdb.org/t/p/w600/abc.jpg";
    movie.tvg_id = "   ";
    channels.push_back(movie);
    return channels;
}

TEST(CatalogStore, GivesBackEveryTextIdentifierFlagAndRecord)
{
    std::vector<Channel> channels = awkward_channels();
    Catalog catalog = make_catalog(channels);
    ASSERT_EQ(catalog.size(), channels.size());
    for (Catalog::Index i = 0; i < catalog.size(); ++i) {
        SCOPED_TRACE(i);
        const Channel &want = channels[i];
        EntryView view = catalog[i];
        EXPECT_EQ(view.name(), want.name);
        EXPECT_EQ(view.url(), want.url);
        EXPECT_EQ(view.group(), want.group);
        EXPECT_EQ(view.logo(), want.logo);
        EXPECT_EQ(view.tvg_id(), want.tvg_id);
        EXPECT_EQ(view.content_type(), want.content_type);
        EXPECT_EQ(view.plot(), want.plot);
        EXPECT_EQ(view.id_text(), want.id());
        EXPECT_EQ(view.is_adult(), want.is_adult());
        EXPECT_EQ(view.search_text(), want.search_text());
        EXPECT_EQ(record_of(catalog, i), record_of(want));
    }
    EXPECT_EQ(catalog[5].kind(), ContentKind::OTHER);
    EXPECT_FALSE(catalog[6].is_adult()) << "a stored flag wins over the rule";
    EXPECT_TRUE(catalog[7].is_adult());
}

std::vector<Catalog::Index> record_hits(const std::vector<Channel> &channels,
                                        const std::vector<std::string> &terms);

TEST(CatalogStore, ReadBackFromItsFileGivesEveryRecordAndTakesMoreEntries)
{
    std::vector<Channel> channels = awkward_channels();
    const fs::path file = test::test_root() / "cache" / "store.snapshot";
    {
        Catalog written = make_catalog(channels);
        SnapshotWriter out;
        written.write_store(out);
        out.write(file, 1, FileIdentity{});
    }
    std::optional<SnapshotReader> in = SnapshotReader::open(file, 1, std::nullopt);
    ASSERT_TRUE(in);
    std::optional<Catalog> catalog = Catalog::read_store(*in);
    ASSERT_TRUE(catalog);
    in.reset();
    fs::remove(file);
    // Entries added after reading go to a part of their own; the entries
    // read keep their texts, whose file is gone by now.
    Channel added = entry("Añadido", "http://añadido.example.com/1.ts", "Nuevos");
    added.plot = "Después de leer";
    catalog->add(added);
    channels.push_back(added);
    ASSERT_EQ(catalog->size(), channels.size());
    for (Catalog::Index i = 0; i < catalog->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*catalog)[i].url(), channels[i].url);
        EXPECT_EQ((*catalog)[i].search_text(), channels[i].search_text());
        EXPECT_EQ(record_of(*catalog, i), record_of(channels[i]));
    }
    EXPECT_EQ(catalog->search(search_tokens("despues leer")),
              (std::vector<Catalog::Index>{static_cast<Catalog::Index>(channels.size() - 1)}));
    // The words read back are searched where they lie in the file.
    for (const char *query : {"a", "tv", "nuevos", "pelicula", "zzzz"}) {
        std::vector<std::string> terms = search_tokens(query);
        EXPECT_EQ(catalog->search(terms), record_hits(channels, terms)) << query;
    }
}

TEST(CatalogStore, MoreDistinctPrefixesThanTheTableHoldsKeepTheirTexts)
{
    Catalog catalog;
    constexpr size_t COUNT = 70000; // beyond the 65,535 prefixes a piece numbers
    for (size_t i = 0; i < COUNT; ++i) {
        std::string url = "http://host-" + std::to_string(i) + ".example.com/live.ts";
        catalog.add(fields("C", url));
    }
    for (size_t i : {size_t(0), size_t(65534), size_t(65535), COUNT - 1})
        EXPECT_EQ(catalog[static_cast<Catalog::Index>(i)].url(),
                  "http://host-" + std::to_string(i) + ".example.com/live.ts");
}

TEST(CatalogStore, JoinedPartsKeepTheirEntriesGroupsAndSearch)
{
    std::vector<Channel> first = {entry("Alpha", "http://a/1", "Noticias"),
                                  entry("Beta", "http://a/2", "Deportes")};
    std::vector<Channel> second = {entry("Gamma", "http://b/1", "Deportes"),
                                   entry("Delta", "http://b/2", "Adultos")};
    Catalog catalog = make_catalog(first);
    catalog.append(make_catalog(second));
    catalog.append(Catalog());
    ASSERT_EQ(catalog.size(), 4u);
    EXPECT_EQ(catalog[2].name(), "Gamma");
    EXPECT_EQ(catalog[3].url(), "http://b/2");
    EXPECT_EQ(catalog.group_count(), 3u) << "equal groups of two parts are one group";
    EXPECT_EQ(catalog.group_of(1), catalog.group_of(2));
    EXPECT_TRUE(catalog[3].is_adult());
    EXPECT_EQ(catalog.search(search_tokens("deportes")), (std::vector<Catalog::Index>{1, 2}));
    EXPECT_EQ(catalog.search(search_tokens("ta")), (std::vector<Catalog::Index>{1, 3}));
}

// What is added after a mark and rolled back leaves no trace: not its
// entries, nor the groups, ratings and prefixes only it brought.
TEST(CatalogStore, RollingBackForgetsWhatCameAfterTheMark)
{
    Catalog catalog;
    for (std::string_view name : {"Alpha", "Beta"})
        catalog.add(fields(name, "http://cdn.example.com/live/a/1.ts", "Noticias"));
    Catalog::Mark mark = catalog.mark();
    EntryFields rated = fields("Gamma", "http://other.example.com/vod/b/2.mp4", "Cine");
    rated.rating = "7.5";
    for (int i = 0; i < 3; ++i)
        catalog.add(rated);
    catalog.roll_back(mark);
    EXPECT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog.group_count(), 1u);
    EXPECT_TRUE(catalog.search(search_tokens("gamma")).empty());
    EXPECT_TRUE(catalog.search(search_tokens("cine")).empty());

    EntryFields after = fields("Delta", "http://other.example.com/vod/b/3.mp4", "Series");
    catalog.add(after);
    ASSERT_EQ(catalog.size(), 3u);
    EXPECT_EQ(catalog[2].name(), "Delta");
    EXPECT_EQ(catalog[2].url(), "http://other.example.com/vod/b/3.mp4");
    EXPECT_EQ(catalog[2].rating(), "");
    EXPECT_EQ(catalog.group_name(catalog.group_of(2)), "Series");
    EXPECT_EQ(catalog[1].url(), "http://cdn.example.com/live/a/1.ts");
    EXPECT_EQ(catalog.search(search_tokens("delta")), (std::vector<Catalog::Index>{2}));
    EXPECT_TRUE(catalog.search(search_tokens("gamma")).empty());
}

TEST(CatalogStore, RenamedGroupsDecideTheAdultRule)
{
    // A provider list names its categories by number until the lists are joined.
    Catalog catalog;
    catalog.add(fields("Película", "xtream://movie/1.mp4", "7"));
    catalog.add(fields("Otra", "xtream://movie/2.mp4", "8"));
    catalog.add(fields("Marcada", "xtream://movie/3.mp4", "7", 0));
    catalog.rename_groups(
        [](std::string_view id) { return std::string(id == "7" ? "XXX Adultos" : "Familia"); });
    EXPECT_EQ(catalog[0].group(), "XXX Adultos");
    EXPECT_TRUE(catalog[0].is_adult());
    EXPECT_FALSE(catalog[1].is_adult());
    EXPECT_FALSE(catalog[2].is_adult());
    EXPECT_EQ(catalog.search(search_tokens("adultos")), (std::vector<Catalog::Index>{0, 2}));
}

TEST(CatalogStore, NamesDecideTheAdultRuleAsTheRecordDoes)
{
    // Names near the rule's edges: a sign inside a longer token, folded
    // accents and full-width letters, "18" with and without its "+".
    const std::pair<const char *, bool> names[] = {
        {"Canal 18+", true},    {"Canal 18", false},      {"Canal+18+", false},
        {"1818+", false},       {"a+porn", false},        {"Pórnó Club", true},
        {"ＸＸＸ Night", true}, {"Sexy Erótica", true},   {"Heroic Tales", false},
        {"Porn", true},         {"Noticias 2018", false}, {"Sport 18+HD", true},
        {"Canal Ñandú", false}, {"erot ic", false},       {"Новости 18+", true},
    };
    std::vector<Channel> channels;
    for (const auto &[name, adult] : names)
        channels.push_back(entry(name, "http://x/1", "General"));
    Catalog catalog = make_catalog(channels);
    for (Catalog::Index i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i].is_adult(), names[i].second) << names[i].first;
        EXPECT_EQ(catalog[i].is_adult(), channels[i].is_adult()) << names[i].first;
    }
}

// The entries the record type's own search finds, in order.
std::vector<Catalog::Index> record_hits(const std::vector<Channel> &channels,
                                        const std::vector<std::string> &terms)
{
    std::vector<Catalog::Index> hits;
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].matches_search(terms))
            hits.push_back(static_cast<Catalog::Index>(i));
    return hits;
}

// Search over a real playlist answers as the record type's search does, for
// queries that meet names, groups, numbers, content words, parts of words,
// accents and several terms.
TEST(CatalogStore, SearchFindsWhatTheRecordTypeFinds)
{
    Playlist playlist =
        load_file(fs::path(ORVALIS_FIXTURES_DIR) / "m3u" / "iptv-org-all-streams-2022-02-22.m3u");
    std::vector<Channel> channels = to_channels(playlist.channels);
    for (const char *query :
         {"news", "NEWS hd", "tv", "en vivo", "viv", "españa", "espana", "18+", "720p", "1080",
          "movies kids", "zzzz", "a", "cnn international", "ру", "Película", "music 24"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> terms = search_tokens(query);
        EXPECT_EQ(playlist.channels.search(terms), record_hits(channels, terms));
        for (Catalog::Index i : {Catalog::Index(0), Catalog::Index(channels.size() / 2)})
            EXPECT_EQ(playlist.channels.matches_search(i, terms),
                      channels[i].matches_search(terms));
    }
}

// A catalogue with megabytes of search words is searched a stretch per
// core: the stretches' answers, joined, are the same as one scan's, for a
// first term found only in the words, one a group also holds, and terms
// found in the entries on either side of a stretch's edge.
TEST(CatalogStore, ALargeCatalogueIsSearchedAsASmallOneIs)
{
    Playlist playlist =
        load_file(fs::path(ORVALIS_FIXTURES_DIR) / "m3u" / "iptv-org-all-streams-2022-02-22.m3u");
    std::vector<Channel> channels = to_channels(playlist.channels);
    const char *plots[] = {"Documental sobre la historia de la radio y la television publica",
                           "Noticias del dia, deportes y el tiempo en directo",
                           "Pelicula de aventuras rodada en Almeria con musica original"};
    // Twice over, the second time with long plots, as films have.
    size_t count = channels.size();
    for (size_t i = 0; i < count; ++i) {
        Channel film = channels[i];
        film.plot.clear();
        while (film.plot.size() < 300)
            film.plot += std::string(plots[i % 3]) + " " + film.name + " ";
        channels.push_back(film);
    }
    Catalog catalog = make_catalog(channels);
    for (const char *query : {"cnn international", "news", "historia tv", "almeria 1080", "zzzz",
                              "radio noticias", "a"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> terms = search_tokens(query);
        EXPECT_EQ(catalog.search(terms), record_hits(channels, terms));
    }
}

TEST(CatalogStore, KindsAreCounted)
{
    std::vector<Channel> channels(5, entry("X", "http://x"));
    channels[1].content_type = "movie";
    channels[2].content_type = "movie";
    channels[3].content_type = "series";
    channels[4].content_type = "episode";
    std::array<size_t, 5> counts = make_catalog(channels).kind_counts();
    EXPECT_EQ(counts, (std::array<size_t, 5>{1, 2, 1, 1, 0}));
}

// A catalogue is shared with workers as an immutable snapshot.
TEST(CatalogStore, ReadsFromSeveralThreadsAtOnce)
{
    auto catalog = std::make_shared<const Catalog>(make_catalog(awkward_channels()));
    std::vector<std::thread> readers;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([catalog, &wrong] {
            for (int round = 0; round < 200; ++round) {
                if (catalog->search(search_tokens("noticias")) != std::vector<Catalog::Index>{0, 1})
                    ++wrong;
                if ((*catalog)[8].url() != "xtream://movie/5.mkv")
                    ++wrong;
            }
        });
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace orvalis
