// The stored guide: the timeline rules, a real SQLite file in the test's
// cache folder, the lookups the interface makes, and a guide that must not
// replace the stored one (read halfway, damaged, of another version).
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "guide/guide_database.h"
#include "guide/guide_writer.h"
#include "guide/guide_writer_thread.h"
#include "guide/programme_settler.h"
#include "guide/sqlite_database.h"
#include "guide/timeline_block.h"
#include "guide/xmltv_time.h"
#include "tests/guide/guide_test_support.h"
#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using test::store_xmltv;
using test::xmltv_document;
using test::xmltv_fixture;

// `seconds` as XMLTV writes a time, in UTC.
std::string xmltv_time(int64_t seconds)
{
    // gmtime_r takes no notice of TZ, which keeps the fixed +0000 true in a test that sets a time
    // zone. 0 gives "19700101000000 +0000".
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &parts);
    return text;
}

// The decisions for one channel's rows, as "seq:drop" or "seq:stop".
std::vector<std::string> settle(const std::vector<SettleRow> &rows, int64_t cutoff)
{
    // Only rows that must change get a decision; a row missing from the result keeps the stop it
    // came with. Decisions stand in the order they were reached, not by seq: a row without a stop
    // waits for a later start, so the drops of rows after it can come first.
    ProgrammeSettler settler(cutoff);
    std::vector<SettleDecision> decisions;
    for (const SettleRow &row : rows)
        settler.push(row, decisions);
    // The last row has no later start to end it, so without this call an open one would never get
    // its stop.
    settler.finish(decisions);
    std::vector<std::string> out;
    for (const SettleDecision &d : decisions)
        out.push_back(std::to_string(d.seq) + ":" + (d.drop ? "drop" : std::to_string(d.stop)));
    return out;
}

