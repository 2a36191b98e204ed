// The player page's decisions that need no widget.
#include <gtest/gtest.h>

#include "app/player/playback_rules.h"
#include "base/language.h"

using namespace orvalis;
using namespace orvalis::playback_rules;

// Hours appear from 3600 s on: 3725 is 1 h, 2 min and 5 s, so 1:02:05, while 600 stays 10:00. A
// negative number and the NaN made by 0.0 / 0.0 both give 0:00; NaN compares false with every
// number, so a plain test for less than zero would let it through.
TEST(PlaybackRules, TimeTextDropsFractionsAndPadsAllButTheLeadingNumber)
{
    const std::pair<double, const char *> cases[] = {
        {0, "0:00"},    {-5, "0:00"},      {59.9, "0:59"},      {75, "1:15"},
        {600, "10:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}, {0.0 / 0.0, "0:00"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(time_text(seconds), text) << seconds;
}

// The arguments are the pipeline's position, the target, the time of the commit (0 while there is
// none) and the present time. Both 3 s cases differ in the last one alone: 1 s after the commit
// the target still shows, 5 s after it the real position does.
TEST(PlaybackRules, ACommittedSeekHoldsTheTargetUntilReachedOrSettled)
{
    // Not committed: the target, pending.
    auto shown = seek_display_position(3, 600, 0, 100);
    EXPECT_EQ(shown.position, 600);
    EXPECT_TRUE(shown.pending);
    // Committed, the pipeline still flushing: never jumps back.
    shown = seek_display_position(3, 600, 100, 101);
    EXPECT_EQ(shown.position, 600);
    EXPECT_TRUE(shown.pending);
    // Within 1.5 s of the target: the actual position, done.
    shown = seek_display_position(599, 600, 100, 101);
    EXPECT_EQ(shown.position, 599);
    EXPECT_FALSE(shown.pending);
    // Five seconds after the commit: the actual position whatever it is.
    shown = seek_display_position(3, 600, 100, 105);
    EXPECT_EQ(shown.position, 3);
    EXPECT_FALSE(shown.pending);
    // Without a target the position passes straight through and nothing is pending, even though no
    // commit was made.
    shown = seek_display_position(42, std::nullopt, 0, 1);
    EXPECT_EQ(shown.position, 42);
    EXPECT_FALSE(shown.pending);
}

// An empty result and 0.0 mean different things: 0.0 reconnects from the start, empty means no
// reconnection. For a film that cannot seek, the limit lies somewhere between 25 and 40 s.
TEST(PlaybackRules, ReconnectResumePosition)
{
    struct Case {
        bool on_demand;
        double displayed;
        bool seekable;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {false, 500, true, 0.0},         // live restarts plainly
        {true, 600, true, 597.0},        // rewinds 3 s
        {true, 1, true, 0.0},            // never below 0
        {true, 25, false, 0.0},          // cheap to start again
        {true, 40, false, std::nullopt}, // too much to lose: not reconnected
    };
    for (const auto &c : cases)
        EXPECT_EQ(recovery_resume_position(c.on_demand, c.displayed, c.seekable), c.expected)
            << c.displayed;
}

// The values sit on both sides of one third, and 2 shows that a level above full still gets the
// loudest icon.
TEST(PlaybackRules, VolumeIconThresholds)
{
    EXPECT_STREQ(volume_icon(0), "audio-volume-muted-symbolic");
    EXPECT_STREQ(volume_icon(0.33), "audio-volume-low-symbolic");
    EXPECT_STREQ(volume_icon(0.34), "audio-volume-medium-symbolic");
    EXPECT_STREQ(volume_icon(0.67), "audio-volume-high-symbolic");
    EXPECT_STREQ(volume_icon(2), "audio-volume-high-symbolic");
}

// Alpha comes out as FF, and malformed text falls back to opaque white. Backwards, channels are
// clamped to 0..1 and rounded: 0.8 × 255 is 204, CC, and 0.5 × 255 is 127.5, which becomes 80.
TEST(PlaybackRules, SubtitleColoursConvertBothWays)
{
    EXPECT_EQ(color_to_argb("#FFCC00"), 0xFFFFCC00u);
    EXPECT_EQ(color_to_argb("#00ff7f"), 0xFF00FF7Fu);
    for (const char *bad : {"", "FFCC00", "#FFCC0", "#GGCC00", "#FFCC001"})
        EXPECT_EQ(color_to_argb(bad), 0xFFFFFFFFu) << bad;
    EXPECT_EQ(color_from_rgb(1, 0.8, 0), "#FFCC00");
    EXPECT_EQ(color_from_rgb(-1, 2, 0.5), "#00FF80");
}

TEST(PlaybackRules, LighterAlternativeOfAStallingSeries)
{
    EXPECT_TRUE(high_quality_title("Dark 4K (2017)"));
    EXPECT_TRUE(high_quality_title("Dark UHD"));
    EXPECT_FALSE(high_quality_title("Dark 4Kids"));
    EXPECT_EQ(title_identity("Dárk 4K (2017)"), "dark");

    Catalog catalog;
    auto add = [&](const char *name, const char *group, const char *type) {
        Channel entry;
        entry.name = name;
        entry.group = group;
        entry.content_type = type;
        entry.url = std::string("http://127.0.0.1/") + name;
        catalog.add(entry);
    };
    add("Dark", "XXX Adultos", "series");   // adult: never offered
    add("Dark", "Series 4K", "series");     // the group says 4K
    add("Dark 2017", "Series HD", "movie"); // not a series
    add("Dark (2017)", "Series HD", "series");
    add("Dark", "Series SD", "series");
    // The HD series must win over the SD one, past an adult entry, a 4K group and a film of the
    // same name.
    auto found = lighter_alternative(catalog, "Dark 4K 2017");
    ASSERT_TRUE(found);
    EXPECT_EQ(catalog[*found].group(), "Series HD");
    EXPECT_FALSE(lighter_alternative(catalog, "Dark")); // not a 4K title
    EXPECT_FALSE(lighter_alternative(catalog, "Other 4K"));
}

TEST(PlaybackRules, HeaderGroupByKind)
{
    set_language("es");
    Channel live;
    live.group = "Noticias";
    EXPECT_EQ(header_group(live, {}, 2026), "Noticias · En vivo");
    Channel movie;
    movie.content_type = "movie";
    movie.group = "Cine";
    movie.release_date = "2019-05-01";
    movie.rating = "7.25";
    // A point in both languages, as on the cards.
    EXPECT_EQ(header_group(movie, {}, 2026), "Cine · 2019 · ★ 7.2");
    // A rating above 10 and a year after the given 2026 are both dropped, which leaves the group
    // alone.
    movie.rating = "11";
    movie.release_date = "2099";
    EXPECT_EQ(header_group(movie, {}, 2026), "Cine");
    Channel episode;
    episode.content_type = "episode";
    episode.group = "T1";
    episode.number = "3";
    EXPECT_EQ(header_group(episode, "Dark", 2026), "Dark · T1 · E3");
}
