// The engine's stall, recovery and seek-rescue arithmetic, without a pipeline.
#include <ostream>

#include <gtest/gtest.h>

#include "player/progress_watch.h"

namespace orvalis {

void PrintTo(const ProgressDecision &d, std::ostream *out)
{
    auto seconds = [](const std::optional<double> &value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    *out << "{clear=" << d.clear_stall << " progressed=" << d.progressed
         << " stalled=" << seconds(d.stalled_for) << " recover=" << d.recover_stall
         << " starved=" << seconds(d.starved_for) << " rescue=" << seconds(d.rescue_seek) << "}";
}

namespace {

constexpr double START = 100; // monotonic seconds of the last accepted seek, to 10 s
constexpr double ANCHOR = 10;

struct Case {
    const char *name;
    bool live;
    double elapsed;  // seconds since the seek
    double position; // reported now
    ProgressDecision expected;
    bool buffering = false;
    double buffering_for = 0; // seconds buffering has lasted
    bool accurate_seek = false;
    bool running = true;
};

// Live: stall shown after 5 s, offered after 10 s, starved after 15 s of
// buffering.  On demand: 5 s, 15 s and 30 s, and no stall shown while buffering.
TEST(ProgressWatchTest, DecidesFromTimesAndPositions)
{
    const Case cases[] = {
        {"paused time never stalls", true, 60, ANCHOR, {}, false, 0, false, false},
        {"a short freeze is nothing yet", true, 4.5, ANCHOR + 0.2, {}},
        {"moving on clears and re-arms",
         true,
         30,
         ANCHOR + 0.25,
         {.clear_stall = true, .progressed = true}},
        {"jumping back counts as moving",
         false,
         30,
         ANCHOR - 0.6,
         {.clear_stall = true, .progressed = true}},
        {"a small step back does not", true, 6, ANCHOR - 0.4, {.stalled_for = 6}},
        {"frozen past the warning shows a stall", true, 5, ANCHOR, {.stalled_for = 5}},
        {"frozen past recovery offers it",
         true,
         10,
         ANCHOR,
         {.stalled_for = 10, .recover_stall = true}},
        {"on demand waits longer to offer", false, 12, ANCHOR, {.stalled_for = 12}},
        {"on demand offers at its own time",
         false,
         15,
         ANCHOR,
         {.stalled_for = 15, .recover_stall = true}},
        {"live buffering shows the freeze", true, 6, ANCHOR, {.stalled_for = 6}, true, 6},
        {"on demand buffering shows nothing", false, 20, ANCHOR, {}, true, 20},
        {"buffering not long enough to starve", true, 16, ANCHOR, {.stalled_for = 16}, true, 14},
        {"live starved", true, 16, ANCHOR, {.stalled_for = 16, .starved_for = 15}, true, 15},
        {"on demand starved", false, 40, ANCHOR, {.starved_for = 30}, true, 30},
        {"moving while buffering only clears",
         true,
         30,
         ANCHOR + 1,
         {.clear_stall = true},
         true,
         30},
        {"an accurate seek gets its time", true, 2.4, ANCHOR, {}, false, 0, true},
        {"an accurate seek that never lands is rescued",
         true,
         2.5,
         ANCHOR,
         {.rescue_seek = ANCHOR},
         false,
         0,
         true},
        {"a landed accurate seek is no rescue",
         true,
         3,
         ANCHOR + 0.5,
         {.clear_stall = true, .progressed = true},
         false,
         0,
         true},
        {"no rescue while buffering", true, 3, ANCHOR, {}, true, 3, true},
    };
    for (const Case &c : cases) {
        ProgressWatch watch(0);
        watch.restart(START - 50);
        watch.seeked(ANCHOR, c.accurate_seek, START);
        const double now = START + c.elapsed;
        if (c.buffering)
            watch.buffering_changed(true, now - c.buffering_for);
        const BufferProfile profile = c.live ? LIVE_BUFFER_PROFILE : VOD_BUFFER_PROFILE;
        const ProgressFacts facts{.now = now,
                                  .position = c.position,
                                  .running = c.running,
                                  .buffering = c.buffering,
                                  .live = c.live};
        EXPECT_EQ(watch.observe(facts, profile), c.expected) << c.name;
        EXPECT_EQ(watch.keyframe_seeks_only(), c.expected.rescue_seek.has_value()) << c.name;
    }
}

// The clock starts again whenever buffering ends, after a seek, and after
// paused time; a rescue happens once, and a new playback tries accurate
// seeks again.
TEST(ProgressWatchTest, ClocksRestart)
{
    const BufferProfile live = LIVE_BUFFER_PROFILE;
    auto at = [](double now, double position, bool buffering = false) {
        return ProgressFacts{.now = now,
                             .position = position,
                             .running = true,
                             .buffering = buffering,
                             .live = true};
    };
    ProgressWatch watch(0);
    watch.restart(0);
    watch.buffering_changed(true, 1);
    watch.buffering_changed(true, 3); // still the same phase
    EXPECT_EQ(watch.observe(at(16, 0, true), live).starved_for, 15);
    watch.buffering_changed(false, 20);
    EXPECT_EQ(watch.observe(at(24, 0), live), ProgressDecision{});
    EXPECT_EQ(watch.observe(at(25, 0), live).stalled_for, 5);

    ProgressFacts paused = at(40, 0);
    paused.running = false;
    watch.observe(paused, live);
    EXPECT_EQ(watch.observe(at(44, 0), live), ProgressDecision{});

    watch.seeked(30, true, 50);
    EXPECT_EQ(watch.observe(at(51, 30, true), live), ProgressDecision{});
    watch.buffering_changed(false, 52);
    EXPECT_EQ(watch.observe(at(53, 30), live), ProgressDecision{})
        << "buffering time is not the seek's fault";
    EXPECT_EQ(watch.observe(at(53.5, 30), live).rescue_seek, 30);
    watch.seeked(30, false, 53.5);
    EXPECT_EQ(watch.observe(at(57, 30), live), ProgressDecision{}) << "rescued once";
    EXPECT_TRUE(watch.keyframe_seeks_only());
    watch.restart(60);
    EXPECT_FALSE(watch.keyframe_seeks_only());
}

} // namespace
} // namespace orvalis