// A row is its start, its seq, its stop (empty when the guide gives none) and its length. Take the
// case with same starts: 1 is open, 2 and 3 start with it and are dropped at once, 4 starts at 10
// and ends 1 there, and 4 itself, last and without a length, gets 10 + 3600 = 3610.
TEST(ProgrammeSettler, AppliesTheTimelineRules)
{
    using Rows = std::vector<SettleRow>;
    using Out = std::vector<std::string>;
    // Well before the cutoff of -86400 used below, so a programme that ends near this time is
    // dropped, while those around 0 stay.
    const int64_t old = -1000000;
    struct Case {
        const char *what;
        Rows rows;
        // A dropped row takes up no time. In the overlap case 2 would run to 150, but it is
        // dropped for starting inside 1, so 3 may start at 100, just where 1 stops.
        Out decisions;
    } cases[] = {
        {"stops given, no overlap: nothing to decide", {{0, 1, 60, 0}, {60, 2, 120, 0}}, {}},
        {"no stop: the next start", {{0, 1, {}, 0}, {100, 2, 200, 0}}, {"1:100"}},
        {"no stop, last: its length", {{0, 1, {}, 1800}}, {"1:1800"}},
        {"no stop, last, no length: an hour", {{0, 1, {}, 0}}, {"1:3600"}},
        {"no stop: the next later start, same starts dropped",
         {{0, 1, {}, 0}, {0, 2, {}, 0}, {0, 3, 50, 0}, {10, 4, {}, 0}},
         {"2:drop", "3:drop", "1:10", "4:3610"}},
        {"overlap: the first to start wins",
         {{0, 1, 100, 0}, {50, 2, 150, 0}, {100, 3, 200, 0}},
         {"2:drop"}},
        {"same start: the first in the guide wins", {{0, 5, 100, 0}, {0, 9, 30, 0}}, {"9:drop"}},
        {"zero length then one starting with it: both", {{0, 1, 0, 0}, {0, 2, 60, 0}}, {}},
        {"zero length inside one: dropped", {{0, 1, 60, 0}, {30, 2, 30, 0}}, {"2:drop"}},
        {"a programme inside an open one's time", {{0, 1, {}, 0}, {40, 2, 50, 0}}, {"1:40"}},
        {"long ended: dropped, and it still ends the one before",
         {{old - 500, 1, {}, 0}, {old, 2, old + 10, 0}, {0, 3, 60, 0}},
         {"1:drop", "2:drop"}},
        {"an open one ended long ago by the next start",
         {{old, 1, {}, 0}, {old + 60, 2, {}, 0}},
         {"1:drop", "2:drop"}},
        {"an old one does not block a later one",
         {{old, 1, old + 100, 0}, {old + 50, 2, 100, 0}},
         {"1:drop"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(settle(c.rows, -86400), c.decisions) << c.what;
}

class GuideStore : public ::testing::Test
{
  protected:
    // GoogleTest builds a new fixture object for each test, so the path is asked for again each
    // time.
    fs::path path = guide_database_path();
};

TEST_F(GuideStore, StoresARealGuideInTheCacheFolder)
{
    EXPECT_EQ(path.parent_path().parent_path(), test::test_root() / "cache");
    // The moment is taken from the guide's own date. With today's date its programmes would be
    // long ended and dropped, and the counts below would not hold.
    const int64_t noon = utc_seconds(2021, 3, 13, 12, 0);
    GuideInfo stored =
        store_xmltv(path, {xmltv_fixture("iptv-org-epg-ontvtonight-uk-2021-03-13.xml")}, noon);
    EXPECT_EQ(stored.channels, 98);
    EXPECT_EQ(stored.programmes, 2691);
    // No half-written companion may be left beside the stored guide.
    EXPECT_FALSE(fs::exists(path.string() + ".new"));

    GuideDatabase guide(path);
    ASSERT_TRUE(guide.available());
    EXPECT_EQ(guide.info().programmes, 2691);
    EXPECT_EQ(guide.info().fetched_at, noon);
    std::vector<GuideChannel> channels = guide.channels();
    ASSERT_EQ(channels.size(), 98u);
    // Keys count from 1 in the guide's order; the tests below rely on this when they ask for keys
    // 1, 2 and 3.
    EXPECT_EQ(channels[0].key, 1);
    EXPECT_FALSE(channels[0].display_names.empty());

    // Every channel's last programme has no stop: it lasts an hour.
    std::vector<GuideDay> days = guide.schedule(channels[0].key, noon);
    ASSERT_EQ(days.size(), 1u);
    // current is a position in the day's programmes. The schedule asked from noon begins with the
    // one on at noon, so that is the first.
    EXPECT_EQ(days[0].current, 0);
    const GuideProgramme &last = days[0].programmes.back();
    EXPECT_TRUE(last.open_end);
    EXPECT_EQ(last.stop, last.start + 3600);
    // On this channel each programme runs up to the next, and only the last one's stop was worked
    // out and not given.
    for (size_t i = 0; i + 1 < days[0].programmes.size(); ++i) {
        EXPECT_EQ(days[0].programmes[i].stop, days[0].programmes[i + 1].start);
        EXPECT_FALSE(days[0].programmes[i].open_end);
    }

    std::vector<int64_t> keys;
    for (const GuideChannel &channel : channels)
        keys.push_back(channel.key);
    // One answer for each key, in the order of the keys, also for channels with nothing on.
    std::vector<NowAndNext> on = guide.now_and_next(keys, noon);
    ASSERT_EQ(on.size(), 98u);
    size_t showing = 0;
    for (const NowAndNext &entry : on) {
        if (!entry.now)
            continue; // a few channels have gaps, or end early

        ++showing;
        // A programme is on from its start up to, but not including, its stop, so at the second
        // where two meet only the later one is on.
        EXPECT_LE(entry.now->start, noon);
        EXPECT_GT(entry.now->stop, noon);
        ASSERT_LE(entry.next.size(), 3u);
        // The first that follows starts where the current one stops, and each further one where
        // the one before it stops.
        for (size_t i = 0; i < entry.next.size(); ++i)
            EXPECT_EQ(entry.next[i].start, i == 0 ? entry.now->stop : entry.next[i - 1].stop);
    }
    EXPECT_GT(showing, 90u);
    EXPECT_GT(slot_progress(*on[0].now, noon), 0.0);
    EXPECT_LT(slot_progress(*on[0].now, noon), 1.0);
    // The share is kept between 0 and 1: (150 - 100) / (200 - 100) is 0.5, a moment before the
    // start gives 0 and one after the stop gives 1. A slot of no length counts as over, where the
    // division would be by zero.
    EXPECT_DOUBLE_EQ(slot_progress({100, 200, false, "x"}, 150), 0.5);
    EXPECT_DOUBLE_EQ(slot_progress({100, 200, false, "x"}, 50), 0.0);
    EXPECT_DOUBLE_EQ(slot_progress({100, 200, false, "x"}, 250), 1.0);
    EXPECT_DOUBLE_EQ(slot_progress({100, 100, false, "x"}, 100), 1.0);
    // Two lookups that must agree on how many channels have something on.
    EXPECT_EQ(guide.current_titles(noon).size(), showing);
    // Past the end of the guide, nothing is on.
    std::vector<NowAndNext> later = guide.now_and_next(keys, utc_seconds(2021, 3, 15));
    EXPECT_FALSE(later[0].now);
    EXPECT_TRUE(later[0].next.empty());
    // A key the guide doesn't have still gets its entry, an empty one, so callers can index the
    // answer by their keys.
    EXPECT_TRUE(guide.now_and_next(std::vector<int64_t>{999}, noon)[0].next.empty());
}

TEST_F(GuideStore, KeepsTheFirstOfOverlappingProgrammes)
{
    store_xmltv(path, {xmltv_fixture("xmltv-overlap.xml")}, utc_seconds(2000, 1, 1));
    GuideDatabase guide(path);
    std::vector<std::string> kept;
    for (const GuideChannel &channel : guide.channels())
        for (const GuideDay &day : guide.schedule(channel.key, utc_seconds(1999, 12, 31)))
            for (const GuideProgramme &p : day.programmes)
                kept.push_back(channel.id + " " + p.title);
    // The loops go by channel, day and programme, so the order is checked along with the titles.
    // The programme of no length stays beside the one with the same start, since it takes no time
    // from it.
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "1 A", "1 B", "2 G", "4 I", "5 J",
                        "a Zero length, should not overlap with one starting at same time",
                        "a One hour long"}));
}

