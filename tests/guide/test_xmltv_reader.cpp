// The XMLTV reader against real guide files and made edge cases: counts,
// times in UTC, texts, malformed documents, hostile ones, and pieces of any
// size giving the same result.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guide/xmltv_reader.h"
#include "guide/xmltv_time.h"
#include "tests/guide/guide_test_support.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

using test::read_xmltv;
using test::ReadGuide;
using test::xmltv_document;
using test::xmltv_fixture;

TEST(XmltvTime, ReadsEveryFormAsUtc)
{
    const int64_t base = utc_seconds(2024, 3, 1, 18, 30, 15);
    struct Case {
        const char *text;
        std::optional<int64_t> utc;
    } cases[] = {
        {"20240301183015", base},
        {"20240301183015 +0000", base},
        {"20240301183015 +0130", base - 5400},
        {"20240301183015 -0330", base + 12600},
        {"20240301183015-0330", base + 12600},
        {"20240301183015 Z", base},
        {"20240301183015 GMT", base},
        {"20240301193015 BST", base},
        {"202403011830", base - 15},
        {"2024030118", base - 30 * 60 - 15},
        {"20240301", utc_seconds(2024, 3, 1)},
        {"  20240301183015  ", base},
        {"20240229000000", utc_seconds(2024, 2, 29)},
        {"20231231235960", utc_seconds(2023, 12, 31, 23, 59, 59)}, // a leap second
        {"20230229000000", std::nullopt},                          // no such day
        {"20241301000000", std::nullopt},
        {"20240301246000", std::nullopt},
        {"2024030118301", std::nullopt}, // an odd number of digits
        {"2024", std::nullopt},
        {"", std::nullopt},
        {"20240301183015 CET", std::nullopt},
        {"20240301183015 +01", std::nullopt},
        {"20240301183015 +2500", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_xmltv_time(c.text), c.utc) << c.text;
    EXPECT_EQ(utc_seconds(1970, 1, 1), 0);
    EXPECT_EQ(utc_seconds(2000, 3, 1), 951868800);
}

TEST(XmltvReader, ReadsEveryFixtureWhole)
{
    struct Case {
        const char *file;
        size_t channels, programmes, skipped, faults;
    } cases[] = {
        {"iptv-org-epg-ontvtonight-uk-2021-03-13.xml", 98, 2691, 0, 0},
        {"iptv-org-epg-epgshare01-ar-2025-02-08.xml", 2, 203, 0, 0},
        {"iptv-org-epg-makrodigital-2025-02-16.xml", 1, 66, 0, 0},
        {"made-no-offset.xml", 3, 9, 0, 0},
        {"made-broken.xml", 2, 4, 3, 2},
        {"xmltv-test.xml", 2, 1, 0, 0},
        {"xmltv-simple.xml", 0, 2, 0, 0},
        {"xmltv-overlap.xml", 0, 14, 0, 0},
        {"xmltv-attrs.xml", 0, 1, 0, 0},
        {"xmltv-test_empty.xml", 0, 1, 0, 0},
        {"xmltv-whitespace.xml", 0, 5, 0, 0},
        {"xmltv-x-whatever.xml", 0, 2, 0, 0},
        {"xmltv-test_livre.xml", 0, 1, 0, 0},
        {"xmltv-intervals.xml", 0, 6, 0, 0},
        {"xmltv-clump.xml", 0, 2, 0, 0},
        {"xmltv-amp.xml", 0, 2, 0, 0},
        {"xmltv-dups.xml", 0, 7, 0, 0},
    };
    for (const Case &c : cases) {
        std::string bytes = xmltv_fixture(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        // Pieces of one byte, of a few bytes and the whole file read alike:
        // where a piece ends never changes what is read or skipped.
        ReadGuide whole = read_xmltv(bytes);
        for (size_t piece :
             {size_t(1), size_t(5), size_t(7), size_t(11), size_t(64), size_t(4096)}) {
            ReadGuide pieces = read_xmltv(bytes, piece);
            ASSERT_EQ(pieces.programmes.size(), whole.programmes.size()) << c.file << " " << piece;
            for (size_t i = 0; i < whole.programmes.size(); ++i) {
                EXPECT_EQ(pieces.programmes[i].title, whole.programmes[i].title) << c.file;
                EXPECT_EQ(pieces.programmes[i].start, whole.programmes[i].start) << c.file;
            }
            EXPECT_EQ(pieces.stats.skipped, whole.stats.skipped) << c.file << " " << piece;
        }
        EXPECT_EQ(whole.channels.size(), c.channels) << c.file;
        EXPECT_EQ(whole.programmes.size(), c.programmes) << c.file;
        EXPECT_EQ(whole.stats.programmes, c.programmes) << c.file;
        EXPECT_EQ(whole.stats.skipped, c.skipped) << c.file;
        EXPECT_EQ(whole.stats.faults, c.faults) << c.file;
    }
}

TEST(XmltvReader, TimesOfEveryZoneAreUtc)
{
    ReadGuide guide = read_xmltv(xmltv_fixture("made-no-offset.xml"));
    struct Expected {
        const char *channel, *title;
        int64_t start, stop;
    } expected[] = {
        {"utc.example", "Late News", utc_seconds(2024, 3, 1, 22, 0),
         utc_seconds(2024, 3, 1, 23, 30)},
        {"utc.example", "Midnight Movie", utc_seconds(2024, 3, 1, 23, 30),
         utc_seconds(2024, 3, 2, 1, 15)},
        {"utc.example", "Short Form Times", utc_seconds(2024, 3, 2, 1, 15),
         utc_seconds(2024, 3, 2, 2, 0)},
        {"utc.example", "New Year Special", utc_seconds(2023, 12, 31, 23, 0),
         utc_seconds(2024, 1, 1, 1, 0)},
        {"plus0530.example", "Across Local Midnight", utc_seconds(2024, 3, 1, 17, 30),
         utc_seconds(2024, 3, 1, 19, 0)},
        {"plus0530.example", "Across UTC Midnight", utc_seconds(2024, 3, 1, 23, 30),
         utc_seconds(2024, 3, 2, 0, 30)},
        {"minus0330.example", "Local Evening, Next UTC Day", utc_seconds(2024, 3, 2, 0, 30),
         utc_seconds(2024, 3, 2, 2, 30)},
        {"minus0330.example", "Across Local Midnight", utc_seconds(2024, 3, 2, 3, 0),
         utc_seconds(2024, 3, 2, 4, 30)},
        {"plus0530.example", "Mixed Forms", utc_seconds(2024, 3, 2, 18, 30),
         utc_seconds(2024, 3, 2, 20, 0)},
    };
    ASSERT_EQ(guide.programmes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const GuideProgramme &p = guide.programmes[i];
        EXPECT_EQ(p.channel, expected[i].channel);
        EXPECT_EQ(p.title, expected[i].title);
        EXPECT_EQ(p.start, expected[i].start) << p.title;
        EXPECT_EQ(p.stop, expected[i].stop) << p.title;
        EXPECT_FALSE(p.open_end);
    }
    ASSERT_EQ(guide.channels.size(), 3u);
    EXPECT_EQ(guide.channels[1].id, "plus0530.example");
    EXPECT_EQ(guide.channels[1].display_names,
              (std::vector<std::string>{"Plus Five Thirty", "प्लस साढ़े पाँच"}));
}

TEST(XmltvReader, KeepsTheTextsAProgrammeShows)
{
    ReadGuide test = read_xmltv(xmltv_fixture("xmltv-test.xml"));
    ASSERT_EQ(test.programmes.size(), 1u);
    const GuideProgramme &rich = test.programmes[0];
    EXPECT_EQ(rich.channel, "3sat.de");
    EXPECT_EQ(rich.start, utc_seconds(2000, 6, 3, 16, 33));
    EXPECT_TRUE(rich.open_end);
    EXPECT_EQ(rich.length, 3600);
    EXPECT_EQ(rich.title, "blah");
    EXPECT_EQ(rich.description, "Blah Blah Blah.");
    EXPECT_EQ(rich.category, "Comedy");
    EXPECT_EQ(rich.episode_num, "3x10"); // "2 . 9 . 0/1", counted from zero
    EXPECT_EQ(rich.icon, "http://image.example.com/dgXPhzNJH8H.jpg");
    EXPECT_EQ(test.channels[1].display_names, (std::vector<std::string>{"ARD", "Das Erste"}));

    // Entities, white space made single, text around unknown markup.
    ReadGuide amp = read_xmltv(xmltv_fixture("xmltv-amp.xml"));
    EXPECT_EQ(amp.programmes[0].title, "Ampersand Land");
    EXPECT_EQ(amp.programmes[0].description, "& hello && there &amp; everyone < &< <amp;");
    ReadGuide spaces = read_xmltv(xmltv_fixture("xmltv-whitespace.xml"));
    for (const GuideProgramme &p : spaces.programmes)
        EXPECT_EQ(p.title.find("  "), std::string::npos) << p.title;
    ReadGuide extra = read_xmltv(xmltv_fixture("xmltv-x-whatever.xml"));
    EXPECT_EQ(extra.programmes[0].title, "The Phil Silvers Show");
    EXPECT_EQ(extra.programmes[1].sub_title, "Meet the Propaniacs");
    EXPECT_EQ(extra.programmes[1].description,
              "Bobby tours with a comedy troupe who specialize in propane-related mirth.");

    // ISO-8859-1 comes out as UTF-8; right-to-left text stays as it is.
    EXPECT_EQ(read_xmltv(xmltv_fixture("xmltv-test_livre.xml")).programmes[0].title, "£");
    ReadGuide arabic = read_xmltv(xmltv_fixture("iptv-org-epg-epgshare01-ar-2025-02-08.xml"));
    EXPECT_NE(arabic.programmes[0].title.find("\xD8"), std::string::npos);

    // The on-screen number wins; an "xmltv_ns" one without a season.
    ReadGuide numbers = read_xmltv(xmltv_document(
        R"(<programme start="20240301180000" channel="a"><title>x</title>
             <episode-num system="xmltv_ns">0.4.</episode-num>
             <episode-num system="onscreen">T1 E5</episode-num></programme>
           <programme start="20240301190000" channel="a"><title>y</title>
             <episode-num system="xmltv_ns">.11/20.</episode-num></programme>
           <programme start="20240301200000" channel="a"><title>z</title>
             <episode-num system="xmltv_ns">1.2.</episode-num>
             <length units="hours">2</length></programme>)"));
    ASSERT_EQ(numbers.programmes.size(), 3u);
    EXPECT_EQ(numbers.programmes[0].episode_num, "T1 E5");
    EXPECT_EQ(numbers.programmes[1].episode_num, "E12");
    EXPECT_EQ(numbers.programmes[2].episode_num, "2x3");
    EXPECT_EQ(numbers.programmes[2].length, 7200);
}

TEST(XmltvReader, KeepsWhatIsWellFormedAroundEachFault)
{
    ReadGuide broken = read_xmltv(xmltv_fixture("made-broken.xml"));
    std::vector<std::string> titles;
    for (const GuideProgramme &p : broken.programmes)
        titles.push_back(p.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"A Good Programme", "No Stop Time",
                                                "Unknown Channel", "After The Ampersand"}));
    EXPECT_EQ(broken.programmes[3].channel, "two.example");
    EXPECT_EQ(broken.programmes[3].start, utc_seconds(2024, 3, 1, 20, 0));
    // The ampersand, the start after the stop and the cut-off end.
    EXPECT_EQ(broken.stats.skipped, 3u);
    EXPECT_EQ(broken.stats.first_fault, "line 30: not well-formed (invalid token)");

    // Faults of other kinds: a missing attribute, a mismatched tag, a
    // broken start tag, an unreadable start; each loses its own programme.
    ReadGuide mixed = read_xmltv(xmltv_document(
        R"(<programme start="20240301180000" channel="a"><title>one</title></programme>
           <programme channel="a"><title>no start</title></programme>
           <programme start="20240301190000" channel="a"><title>bad</sub-title></programme>
           <programme start="20240301200000" channel="a"><title>two</title></programme>
           <programme start="20240301210000" channel=a><title>unquoted</title></programme>
           <programme start="soon" channel="a"><title>unreadable</title></programme>
           <programme start="20240301220000" channel="a"><title>three</title></programme>)"));
    ASSERT_EQ(mixed.programmes.size(), 3u);
    EXPECT_EQ(mixed.programmes[2].title, "three");
    EXPECT_EQ(mixed.stats.skipped, 4u);
    EXPECT_EQ(mixed.stats.faults, 2u);

    // An unreadable stop is no stop.
    ReadGuide stop = read_xmltv(xmltv_document(
        R"(<programme start="20240301180000" stop="later" channel="a"><title>x</title></programme>)"));
    ASSERT_EQ(stop.programmes.size(), 1u);
    EXPECT_TRUE(stop.programmes[0].open_end);
}

TEST(XmltvReader, NeverResolvesExternalEntitiesOrTheDtd)
{
    std::filesystem::path secret = test::test_root() / "secret.txt";
    test::write_file(secret, "top secret words");
    std::filesystem::path dtd = test::test_root() / "evil.dtd";
    test::write_file(dtd, "<!ENTITY fromdtd \"words from the dtd\">");
    std::string uri = "file://" + secret.string();
    std::string document =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"file://" + dtd.string() +
        "\" [\n<!ENTITY xxe SYSTEM \"" + uri +
        "\">\n]>\n<tv><programme start=\"20240301180000\" channel=\"a\">"
        "<title>before &xxe; after</title><desc>&fromdtd;</desc></programme>"
        "<programme start=\"20240301190000\" channel=\"a\"><title>next</title></programme></tv>";
    ReadGuide guide = read_xmltv(document);
    for (const GuideProgramme &p : guide.programmes) {
        EXPECT_EQ(p.title.find("secret"), std::string::npos);
        EXPECT_EQ(p.description.find("words"), std::string::npos);
    }
    ASSERT_FALSE(guide.programmes.empty());
    EXPECT_EQ(guide.programmes.back().title, "next");

    // Entities that expand a billion times are refused by expat's guard.
    std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY a0 \"lol lol lol lol\">\n";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int k = 0; k < 10; ++k)
                ten += "&a" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">\n";
    laughs += "]>\n<tv><programme start=\"20240301180000\" channel=\"a\"><title>&a9;</title>"
              "</programme></tv>";
    auto began = std::chrono::steady_clock::now();
    ReadGuide bomb = read_xmltv(laughs);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    for (const GuideProgramme &p : bomb.programmes)
        EXPECT_LE(p.title.size(), 512u);
}

TEST(XmltvReader, BoundsWhatOneElementHolds)
{
    // A comment of 20 MiB is a fault, not 20 MiB held; the programmes
    // around it are read.
    std::string body =
        R"(<programme start="20240301180000" channel="a"><title>before</title></programme>
<!-- )";
    body.append(20 * 1024 * 1024, 'c');
    body += R"( -->
<programme start="20240301190000" channel="a"><title>after</title>)";
    body += "<desc>" + std::string(100000, 'd') + "</desc></programme>";
    ReadGuide guide = read_xmltv(xmltv_document(body), 64 * 1024);
    ASSERT_EQ(guide.programmes.size(), 2u);
    EXPECT_EQ(guide.programmes[0].title, "before");
    EXPECT_EQ(guide.programmes[1].title, "after");
    EXPECT_EQ(guide.programmes[1].description.size(), 16u * 1024);
    EXPECT_EQ(guide.stats.faults, 1u);
}

TEST(XmltvReader, ReadsEncodingsExpatDoesNotKnow)
{
    // windows-1252 through GLib: 0x80 is the euro sign.
    ReadGuide windows = read_xmltv(
        "<?xml version=\"1.0\" encoding=\"windows-1252\"?><tv><programme start=\"20240301180000\" "
        "channel=\"a\"><title>5 \x80 \xE9t\xE9</title></programme></tv>");
    ASSERT_EQ(windows.programmes.size(), 1u);
    EXPECT_EQ(windows.programmes[0].title, "5 € été");
    // A name nobody knows: read as UTF-8.
    ReadGuide unknown = read_xmltv(
        "<?xml version=\"1.0\" encoding=\"x-made-up\"?><tv><programme start=\"20240301180000\" "
        "channel=\"a\"><title>Canción</title></programme></tv>",
        5);
    ASSERT_EQ(unknown.programmes.size(), 1u);
    EXPECT_EQ(unknown.programmes[0].title, "Canción");
}

} // namespace
} // namespace orvalis
