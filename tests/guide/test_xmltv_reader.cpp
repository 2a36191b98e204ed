// The XMLTV reader against real guide files and made edge cases: counts,
// times in UTC, texts, malformed documents, hostile ones, and pieces of any
// size giving the same result.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/language.h"
#include "bench/xmltv_generator.h"
#include "guide/guide_error.h"
#include "guide/xmltv_reader.h"
#include "guide/xmltv_time.h"
#include "tests/guide/guide_test_support.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

using test::read_xmltv;
using test::ReadGuide;
using test::same_reading;
using test::xmltv_document;
using test::xmltv_fixture;

// Each row pairs a time text with the UTC second it must give, or nullopt where the text must be
// refused. An offset is taken off the local time, so 18:30:15 +0130 becomes 17:00:15 UTC, which is
// base - 5400, and -0330 adds 12600. Without a zone the text is taken as UTC. Shorter forms fill
// the lost fields with zero: "2024030118" is 18:00:00, or base less 30 minutes and 15 seconds.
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
    // Comparing whole optionals covers both outcomes at once: a refused text has to give nullopt,
    // and a time of 0 would not pass for it.
    for (const Case &c : cases)
        EXPECT_EQ(parse_xmltv_time(c.text), c.utc) << c.text;
    // The remaining two checks pin utc_seconds itself, because the table uses it to build its own
    // expected values and would miss an error shared by both sides.
    EXPECT_EQ(utc_seconds(1970, 1, 1), 0);
    // 1 March 2000 is day 11017 after the epoch, and 11017 * 86400 = 951868800. It comes out right
    // only if 2000 counts as a leap year, which a century year is when 400 divides it.
    EXPECT_EQ(utc_seconds(2000, 3, 1), 951868800);
}

// The two last counts differ on purpose. A fault is a place where the XML itself breaks, while
// skipped counts programmes that were lost for whatever reason. That is why made-broken.xml has 3
// skipped but 2 faults: a start after its stop is good XML that still loses its programme.
TEST(XmltvReader, ReadsEveryFixtureWhole)
{
    // A new row needs counts taken from the fixture itself, as these numbers are what ties the
    // reader to the real content. The comparison of piece sizes further down would also hold for a
    // reader that dropped the same programmes each time.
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
        // Stops with the file's name instead of a row of failed counts. Being an ASSERT, it ends
        // the whole test, so the fixtures after this one are not tried.
        ASSERT_FALSE(bytes.empty()) << c.file;
        // Pieces of one byte, of a few bytes and the whole file read alike:
        // where a piece ends never changes what is read or skipped.
        ReadGuide whole = read_xmltv(bytes);
        // The small sizes split tags, entities and multi-byte characters between two calls, so the
        // reader has to carry unfinished input over from one piece to the next.
        for (size_t piece :
             {size_t(1), size_t(5), size_t(7), size_t(11), size_t(64), size_t(4096)}) {
            ReadGuide pieces = read_xmltv(bytes, piece);
            // Has to be an ASSERT: the loop below indexes pieces.programmes by the length of
            // whole.programmes and would run past the end of a shorter list.
            ASSERT_EQ(pieces.programmes.size(), whole.programmes.size()) << c.file << " " << piece;
            for (size_t i = 0; i < whole.programmes.size(); ++i) {
                EXPECT_EQ(pieces.programmes[i].title, whole.programmes[i].title) << c.file;
                EXPECT_EQ(pieces.programmes[i].start, whole.programmes[i].start) << c.file;
            }
            EXPECT_EQ(pieces.stats.skipped, whole.stats.skipped) << c.file << " " << piece;
        }
        EXPECT_EQ(whole.channels.size(), c.channels) << c.file;
        EXPECT_EQ(whole.programmes.size(), c.programmes) << c.file;
        // The reader's own count must agree with the programmes it handed over, as the two are
        // kept separately.
        EXPECT_EQ(whole.stats.programmes, c.programmes) << c.file;
        EXPECT_EQ(whole.stats.skipped, c.skipped) << c.file;
        EXPECT_EQ(whole.stats.faults, c.faults) << c.file;
    }
}