// Programmes stored from a thread of their own keep the guide's order across
// many batches: of two with the same start the first handed over wins, and
// a rollback after a drain takes back exactly what came after the mark.
TEST_F(GuideStore, ProgrammesStoredBesideTheReadingKeepTheGuidesOrder)
{
    const int64_t base = utc_seconds(2024, 6, 1);
    // Sized from the thread's own limits, so the programmes fill more batches than may wait at
    // once, even if those constants change.
    const int pairs = int(GuideWriterThread::BATCH * (GuideWriterThread::MAX_WAITING + 3));
    // Programme i goes to channel i % 3 and to that channel's ten-minute slot i / 3: 7 is on c1
    // from base + 1200. "A" and "B" with the same i share channel, start and stop, so only the
    // order they were handed over in can decide between them.
    auto programme = [&](int i, const std::string &title) {
        GuideProgramme p;
        p.channel = "c" + std::to_string(i % 3);
        p.start = base + 600 * (i / 3);
        p.stop = p.start + 600;
        p.title = title + std::to_string(i);
        return p;
    };
    {
        GuideWriter writer(path, base);
        // Declared after the writer it uses, so it is destroyed first, while the writer still
        // exists.
        GuideWriterThread storing(writer);
        for (int i = 0; i < pairs; ++i) {
            storing.add_programme(programme(i, "A"));
            storing.add_programme(programme(i, "B"));
        }
        // The mark is set on the writer itself. Programmes still waiting in the thread would reach
        // it after the mark and be lost in the rollback.
        storing.drain();
        GuideWriter::Mark mark = writer.mark();
        for (int i = 0; i < pairs; ++i)
            storing.add_programme(programme(pairs + i, "late"));
        // Drained again before the rollback, or late programmes still on their way would be stored
        // after it.
        storing.drain();
        writer.rollback(mark);
        // Twice as many were handed over before the mark, but every "B" starts with its "A" and is
        // dropped.
        EXPECT_EQ(writer.commit("s", 0).programmes, pairs);
    }
    GuideDatabase guide(path);
    std::vector<int64_t> keys = {1, 2, 3};
    // 97 leaves 1 when divided by 3, so each step moves on to the next channel and all three are
    // looked at. For i = 97 that is c1 in slot 32, one second after base + 19200.
    for (int i = 0; i < pairs; i += 97) {
        int64_t at = base + 600 * (i / 3) + 1;
        NowAndNext on = guide.now_and_next(keys, at)[size_t(i % 3)];
        ASSERT_TRUE(on.now) << i;
        EXPECT_EQ(on.now->title, "A" + std::to_string(i));
    }
    // The rolled-back programmes would be on after the last kept one.
    EXPECT_FALSE(guide.now_and_next(keys, base + 600 * ((pairs - 1) / 3 + 1) + 1)[0].now);
}

