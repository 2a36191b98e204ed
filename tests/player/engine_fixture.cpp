/*
 * Gives each engine test a GTK window with a picture, a GStreamerPlayer that is handed that
 * picture, and a record of what the player reports. SetUp builds the window, the test calls
 * make_player, and the player's callbacks fill the shared calls record by kind and in one common
 * order. Tests wait by iterating the default main context through the spin and watch helpers.
 * TearDown takes things down in reverse, the player before the window.
 */
#include "tests/player/engine_fixture.h"

#include "base/language.h"

namespace orvalis::test {

void EngineTest::SetUpTestSuite()
{
    gst_init(nullptr, nullptr);
    // Returns false without a display where gtk_init would end the process; SetUp then reports it.
    gtk_init_check();
    // The main thread owns the default context for the whole run, as a
    // running GTK main loop does.  Otherwise, between two iterations,
    // gtk4paintablesink's hand-over to the main context can acquire it from
    // a streaming thread and touch its paintable there, which aborts.
    static bool owned = g_main_context_acquire(g_main_context_default());
    (void)owned;
}

void EngineTest::SetUp()
{
    set_language("es");
    // On failure SetUp ends here, yet gtest still runs TearDown, hence its checks for a missing
    // player and window.
    ASSERT_NE(gdk_display_get_default(), nullptr) << "the engine tests need a display (Xvfb)";
    window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    picture = GTK_PICTURE(gtk_picture_new());
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(picture));
    gtk_window_present(GTK_WINDOW(window));
}

void EngineTest::TearDown()
{
    if (player)
        player->stop(true);
    player.reset();
    if (window)
        gtk_window_destroy(GTK_WINDOW(window));
    spin_for(0.05);
}

void EngineTest::make_player(PlayerTestSettings settings)
{
    // The callbacks hold a pointer to the fixture's record, so the player must not outlive the
    // fixture.
    Calls *c = &calls;
    player = std::make_unique<GStreamerPlayer>(
        picture,
        [c] {
            ++c->ready;
            c->order.push_back("ready");
        },
        [c](const PlaybackIssue &issue) {
            c->errors.push_back(issue);
            c->order.push_back("error " + issue.code);
        },
        [c] {
            ++c->ended;
            c->order.push_back("ended");
        },
        [c](const std::vector<MediaTrack> &audio, const std::vector<MediaTrack> &subtitles,
            const std::string &selected_audio, const std::string &selected_subtitle) {
            c->tracks.push_back({audio, subtitles, selected_audio, selected_subtitle});
            c->order.push_back("tracks");
        },
        [c](bool active, int percent) { c->buffering.emplace_back(active, percent); },
        [c](const std::optional<PlaybackIssue> &issue) {
            if (issue) {
                if (c->issues.empty())
                    c->issue_at = now();
                c->issues.push_back(*issue);
                c->order.push_back("issue " + issue->code);
            } else {
                ++c->issues_cleared;
                c->order.push_back("issue cleared");
            }
        },
        [c](const PlaybackIssue &issue) {
            if (c->recoveries.empty())
                c->recovery_at = now();
            c->recoveries.push_back(issue);
            c->order.push_back("recovery " + issue.code);
            // Read before the hook runs, so a hook that changes take_recovery affects the next
            // recovery, not this one.
            const bool take = c->take_recovery;
            if (c->during_recovery)
                c->during_recovery();
            return take;
        },
        settings);
}

bool EngineTest::spin_until(const std::function<bool()> &done, double seconds)
{
    const double deadline = now() + seconds;
    // The iteration below blocks until something happens. This timer wakes it every 10 ms so that
    // done and the deadline are looked at again.
    guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

void EngineTest::spin_for(double seconds)
{
    spin_until([] { return false; }, seconds);
}

bool EngineTest::watch_until(const std::function<bool()> &done, double seconds)
{
    const double deadline = now() + seconds;
    while (!done() && now() < deadline) {
        // Reports the position about every 0.1 seconds, so make_player must have run first.
        player->observe_progress(player->position().first);
        spin_until(done, 0.1);
    }
    return done();
}

double EngineTest::now()
{
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

std::string EngineTest::file_uri(const std::string &path)
{
    // The path must be absolute, as GLib returns null for a relative one and a std::string cannot
    // be built from null.
    char *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri;
    g_free(uri);
    return text;
}

} // namespace orvalis::test
