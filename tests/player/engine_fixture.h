#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "player/gstreamer_player.h"

namespace orvalis::test {

// Everything the engine called back, in arrival order.
struct Calls {
    struct Tracks {
        std::vector<MediaTrack> audio;
        std::vector<MediaTrack> subtitles;
        std::string selected_audio;
        std::string selected_subtitle;
    };
    int ready = 0;
    int ended = 0;
    std::vector<PlaybackIssue> errors;
    std::vector<PlaybackIssue> issues; // shown
    int issues_cleared = 0;
    std::vector<PlaybackIssue> recoveries;
    std::vector<std::pair<bool, int>> buffering;
    std::vector<Tracks> tracks;
    std::vector<std::string> order;
    bool take_recovery = false;
    // Runs inside the recovery offer, before its answer (which is read first).
    std::function<void()> during_recovery;
    double issue_at = 0;    // monotonic seconds of the first issue shown
    double recovery_at = 0; // of the first recovery offer
};

// A real GtkPicture in a window under the test's X server, and the engine.
class EngineTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    void make_player(PlayerTestSettings settings = {});
    // Runs the main loop until `done` holds or `seconds` pass; returns done().
    bool spin_until(const std::function<bool()> &done, double seconds);
    void spin_for(double seconds);
    // Calls observe_progress every 100 ms, the way the page's tick does.
    bool watch_until(const std::function<bool()> &done, double seconds);

    static double now();
    static std::string file_uri(const std::string &path);

    GtkWidget *window = nullptr;
    GtkPicture *picture = nullptr;
    Calls calls;
    std::unique_ptr<GStreamerPlayer> player;
};

} // namespace orvalis::test