TEST_F(GuideStore, KeepsProgrammesOfUnknownChannelsAndDropsLongEndedOnes)
{
    const int64_t now = utc_seconds(2024, 3, 1, 20, 30);
    store_xmltv(path, {xmltv_fixture("made-broken.xml")}, now);
    GuideDatabase guide(path);
    std::vector<GuideChannel> channels = guide.channels();
    ASSERT_EQ(channels.size(), 3u);
    // Named by a programme but never declared as a channel: it gets a key of its own and no
    // display names.
    EXPECT_EQ(channels[2].id, "nowhere.example");
    EXPECT_TRUE(channels[2].display_names.empty());
    // Nothing follows "No Stop Time" on its channel: it lasts an hour.
    std::vector<NowAndNext> on = guide.now_and_next(std::vector<int64_t>{1, 2, 3}, now);
    EXPECT_FALSE(on[0].now);
    ASSERT_TRUE(on[1].now);
    EXPECT_EQ(on[1].now->title, "After The Ampersand");
    EXPECT_EQ(guide.info().skipped, 3);

    // The first programme ended 83 hours before this moment and is dropped. The second ended 22
    // hours before and is kept, so yesterday can still be looked at.
    const int64_t today = utc_seconds(2024, 3, 10, 12, 0);
    store_xmltv(path, {xmltv_document(R"(
<programme start="20240307000000" stop="20240307010000" channel="c"><title>old</title></programme>
<programme start="20240309130000" stop="20240309140000" channel="c"><title>yesterday</title></programme>
<programme start="20240310110000" stop="20240310130000" channel="c"><title>now</title></programme>)")},
                today);
    // Opened anew after the second store, which replaced the guide the first object was opened on.
    GuideDatabase fresh(path);
    EXPECT_EQ(fresh.info().programmes, 2);
    std::vector<GuideDay> days = fresh.schedule(1, utc_seconds(2024, 3, 9));
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].programmes[0].title, "yesterday");
}

TEST_F(GuideStore, GroupsAChannelsProgrammesByLocalDay)
{
    // India is 5:30 ahead of UTC, so a local day begins at 18:30 UTC. 18:00 UTC on 1 March is
    // 23:30 there, still day 1, and midnight UTC falls at 5:30 in the morning of day 2. Grouping
    // by UTC days would put the programmes elsewhere.
    setenv("TZ", "Asia/Kolkata", 1);
    store_xmltv(path, {xmltv_fixture("made-no-offset.xml")}, utc_seconds(2024, 3, 1));
    GuideDatabase guide(path);
    std::vector<GuideDay> days = guide.schedule(2, utc_seconds(2024, 3, 1, 18, 0));
    // Put back before the first ASSERT, which leaves the test when it fails and would hand the
    // time zone on to the tests after it.
    unsetenv("TZ");
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].day, 1);
    EXPECT_EQ(days[0].current, 0);
    EXPECT_EQ(days[0].programmes[0].title, "Across Local Midnight");
    EXPECT_EQ(days[1].day, 2);
    EXPECT_EQ(days[1].programmes[0].title, "Across UTC Midnight");
    // No programme of this day is on at the moment asked for, which -1 says; 0 would mean the
    // first.
    EXPECT_EQ(days[1].current, -1);
    EXPECT_EQ(days[2].day, 3);
    // Months count from 1 here, unlike tm_mon.
    EXPECT_EQ(days[2].month, 3);
    EXPECT_EQ(days[2].programmes[0].title, "Mixed Forms");
}