// The rows follow the order the reader hands programmes over, which is not the order of time: the
// special of 31 December 2023 comes fourth. A reader that sorted by start would fail here. The
// rows also cross midnight on one side only: 17:30 to 19:00 UTC is 23:00 to 00:30 at +0530, so the
// local day changes while the UTC day does not.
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
    // Guards the indexing below, where programme i is held against row i.
    ASSERT_EQ(guide.programmes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const GuideProgramme &p = guide.programmes[i];
        EXPECT_EQ(p.channel, expected[i].channel);
        EXPECT_EQ(p.title, expected[i].title);
        EXPECT_EQ(p.start, expected[i].start) << p.title;
        EXPECT_EQ(p.stop, expected[i].stop) << p.title;
        // Each of these programmes has a stop that can be read, so none may be marked as running
        // to an unknown end.
        EXPECT_FALSE(p.open_end);
    }
    ASSERT_EQ(guide.channels.size(), 3u);
    EXPECT_EQ(guide.channels[1].id, "plus0530.example");
    // A channel can carry several names. They are kept in order and in their own script, with the
    // first one in front.
    EXPECT_EQ(guide.channels[1].display_names,
              (std::vector<std::string>{"Plus Five Thirty", "प्लस साढ़े पाँच"}));
}

// Walks the optional texts of a programme through small fixtures, then through a made document for
// episode numbers and lengths. Most of the fixture checks index programmes directly, relying on
// the counts that ReadsEveryFixtureWhole pins for the same files.
TEST(XmltvReader, KeepsTheTextsAProgrammeShows)
{
    ReadGuide test = read_xmltv(xmltv_fixture("xmltv-test.xml"));
    ASSERT_EQ(test.programmes.size(), 1u);
    const GuideProgramme &rich = test.programmes[0];
    EXPECT_EQ(rich.channel, "3sat.de");
    EXPECT_EQ(rich.start, utc_seconds(2000, 6, 3, 16, 33));
    // A programme without a usable stop stays open-ended even when it states a length. The 3600
    // seconds are kept in their own field and are not turned into a stop.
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
    // The expected text still contains one spelled-out entity. Entities are decoded exactly once,
    // so an ampersand that was escaped twice in the source comes out escaped once, and a second
    // pass over the text would break this.
    EXPECT_EQ(amp.programmes[0].description, "& hello && there &amp; everyone < &< <amp;");
    ReadGuide spaces = read_xmltv(xmltv_fixture("xmltv-whitespace.xml"));
    // Looks for two spaces in a row in each title, the sign that a run of white space was copied
    // instead of being made one space.
    for (const GuideProgramme &p : spaces.programmes)
        EXPECT_EQ(p.title.find("  "), std::string::npos) << p.title;
    ReadGuide extra = read_xmltv(xmltv_fixture("xmltv-x-whatever.xml"));
    EXPECT_EQ(extra.programmes[0].title, "The Phil Silvers Show");
    // The episode title has its own field and must not be joined to the title or the description.
    EXPECT_EQ(extra.programmes[1].sub_title, "Meet the Propaniacs");
    EXPECT_EQ(extra.programmes[1].description,
              "Bobby tours with a comedy troupe who specialize in propane-related mirth.");

    // ISO-8859-1 comes out as UTF-8; right-to-left text stays as it is.
    EXPECT_EQ(read_xmltv(xmltv_fixture("xmltv-test_livre.xml")).programmes[0].title, "£");
    ReadGuide arabic = read_xmltv(xmltv_fixture("iptv-org-epg-epgshare01-ar-2025-02-08.xml"));
    // 0xD8 is the first byte of the UTF-8 form of U+0600 to U+063F, a range of Arabic letters, so
    // finding it shows that the title came through as UTF-8 Arabic.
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
    // The checks that follow index all three programmes.
    ASSERT_EQ(numbers.programmes.size(), 3u);
    // The on-screen number stands second in the document and still wins, so the choice goes by
    // system and not by position. The other one, "0.4.", would have read 1x5.
    EXPECT_EQ(numbers.programmes[0].episode_num, "T1 E5");
    // In ".11/20." the season is empty, the episode is 11 counted from zero and 20 is the total.
    // The season and the total are left out and one is added, which gives E12.
    EXPECT_EQ(numbers.programmes[1].episode_num, "E12");
    EXPECT_EQ(numbers.programmes[2].episode_num, "2x3");
    // Lengths are held in seconds whatever unit the document uses: 2 hours * 3600 = 7200.
    EXPECT_EQ(numbers.programmes[2].length, 7200);
}

