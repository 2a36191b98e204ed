/*
 * Pins down how a channel derives its identifier, adult flag and search text from its fields, and
 * how it is written to JSON and read back. Channels are built by make or parsed by from_dict, then
 * compared with fixed tables of expected answers. Search is checked in layers: first the
 * normalising of text into words, then the splitting of a query into terms, then the matching of
 * those terms against a channel. Two tests use random texts and compare the result with a simpler
 * way of getting the same answer.
 */
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "base/json_writer.h"
#include "base/unicode_text.h"
#include "catalog/channel.h"
#include "catalog/search_rules.h"

namespace orvalis {
namespace {

// The default group is the one from_dict gives to a record without a group.
Channel make(std::string name, std::string group = "Sin categoría", std::string url = "http://x/1")
{
    Channel channel;
    channel.name = std::move(name);
    channel.group = std::move(group);
    channel.url = std::move(url);
    return channel;
}

TEST(ChannelId, ComesFromTrimmedTvgIdElseNameNulAddress)
{
    // The blanks around "abc" include a no-break space, which must be trimmed like the ASCII ones.
    Channel with_tvg = make("Canal 1");
    with_tvg.tvg_id = " \tabc\u00A0";
    EXPECT_EQ(with_tvg.id(), "a9993e364706816a");

    // A tvg_id of blanks alone counts as missing, so the identifier comes from the name and
    // address instead.
    Channel blank_tvg = make("Canal 1");
    blank_tvg.tvg_id = "   ";
    EXPECT_EQ(blank_tvg.id(), "a46f92d9572d7dc5");
    EXPECT_EQ(make("Canal 1", "x", "http://x/2").id(), "b4e03480f4aa686c");

    // Name, group and address all differ from the first channel, so only the trimmed tvg_id can
    // make the two identifiers equal.
    Channel other = make("Otro", "y", "http://y");
    other.tvg_id = "abc";
    EXPECT_EQ(other.id(), with_tvg.id()) << "same tvg-id, same identifier";
}

TEST(ChannelId, IsCachedAndCanBeGiven)
{
    // The first call to id() fixes the identifier, so fields that feed it must be set before then;
    // the later change of name has no effect.
    Channel channel = make("Canal 1");
    std::string first = channel.id();
    channel.name = "Renamed";
    EXPECT_EQ(channel.id(), first);

    Channel local = make("Archivo");
    local.set_id("download-7");
    EXPECT_EQ(local.id(), "download-7");
}

struct AdultCase {
    const char *name;
    const char *group;
    bool adult;
};

TEST(ChannelAdult, RuleTable)
{
    // Names and groups follow different rules: "Adult Swim" counts as a group but not as a name.
    // The VIP mark needs its sign on both sides. "18+" counts after a space or "|", but not
    // straight after a letter or a plus, so "VIP|18+" is adult while "Sport18+" and "+18+" are
    // not.
    const AdultCase cases[] = {
        {"Canal 18+", "General", true},
        {"Adult Swim", "Kids", false},
        {"Cartoons", "Adult Swim", true},
        {"Canal", "❌ VIP ❌", true},
        {"Canal", "❌ VIP", false},
        {"Canal", "✖️VIP✖️", true},
        {"Canal", "Noche 🔞", true},
        {"Pornstar TV", "General", true},
        {"Eroticism", "General", true},
        {"XXXtra", "General", true},
        {"XXL Sports", "Deportes", false},
        {"Canal", "ADULTOS", true},
        {"Canal", "Películas Eróticas", true},
        {"Adultos Mayores", "Noticias", false},
        {"Canal", "+18+", false},
        {"Canal", "VIP|18+", true},
        {"Noticias", "Sport18+", false},
    };
    for (const AdultCase &c : cases) {
        EXPECT_EQ(make(c.name, c.group).is_adult(), c.adult) << c.name << " / " << c.group;
    }
}

TEST(ChannelAdult, StoredFlagWinsOverRule)
{
    // Parsed values point into the parser's own memory and the next parse overwrites them, so the
    // first record is used up before the second is parsed.
    simdjson::dom::parser parser;
    auto record = parser.parse(
        std::string_view(R"({"name":"XXX Hot","url":"http://x","group":"Adult","adult":false})"));
    // Both name and group would suggest adult, yet the stored false decides.
    EXPECT_FALSE(Channel::from_dict(record.value()).is_adult());
    auto unknown =
        parser.parse(std::string_view(R"({"name":"XXX Hot","url":"http://x","adult":"no"})"));
    // The text "no" is not a boolean, so it is ignored and the name decides by the rule.
    EXPECT_TRUE(Channel::from_dict(unknown.value()).is_adult());
}

TEST(SearchNormalisation, Table)
{
    // Accents and compatibility forms are folded to plain letters and digits, and whatever is not
    // a letter a-z or a digit after that separates words. Cyrillic and Japanese text therefore
    // vanishes, leaving "24" of "Канал 24 日本". Separators at either end leave no space behind.
    const std::pair<const char *, const char *> cases[] = {
        {"ESPAÑA", "espana"},
        {"  Canal+ Sport_HD!! ", "canal sport hd"},
        {"Straße", "strasse"},
        {"Ｆｕｌｌ　ＨＤ ①", "full hd 1"},
        {"ﬁlm Ⅻ", "film xii"},
        {"Канал 24 日本", "24"},
        {"Çà et là — déjà vu", "ca et la deja vu"},
        {"e\u0301te\u0301", "ete"},
        {"🔥hot🔥news", "hot news"},
        {"", ""},
        {"a-b  c.d_e", "a b c d e"},
        {"über9Ñ x", "uber9n x"},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(normalize_search(input), expected) << input;
        // Appended to words already there, one space joins them.
        std::string after = "ya";
        append_words_of(after, input);
        // An input without words must add nothing, not even the joining space.
        EXPECT_EQ(after, *expected ? "ya " + std::string(expected) : "ya") << input;
    }
}

TEST(SearchNormalisation, LongTextsGiveTheWordsOfTheirFoldedForm)
{
    // Texts long enough to be read in blocks, made of pieces that put word
    // starts, runs of separators and non-ASCII characters on every side of a
    // block's edge.
    const char *pieces[] = {"a", "Z9", " ", "--", ", ", "é", "Ñu", "日本", "ﬁ", "!", "0", "\t"};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    GRand *rand = g_rand_new_with_seed(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The upper bound is excluded, so a text has 0 to 59 pieces.
        int count = g_rand_int_range(rand, 0, 60);
        for (int i = 0; i < count; ++i)
            text += pieces[g_rand_int_range(rand, 0, std::size(pieces))];
        // Starting both empty and with a word checks when the joining space is added.
        for (const std::string &before : {std::string(), std::string("ya")}) {
            // The expected words take two steps, folding the whole text and then picking out its
            // words; append_words_of must reach the same result from the raw text in one call.
            std::string folded, expected = before, words = before;
            append_folded(folded, text);
            append_search_words(expected, folded);
            append_words_of(words, text);
            ASSERT_EQ(words, expected) << '"' << before << "\" + \"" << text << '"';
        }
    }
    g_rand_free(rand);
}

TEST(SearchTokens, KeepOrderAndDuplicatesDropPunctuation)
{
    EXPECT_EQ(search_tokens("Película"), std::vector<std::string>{"pelicula"});
    EXPECT_EQ(search_tokens("18+"), std::vector<std::string>{"18"});
    // Repeated terms are kept; only case and punctuation are lost.
    EXPECT_EQ(search_tokens("tv TV news"), (std::vector<std::string>{"tv", "tv", "news"}));
    EXPECT_TRUE(search_tokens("").empty());
    EXPECT_TRUE(search_tokens(" ¡¿!?+ ").empty());
}

TEST(ChannelSearch, MatchesContentTermsFieldsAndSubstrings)
{
    // Each channel has a different content type, because the type itself adds words to the search
    // text.
    Channel live = make("La 1 HD", "España");
    Channel movie = make("Amélie", "Cine francés");
    movie.content_type = "movie";
    movie.release_date = "2001";
    movie.rating = "8.3";
    Channel episode = make("Piloto", "Temporada 1");
    episode.content_type = "episode";
    episode.number = "S01E01";
    Channel unknown = make("Raro", "Otros");
    // A type the search does not know adds no words, as the full search text checked at the end
    // shows.
    unknown.content_type = "podcast";
    unknown.search_terms = "ES Spanish";

    struct Case {
        const char *query;
        bool live, movie, episode, unknown;
    };
    // "Película", "TV", "cap" and "viv" match through words of the content type, the last two as
    // parts of words. Terms may come in any order, so "2001 amelie" finds what "amelie 2001" does.
    // "8 3" finds the rating "8.3", whose point separates two words. An empty query has no terms
    // and matches every channel.
    const Case cases[] = {
        {"Película", false, true, false, false},
        {"TV", true, false, false, false},
        {"cap", false, false, true, false},
        {"viv", true, false, false, false},
        {"espana", true, false, false, false},
        {"ESPAÑA", true, false, false, false},
        {"amelie 2001", false, true, false, false},
        {"2001 amelie", false, true, false, false},
        {"s01e01", false, false, true, false},
        {"temporada", false, false, true, false},
        {"spanish", false, false, false, true},
        {"8 3", false, true, false, false},
        {"", true, true, true, true},
        {"zzz", false, false, false, false},
    };
    for (const Case &c : cases) {
        auto terms = search_tokens(c.query);
        EXPECT_EQ(live.matches_search(terms), c.live) << c.query;
        EXPECT_EQ(movie.matches_search(terms), c.movie) << c.query;
        EXPECT_EQ(episode.matches_search(terms), c.episode) << c.query;
        EXPECT_EQ(unknown.matches_search(terms), c.unknown) << c.query;
    }
    EXPECT_EQ(unknown.search_text(), "raro otros es spanish");
}

TEST(ChannelSearch, SubstringSearchAgreesWithFindAtEveryOffset)
{
    // Few letters make many near-misses, at every position of the blocks the
    // search works in.
    GRand *rand = g_rand_new_with_seed(7);
    for (int round = 0; round < 2000; ++round) {
        // With group and content type empty, the search text comes from the random name alone.
        Channel channel = make("", "");
        channel.content_type = "";
        // Gives 1 to 79 characters; the term below gets 1 to 5, and no space, since a term is a
        // single word.
        size_t length = static_cast<size_t>(g_rand_int_range(rand, 1, 80));
        for (size_t i = 0; i < length; ++i)
            channel.name.push_back("ab1 "[g_rand_int_range(rand, 0, 4)]);
        std::string term;
        size_t term_length = static_cast<size_t>(g_rand_int_range(rand, 1, 6));
        for (size_t i = 0; i < term_length; ++i)
            term.push_back("ab1"[g_rand_int_range(rand, 0, 3)]);
        // The comparison uses the normalised text, not the name, because runs of spaces in the
        // name are reduced there.
        const std::string &text = channel.search_text();
        EXPECT_EQ(channel.matches_search({term}), text.find(term) != std::string::npos)
            << '"' << text << "\" / " << term;
    }
    g_rand_free(rand);
}

TEST(ChannelSearch, OnlyTheFirst320CodePointsOfThePlotCount)
{
    Channel channel = make("Film");
    channel.content_type = "movie";
    channel.plot = std::string(300, 'a') + "ñññññññññññññññññññ" + " inside" + " outside";
    // 300 + 19 code points, then the space: "inside" starts at 320.
    Channel early = channel;
    // With fewer ñ, "inside" falls wholly within the limit and "outside" beyond it. Each ñ takes
    // two bytes in UTF-8, so a limit counted in bytes would end before "inside" and fail this
    // case.
    early.plot = std::string(300, 'a') + "ñññññññññññññ inside outside";
    EXPECT_FALSE(channel.matches_search({"inside"}));
    EXPECT_TRUE(early.matches_search({"inside"}));
    EXPECT_FALSE(early.matches_search({"outside"}));
}

TEST(ChannelRecord, WrittenInKeyOrderCompactAndUnescaped)
{
    // The quotes must be escaped, while the letters outside ASCII are written as they are.
    Channel channel = make("Canal \"Ñ\"", "Niños", "http://x/ñ");
    channel.tvg_id = "c.es";
    channel.favorite = true;
    // A whole number of seconds must keep its ".0" in the record.
    channel.last_played = 1700000000.0;
    JsonWriter out;
    channel.to_dict(out);
    EXPECT_EQ(
        out.str(),
        R"({"name":"Canal \"Ñ\"","url":"http://x/ñ","group":"Niños","logo":"","tvg_id":"c.es",)"
        R"("number":"","favorite":true,"last_played":1700000000.0,"content_type":"live",)"
        R"("plot":"","rating":"","release_date":"","search_terms":"","adult":false})");

    JsonWriter catalogue;
    // False leaves out the two fields that belong to the user's use of the channel rather than to
    // the catalogue.
    channel.to_dict(catalogue, false);
    EXPECT_EQ(catalogue.str().find("favorite"), std::string::npos);
    EXPECT_EQ(catalogue.str().find("last_played"), std::string::npos);
}

TEST(ChannelRecord, RoundTripKeepsFieldsIdentifierAndFlag)
{
    // The line separator U+2028 and the newline, like the tab in the plot below, test that
    // escaping and parsing undo each other.
    Channel channel = make("Película \u2028 nueva\n", "Cine", "http://x/m");
    channel.logo = "http://x/l.png";
    channel.number = "7";
    channel.favorite = true;
    // A quarter has an exact binary form, and the value must come back equal to the last bit.
    channel.last_played = 1712345678.25;
    channel.content_type = "movie";
    channel.plot = "Tab\there";
    channel.rating = "7.5";
    channel.release_date = "2020";
    channel.search_terms = "es";
    channel.set_adult(true);

    JsonWriter out;
    channel.to_dict(out);
    simdjson::dom::parser parser;
    Channel back = Channel::from_dict(parser.parse(out.str()).value());
    EXPECT_EQ(back.name, channel.name);
    EXPECT_EQ(back.url, channel.url);
    EXPECT_EQ(back.group, channel.group);
    EXPECT_EQ(back.logo, channel.logo);
    EXPECT_EQ(back.number, channel.number);
    EXPECT_TRUE(back.favorite);
    EXPECT_EQ(back.last_played, channel.last_played);
    EXPECT_EQ(back.content_type, "movie");
    EXPECT_EQ(back.plot, channel.plot);
    EXPECT_EQ(back.rating, "7.5");
    EXPECT_EQ(back.release_date, "2020");
    EXPECT_EQ(back.search_terms, "es");
    EXPECT_TRUE(back.is_adult());
    // The record does not carry the identifier; it is worked out again from the name and address,
    // so it matches only if both came back unchanged.
    EXPECT_EQ(back.id(), channel.id());
}

TEST(ChannelRecord, ReadingRules)
{
    simdjson::dom::parser parser;
    // All calls share one parser, whose document lasts only until the next parse, so each value
    // becomes a Channel at once.
    auto read = [&](const char *json) {
        return Channel::from_dict(parser.parse(std::string_view(json)).value());
    };

    // All of these are valid JSON, so the refusal comes from from_dict: two are not objects, one
    // lacks a name, one an address, and in the last the name is null.
    for (const char *bad : {R"([1,2])", R"("text")", R"({"url":"http://x"})", R"({"name":"A"})",
                            R"({"name":null,"url":"http://x"})"}) {
        EXPECT_THROW(read(bad), std::invalid_argument) << bad;
    }

    // An empty address is accepted where a missing one is not. Unknown keys are skipped, and an
    // "id" in the record does not become the identifier.
    Channel defaults = read(R"({"name":"A","url":"","extra":1,"id":"zzz"})");
    EXPECT_EQ(defaults.group, "Sin categoría");
    EXPECT_EQ(defaults.content_type, "live");
    EXPECT_FALSE(defaults.favorite);
    EXPECT_EQ(defaults.last_played, 0.0);
    EXPECT_NE(defaults.id(), "zzz");

    // Values of the wrong type keep the defaults; whole numbers are numbers.
    Channel odd = read(
        R"({"name":"A","url":"u","group":5,"favorite":"yes","last_played":1700000000,"number":7})");
    EXPECT_EQ(odd.group, "Sin categoría");
    EXPECT_FALSE(odd.favorite);
    EXPECT_EQ(odd.last_played, 1700000000.0);
    // The JSON number 7 is not text, so this text field stays empty.
    EXPECT_EQ(odd.number, "");
}

} // namespace
} // namespace orvalis