TEST_F(GuideStore, AGuideReadHalfwayNeverReplacesTheStoredOne)
{
    const int64_t now = utc_seconds(2025, 2, 8, 12, 0);
    store_xmltv(path, {xmltv_fixture("iptv-org-epg-epgshare01-ar-2025-02-08.xml")}, now);
    {
        // The inner scope destroys the writer without a commit. That has to clear away its
        // unfinished file and leave the stored guide as it was.
        GuideWriter writer(path, now);
        GuideProgramme programme;
        programme.channel = "other";
        programme.start = now;
        programme.stop = now + 60;
        programme.title = "never stored";
        writer.add_programme(std::move(programme));
        // No commit: as when the download breaks off.
    }
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    GuideDatabase guide(path);
    EXPECT_EQ(guide.info().programmes, 203);
    EXPECT_EQ(guide.channels().size(), 2u);

    // A document that fails halfway is taken out again; the ones before stay.
    GuideWriter writer(path, now);
    GuideChannel kept{0, "kept", {"Kept"}};
    writer.add_channel(std::move(kept));
    // Everything from here to the rollback is taken back: a second name for a channel that existed
    // before the mark, a new channel and a programme.
    GuideWriter::Mark mark = writer.mark();
    // The same id again, so this adds a name to a channel already there. A rollback that removed
    // only new channels would leave "Another name" behind.
    writer.add_channel(GuideChannel{0, "kept", {"Another name"}});
    writer.add_channel(GuideChannel{0, "gone", {"Gone"}});
    GuideProgramme gone;
    gone.channel = "kept";
    gone.start = now;
    gone.stop = now + 60;
    writer.add_programme(std::move(gone));
    writer.rollback(mark);
    GuideProgramme after;
    // A channel first met after the rollback. It has to come out as the second and last one, which
    // also shows that nothing of "gone" is still remembered.
    after.channel = "later";
    after.start = now;
    after.stop = now + 60;
    after.title = "after";
    writer.add_programme(std::move(after));
    // Only now is the guide with 203 programmes replaced, by one with a single programme.
    writer.commit("test", 0);
    GuideDatabase merged(path);
    std::vector<GuideChannel> channels = merged.channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].display_names, std::vector<std::string>{"Kept"});
    EXPECT_EQ(channels[1].id, "later");
    EXPECT_EQ(merged.info().programmes, 1);
}

// A block of packed programmes reads back whole; one cut anywhere gives at
// most the programmes before the cut and says so, never reading past it.
TEST(TimelineBlock, PackedProgrammesReadBackAndACutBlockIsDamage)
{
    // An ordinary slot, an open one with an empty title, and one whose title is longer than 255
    // bytes and ends in letters of more than one byte.
    const std::vector<GuideSlot> slots = {{100, 200, false, "Noticias"},
                                          {200, 260, true, ""},
                                          {260, 9000, false, std::string(600, 'x') + "ñandú"}};
    std::string block;
    // The block's size after each slot, that is, the only places where a cut falls between two
    // programmes.
    std::vector<size_t> ends;
    for (const GuideSlot &slot : slots) {
        pack_slot(block, slot.start, slot.stop, slot.open_end, slot.title);
        ends.push_back(block.size());
    }
    // Collects the slots read and returns whether the bytes ended at the end of a slot.
    auto read = [](std::string_view bytes, std::vector<GuideSlot> &out) {
        return unpack_slots(bytes, [&](GuideSlot &&slot) {
            out.push_back(std::move(slot));
            return true;
        });
    };
    for (size_t cut = 0; cut <= block.size(); ++cut) {
        std::vector<GuideSlot> got;
        bool whole = read(std::string_view(block).substr(0, cut), got);
        // A cut between two slots leaves a shorter block that is whole in itself, and no bytes at
        // all is a block without programmes, so neither counts as damage.
        bool at_end = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
        EXPECT_EQ(whole, at_end) << cut;
        // An ASSERT, since the loop below uses positions in got to index slots.
        ASSERT_LE(got.size(), slots.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, slots[i].start);
            EXPECT_EQ(got[i].stop, slots[i].stop);
            EXPECT_EQ(got[i].open_end, slots[i].open_end);
            EXPECT_EQ(got[i].title, slots[i].title);
        }
        if (cut == block.size()) {
            EXPECT_EQ(got.size(), slots.size());
        }
    }
}