// After a fault the reader has to pick up again at a later programme with nothing left over from
// the broken one. The tests check which programmes survive and also how the losses are counted.
TEST(XmltvReader, KeepsWhatIsWellFormedAroundEachFault)
{
    ReadGuide broken = read_xmltv(xmltv_fixture("made-broken.xml"));
    std::vector<std::string> titles;
    for (const GuideProgramme &p : broken.programmes)
        titles.push_back(p.title);
    // Comparing the full list of titles catches a programme lost, doubled or moved by the restart,
    // which a bare count could miss.
    EXPECT_EQ(titles, (std::vector<std::string>{"A Good Programme", "No Stop Time",
                                                "Unknown Channel", "After The Ampersand"}));
    // The programme right after the ampersand must carry its own channel and start, not attributes
    // left from the one that was abandoned.
    EXPECT_EQ(broken.programmes[3].channel, "two.example");
    EXPECT_EQ(broken.programmes[3].start, utc_seconds(2024, 3, 1, 20, 0));
    // The ampersand, the start after the stop and the cut-off end.
    EXPECT_EQ(broken.stats.skipped, 3u);
    // Only the earliest fault keeps its message, though this fixture has two. The text is expat's
    // own wording with the line of the document put in front.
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
    // Three of seven survive, and the next checks index them.
    ASSERT_EQ(mixed.programmes.size(), 3u);
    EXPECT_EQ(mixed.programmes[2].title, "three");
    // The four lost are the missing start, the mismatched tag, the unquoted attribute and the
    // unreadable start. Only the mismatched tag and the unquoted attribute break the XML, hence 2
    // faults below. The other two parse well and are turned down for their content.
    EXPECT_EQ(mixed.stats.skipped, 4u);
    EXPECT_EQ(mixed.stats.faults, 2u);

    // An unreadable stop is no stop.
    ReadGuide stop = read_xmltv(xmltv_document(
        R"(<programme start="20240301180000" stop="later" channel="a"><title>x</title></programme>)"));
    ASSERT_EQ(stop.programmes.size(), 1u);
    // A bad stop costs less than a bad start: the programme is kept and marked open-ended, while
    // an unreadable start drops it, since it could not be placed in time.
    EXPECT_TRUE(stop.programmes[0].open_end);
}

// Both targets are real files with known words in them, so the test cannot pass just because there
// was nothing to load. The document points at one through an external entity and at the other
// through its DTD, then looks for those words in what was read.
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
    // The first programme may be kept without the entity or dropped altogether. Either is
    // accepted, as long as no word from the two files shows up.
    for (const GuideProgramme &p : guide.programmes) {
        EXPECT_EQ(p.title.find("secret"), std::string::npos);
        EXPECT_EQ(p.description.find("words"), std::string::npos);
    }
    // Needed twice over: the loop above passes on an empty list, and back() on an empty vector is
    // undefined.
    ASSERT_FALSE(guide.programmes.empty());
    EXPECT_EQ(guide.programmes.back().title, "next");

    // Entities that expand a billion times are refused by expat's guard.
    std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY a0 \"lol lol lol lol\">\n";
    // Each entity holds ten references to the one before it, so a9 stands for 10^9 copies of a0.
    // At 15 bytes a copy that would be about 15 GB of title from a document of a few hundred
    // bytes.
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
    // The limit on time is generous. It tells refusing the expansion from working through it and
    // does not measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // Whether the programme survives is left open. If it does, its title may hold at most 512
    // bytes.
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
    // The comment is opened by the text above and closed by the text below, so these 20 MiB form
    // one single construct.
    body.append(20 * 1024 * 1024, 'c');
    body += R"( -->
<programme start="20240301190000" channel="a"><title>after</title>)";
    body += "<desc>" + std::string(100000, 'd') + "</desc></programme>";
    // Fed 64 KiB at a time, the comment alone spans 320 pieces. The reader therefore meets it as a
    // construct that stays unfinished over many calls.
    ReadGuide guide = read_xmltv(xmltv_document(body), 64 * 1024);
    ASSERT_EQ(guide.programmes.size(), 2u);
    EXPECT_EQ(guide.programmes[0].title, "before");
    EXPECT_EQ(guide.programmes[1].title, "after");
    // A text that is too long is cut and not refused: of 100000 bytes the first 16384 stay, and
    // the programme is kept. This does not count as a fault, so the single one below belongs to
    // the comment.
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
    // The byte 0x80 is what tells this encoding from ISO-8859-1, where it is a control character.
    // The 0xE9 would read as é in both.
    EXPECT_EQ(windows.programmes[0].title, "5 € été");
    // A name nobody knows: read as UTF-8.
    ReadGuide unknown = read_xmltv(
        "<?xml version=\"1.0\" encoding=\"x-made-up\"?><tv><programme start=\"20240301180000\" "
        "channel=\"a\"><title>Canción</title></programme></tv>",
        5);
    ASSERT_EQ(unknown.programmes.size(), 1u);
    // With pieces of 5 bytes the two bytes of ó, at offsets 104 and 105, fall into different
    // pieces. The fallback to UTF-8 must therefore also join a character split between calls.
    EXPECT_EQ(unknown.programmes[0].title, "Canción");
}