TEST_F(GuideStore, ADamagedOrForeignFileReadsAsNoGuide)
{
    const int64_t now = utc_seconds(2025, 2, 16, 12, 0);
    test::write_file(path, "this is no database at all, just some bytes");
    GuideDatabase garbage(path);
    EXPECT_FALSE(garbage.available());
    EXPECT_TRUE(garbage.damaged());
    // Indexing [0] is part of the check: without a readable guide there is still an entry for the
    // key asked for.
    EXPECT_TRUE(garbage.now_and_next(std::vector<int64_t>{1}, now)[0].next.empty());
    EXPECT_TRUE(garbage.channels().empty());

    // A guide cut short: whatever lookup meets the damage gives nothing.
    store_xmltv(path, {xmltv_fixture("iptv-org-epg-ontvtonight-uk-2021-03-13.xml")}, now);
    fs::resize_file(path, fs::file_size(path) / 3);
    GuideDatabase cut(path);
    // The answers are not looked at. The point is that lookups on a cut file return at all; an
    // exception from any of them would fail the test.
    for (int64_t key = 1; key <= 98; ++key) {
        cut.schedule(key, utc_seconds(2021, 3, 13));
        cut.now_and_next(std::vector<int64_t>{key}, utc_seconds(2021, 3, 13, 12));
    }
    cut.current_titles(utc_seconds(2021, 3, 13, 12));
    // Either is right, depending on whether a lookup met the missing part.
    EXPECT_TRUE(cut.damaged() || cut.available());

    // A packed block of programmes damaged inside a sound file.
    store_xmltv(path, {xmltv_fixture("iptv-org-epg-makrodigital-2025-02-16.xml")}, now);
    {
        // The scope closes this connection before the guide is opened again.
        SqliteDatabase db(path, SqliteDatabase::Mode::kCreate);
        // Without a WHERE every block gets these bytes, so it doesn't matter which one the lookup
        // reads. For SQLite the file is still in order, and the damage can show only when a block
        // is unpacked.
        db.exec("UPDATE timeline_blocks SET programmes = x'0102030405'");
    }
    GuideDatabase bad_block(path);
    EXPECT_FALSE(bad_block.now_and_next(std::vector<int64_t>{1}, now)[0].now);
    EXPECT_TRUE(bad_block.damaged());

    // The next guide replaces it.
    store_xmltv(path, {xmltv_fixture("iptv-org-epg-makrodigital-2025-02-16.xml")}, now);
    // A new object, as damaged() on the old one speaks of what it met itself.
    GuideDatabase mended(path);
    EXPECT_TRUE(mended.available());
    EXPECT_FALSE(mended.damaged());
    EXPECT_EQ(mended.channels().size(), 1u);

    // No file at all: no guide, nothing damaged.
    fs::remove(path);
    GuideDatabase none(path);
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.damaged());
}

// Only the user reads the guide: its address may carry an account.
TEST_F(GuideStore, TheDatabaseAndItsCompanionsArePrivate)
{
    // Sets the usual umask and puts the old one back at the end of the test, also when an ASSERT
    // leaves it early. Under 022 a file opened with 0666 would come out as 0644, so the private
    // modes expected below can't come from a strict umask of whoever runs the tests.
    struct Umask {
        mode_t old = umask(022);
        ~Umask() { umask(old); }
    } usual_umask;
    // Only the permission bits, without the file type. A file that isn't there gives 0, so a
    // missing one fails the comparison too.
    auto mode_of = [](const fs::path &file) {
        struct stat info {
        };
        return lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    const int64_t now = utc_seconds(2025, 2, 16, 12, 0);
    store_xmltv(path, {xmltv_fixture("iptv-org-epg-makrodigital-2025-02-16.xml")}, now);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);

    // Files an older run left readable to all, and a write-ahead log.
    fs::path other = path.parent_path() / "other.sqlite";
    // The database itself and its log, both empty; SQLite takes an empty file for a new database.
    for (const char *name : {"", "-wal"}) {
        test::write_file(other.string() + name, "");
        chmod((other.string() + name).c_str(), 0644);
    }
    SqliteDatabase db(other, SqliteDatabase::Mode::kCreate);
    // Write-ahead logging brings the -wal and -shm files into being. They are checked while db is
    // still open, as SQLite normally removes them when the last connection closes.
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (const char *name : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(other.string() + name), 0600u) << name;
}

// What is kept ahead answers as the stored guide does at every moment, going
// forward past programme ends, gaps and the end of what was read, and back.
TEST_F(GuideStore, ProgrammesKeptAheadAnswerAsTheStoredGuide)
{
    // The expected timeline, kept apart from the guide's own types so the answers are compared
    // with something simpler.
    struct Programme {
        int64_t start, stop;
        std::string title;
    };
    const int64_t base = utc_seconds(2024, 5, 1);
    std::vector<Programme> timeline;
    std::string body;
    // Sixty programmes of 5 to 40 minutes with a gap now and then, a
    // programme of no length followed by one of the same start, and one
    // without a stop that ends at the next start.
    int64_t at = base;
    for (int i = 0; i < 60; ++i) {
        // Steps of five minutes that vary without chance: i = 3 gives 21 % 8 = 5 and so 300 * 6 =
        // 1800 seconds.
        int64_t length = 300 * (1 + (i * 7) % 8);
        // Only the XML leaves the stop out. The timeline keeps it, which is right because no gap
        // follows 20: the next programme starts exactly there.
        bool open = i == 20;
        if (i == 31)
            length = 0;
        timeline.push_back({at, at + length, "P" + std::to_string(i)});
        body += "<programme start=\"" + xmltv_time(at) + "\"" +
                (open ? std::string() : " stop=\"" + xmltv_time(at + length) + "\"") +
                " channel=\"c\"><title>P" + std::to_string(i) + "</title></programme>\n";
        at += length + (i % 9 == 4 ? 1200 : 0);
    }
    body += "<programme start=\"" + xmltv_time(base + 600) + "\" stop=\"" +
            xmltv_time(base + 1200) + "\" channel=\"d\"><title>Only</title></programme>\n";
    store_xmltv(path, {xmltv_document(body)}, base);

    // The timeline is in order and doesn't overlap, so only the last programme started can be on,
    // and it is if its stop is still ahead. The later ones fill the list up to the number asked
    // for.
    auto expected = [&](int64_t now, size_t following) {
        NowAndNext out;
        const Programme *on = nullptr;
        for (const Programme &p : timeline)
            if (p.start <= now)
                on = &p;
            else if (out.next.size() < following)
                out.next.push_back({p.start, p.stop, false, p.title});
        if (on && on->stop > now)
            out.now = GuideSlot{on->start, on->stop, false, on->title};
        return out;
    };
    // Makes one comparable text of the current title with its stop and the following titles with
    // their starts. open_end is left out, as expected() sets it to false even for the programme
    // without a stop.
    auto titles = [](const NowAndNext &n) {
        std::string out = n.now ? n.now->title + "@" + std::to_string(n.now->stop) : "-";
        for (const GuideSlot &slot : n.next)
            out += " " + slot.title + "@" + std::to_string(slot.start);
        return out;
    };
    // Two readers of the same file: one reads only as the lookups ask for it, the other is filled
    // beforehand from a minute before the first programme.
    GuideDatabase walked(path);
    GuideDatabase read_ahead(path);
    const std::vector<int64_t> keys = {1, 2};
    read_ahead.read_ahead(keys, base - 60);
    std::vector<int64_t> moments;
    // Every minute from ten before the first programme to ten past the last, then the seconds on
    // both sides of each start and stop, where an answer changes.
    for (int64_t now = base - 600; now < at + 600; now += 60)
        moments.push_back(now);
    for (const Programme &p : timeline)
        moments.insert(moments.end(), {p.start - 1, p.start, p.stop - 1, p.stop});
    // The boundary seconds were added at the end; sorted, the first pass only moves forward, and
    // its reverse only back.
    std::sort(moments.begin(), moments.end());
    std::vector<int64_t> backwards(moments.rbegin(), moments.rend());
    for (const std::vector<int64_t> *pass : {&moments, &backwards})
        for (int64_t now : *pass) {
            // Every start and stop is a whole minute and so divisible by 3: those moments ask for
            // no following programmes, and the second before each one asks for three. The same
            // reader must therefore cope with a number that changes from one lookup to the next.
            size_t following = size_t(now % 3 == 2 ? 3 : now % 3);
            std::string want = titles(expected(now, following));
            EXPECT_EQ(titles(walked.now_and_next(keys, now, following)[0]), want) << now;
            EXPECT_EQ(titles(read_ahead.now_and_next(keys, now, following)[0]), want) << now;
            std::vector<NowAndNext> other = walked.now_and_next(keys, now, following);
            // The second channel has a single programme, from 600 to 1200 seconds after base. It
            // must keep its own answer while the first channel moves on.
            EXPECT_EQ(bool(other[1].now), now >= base + 600 && now < base + 1200) << now;
        }
    // The programme on alone, as the channel's day asks for it.
    GuideDatabase current_only(path);
    // A reader of its own that is never asked for following programmes, so nothing kept for a
    // larger number can help it.
    for (int64_t now : moments)
        EXPECT_EQ(titles(current_only.now_and_next(keys, now, 0)[0]), titles(expected(now, 0)))
            << now;
}

} // namespace
} // namespace orvalis