// The parallel reader against the one-parser reader it must equal.
constexpr XmltvReaderOptions ONE_PARSER{1};

// Gives the options for a parallel reading with cuts of the given size. Two is the smallest count
// that is not the one-parser reading the tests compare with.
XmltvReaderOptions pieces_of(size_t bytes)
{
    return XmltvReaderOptions{2, bytes};
}

// Takes the files from the directory and not from a table, so a fixture added there is covered
// here without a new row. The one-parser reading serves as the expected value, which ties this
// test to the counts checked further up.
TEST(ParallelXmltvReader, ReadsEveryFixtureAsOneParserDoes)
{
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(ORVALIS_FIXTURES_DIR) + "/xmltv")) {
        if (entry.path().extension() != ".xml")
            continue;
        std::string name = entry.path().filename().string();
        std::string bytes = xmltv_fixture(name);
        // Read once per file, as it does not depend on the sizes tried below. The feed size and
        // the piece size vary separately because input arrives at borders that have nothing to do
        // with where the document is cut.
        ReadGuide expected = read_xmltv(bytes, 0, ONE_PARSER);
        // A piece of one byte cuts before every programme.
        for (size_t piece : {size_t(1), size_t(97), size_t(1000), size_t(16 * 1024)})
            for (size_t feed : {size_t(0), size_t(4096), size_t(13)})
                EXPECT_TRUE(same_reading(expected, read_xmltv(bytes, feed, pieces_of(piece))))
                    << name << ", pieces of " << piece << ", fed " << feed;
    }
}

// Each case puts something awkward between two ordinary programmes. Many hold text that looks like
// the start of a programme but is not one at the top level, inside a comment, CDATA, an attribute
// or an instruction. A cut there would start a parser in the middle of a construct and give
// programmes that one parser never sees.
TEST(ParallelXmltvReader, CutsOnlyWhereOneParserIsAtTheTopLevel)
{
    // The hour is a single digit put after a fixed 1, so 2 gives 20240301120000, which is 12:00. A
    // value of 10 or more would make 15 digits and no longer be a time.
    auto programme = [](int hour, std::string_view inside) {
        return "<programme start=\"202403011" + std::to_string(hour) + "0000\" channel=\"a.es\">" +
               std::string(inside) + "</programme>\n";
    };
    // The programme at 10:00 here and the one at 17:00 in after frame the construct, so a loss or
    // a repeat on either side of it shows.
    const std::string before = "<channel id=\"a.es\"><display-name>A</display-name></channel>\n" +
                               programme(0, "<title>first</title>");
    const std::string after =
        programme(7, "<title>last &amp; least</title><desc>fin</desc>") + "</tv>\n";
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv source=\"x\">\n";
    // Some cases are malformed on purpose, such as the raw attribute, the raw ampersand and the
    // truncated end. There the parallel reader has to arrive at the same reading as one parser
    // after a fault, not only on good input.
    struct Case {
        const char *what;
        std::string document;
    } cases[] = {
        {"a comment", prolog + before +
                          "<!-- <programme start=\"20240301120000\" "
                          "channel=\"a.es\"><title>no</title></programme> -->\n" +
                          after},
        {"CDATA", prolog + before +
                      programme(2, "<title><![CDATA[<programme start=\"x\"> & ]]></title>") +
                      after},
        {"an escaped attribute",
         prolog + before + programme(3, "<icon src=\"&lt;programme x\"/><title>t</title>") + after},
        {"a raw attribute",
         prolog + before + programme(3, "<icon src=\"<programme x\"/><title>t</title>") + after},
        {"entities",
         prolog + before + programme(4, "<title>&#233;t&#xE9; &lt;programme &gt;</title>") + after},
        {"an instruction", prolog + before + "<?note <programme start=\"1\"?>\n" + after},
        {"a nested programme", prolog + before + "<extra>" + programme(5, "<title>nested</title>") +
                                   "</extra>\n" + after},
        {"look-alike names", prolog + before + "<programmes/><programme-x/>\n" +
                                 programme(6, "<title>six</title>") + after},
        {"a raw ampersand", prolog + before + programme(2, "<title>this & that</title>") +
                                programme(3, "<title>kept</title>") + after},
        {"a mismatched tag", prolog + before + programme(2, "<title>bad</titel>") +
                                 programme(3, "<title>kept</title>") + after},
        {"a truncated end", prolog + before + programme(2, "<title>two</title>") +
                                "<programme start=\"20240301130000\" channel=\"a.es\"><title>cut"},
        {"junk after the root", prolog + before + "</tv>\n" + programme(2, "<title>x</title>")},
        {"an internal subset", "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [<!ENTITY who \"Ana\">]>\n"
                               "<tv>\n" +
                                   before + programme(2, "<title>&who;</title>") + after},
        {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tv>\n" + before +
                        programme(2, "<title>Espa\xF1"
                                     "a</title>") +
                        after},
        {"CR LF lines and a fault", "<?xml version=\"1.0\"?>\r\n<tv>\r\n" + before + "\r\n\r" +
                                        programme(2, "<title>a</title>\r\n") +
                                        programme(3, "<title>b & c</title>") + after},
    };
    // Each document is read twice for every byte it has, so one of 500 bytes is parsed 1000 times
    // in parallel. Keep new cases short.
    for (const Case &c : cases) {
        ReadGuide expected = read_xmltv(c.document, 0, ONE_PARSER);
        // Every piece size moves the first cut over every byte of the
        // document, so each cut falls once inside each construct.
        for (size_t piece = 1; piece <= c.document.size(); ++piece)
            for (size_t feed : {size_t(0), size_t(13)})
                ASSERT_TRUE(same_reading(expected, read_xmltv(c.document, feed, pieces_of(piece))))
                    << c.what << ", pieces of " << piece << ", fed " << feed;
    }
}

TEST(ParallelXmltvReader, ReadsALargeGuideAsOneParserDoes)
{
    std::string guide = bench::XmltvGenerator::whole(6, 1, utc_seconds(2024, 3, 1));
    std::string broken = guide;
    size_t middle = broken.find("</title>", broken.size() / 2);
    // replace would throw on a position that was not found. This stops the test first.
    ASSERT_NE(middle, std::string::npos);
    // Both tags are 8 characters long, so the guide keeps its length and only the names stop
    // matching.
    broken.replace(middle, 8, "</titel>");
    // No programme for longer than a few pieces: read on by one parser.
    std::string quiet = guide;
    // The comment goes right before a programme about a third of the way in. Its 300000 bytes
    // cover about 73 pieces of 4096 and more than 4 of 64 KiB, so several pieces in a row hold no
    // place to cut.
    quiet.insert(quiet.find("<programme", quiet.size() / 3),
                 "<!--" + std::string(300000, 'q') + "-->\n");
    for (const std::string *document : {&guide, &broken, &quiet}) {
        ReadGuide expected = read_xmltv(*document, 0, ONE_PARSER);
        for (size_t piece : {size_t(4096), size_t(64 * 1024)})
            EXPECT_TRUE(same_reading(expected, read_xmltv(*document, 256 * 1024, pieces_of(piece))))
                << "pieces of " << piece;
    }
    // Equal readings would also come from two readers that fail alike, so the broken guide is
    // checked against fixed numbers too: one bad tag costs one programme, and the rest, more than
    // 200, are still there.
    ReadGuide faulty = read_xmltv(broken, 256 * 1024, pieces_of(4096));
    EXPECT_EQ(faulty.stats.faults, 1u);
    EXPECT_EQ(faulty.stats.skipped, 1u);
    EXPECT_GT(faulty.programmes.size(), 200u);
}

TEST(ParallelXmltvReader, AThreadThatCannotStartIsAnErrorToShow)
{
    // The message is compared word for word in Spanish below, so the language has to be set before
    // the error is made.
    set_language("es");
    std::string guide = bench::XmltvGenerator::whole(2, 1, utc_seconds(2024, 3, 1));
    try {
        // Lives only inside the try block. When the exception leaves it, the guard is destroyed
        // before the handler runs, so the reading at the end of the test can start threads again.
        test::NoNewThreads no_threads;
        read_xmltv(guide, 0, pieces_of(4096));
        // Reached only if the reading gave no error, which would mean that the lack of threads
        // went unnoticed.
        ADD_FAILURE() << "read without threads";
    } catch (const GuideError &error) {
        EXPECT_STREQ(error.what(), "No se pudo leer la guía de programación: el sistema no pudo "
                                   "iniciar otro hilo de trabajo");
    }
    // Threads start again once they can.
    EXPECT_TRUE(
        same_reading(read_xmltv(guide, 0, ONE_PARSER), read_xmltv(guide, 0, pieces_of(4096))));
}

} // namespace
} // namespace orvalis
