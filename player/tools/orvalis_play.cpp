// orvalis-play URL [live|movie] [--appsink]
//
// Tries the playback engine by hand: a plain window shows the engine's
// picture and every callback is printed as it arrives.  Space pauses and
// resumes, Right and Left seek 10 s, Escape quits.
#include <cstdio>
#include <cstring>
#include <string>

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "player/gstreamer_player.h"
#include "player/player_init_error.h"

using orvalis::GStreamerPlayer;
using orvalis::MediaTrack;
using orvalis::PlaybackIssue;

namespace {

void print_issue(const char *callback, const PlaybackIssue &issue)
{
    std::printf("%s: %s · %s · %s%s\n", callback, issue.code.c_str(), issue.message.c_str(),
                issue.detail.c_str(), issue.retryable ? " · reintentable" : "");
    // Flushed so that the line shows at once even when standard output is a pipe or a file, which
    // is buffered in blocks.
    std::fflush(stdout);
}

void print_tracks(const char *kind, const std::vector<MediaTrack> &tracks,
                  const std::string &selected)
{
    for (const auto &track : tracks)
        std::printf("  %s %s%s\n", kind, track.label.c_str(),
                    track.stream_id == selected ? " (elegida)" : "");
}

// What the key handler needs, passed as the signal's data pointer. player points at a local object
// of main, so keys may be handled only while that object lives.
struct Tool {
    GMainLoop *loop = nullptr;
    GStreamerPlayer *player = nullptr;
};

gboolean on_key(GtkEventControllerKey *, guint key, guint, GdkModifierType, gpointer data)
{
    auto *tool = static_cast<Tool *>(data);
    if (key == GDK_KEY_Escape || key == GDK_KEY_q) {
        g_main_loop_quit(tool->loop);
    } else if (key == GDK_KEY_space) {
        std::printf("toggle → %s\n", tool->player->toggle() ? "reproduciendo" : "pausa");
    } else if (key == GDK_KEY_Right || key == GDK_KEY_Left) {
        const double step = key == GDK_KEY_Right ? 10.0 : -10.0;
        // Held at 0 going back: Left at 4 s gives 4 - 10 = -6 and so seeks to 0. No upper limit is
        // applied here.
        const double target = std::max(0.0, tool->player->position().first + step);
        std::printf("seek(%.1f) → %s\n", target,
                    tool->player->seek(target) ? "aceptado" : "rechazado");
    } else {
        // Lets other keys go on to further handlers; TRUE below ends the handling of the keys used
        // here.
        return FALSE;
    }
    std::fflush(stdout);
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    std::string address;
    std::string kind = "live";
    GStreamerPlayer::TestSettings settings;
    // The flag may stand anywhere. The first other argument is the address, and a later one
    // replaces the default kind "live".
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--appsink") == 0)
            settings.force_fallback_video = true;
        else if (address.empty())
            address = argv[i];
        else
            kind = argv[i];
    }
    if (address.empty()) {
        std::fprintf(stderr, "uso: orvalis-play URL [live|movie] [--appsink]\n");
        return 2;
    }
    // What is not a URI is taken as a file path, so a relative name such as film.mkv becomes a
    // file URI based on the current directory.
    if (!gst_uri_is_valid(address.c_str())) {
        GFile *file = g_file_new_for_commandline_arg(address.c_str());
        char *uri = g_file_get_uri(file);
        address = uri;
        // The URI string belongs to the caller; address already holds its own copy.
        g_free(uri);
        g_object_unref(file);
    }

    gst_init(&argc, &argv);
    gtk_init();
    Tool tool;
    // Made before the window's signals are connected, because close-request stores the loop
    // pointer as it is at that moment.
    tool.loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget *window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "orvalis-play");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 540);
    GtkWidget *picture = gtk_picture_new();
    gtk_window_set_child(GTK_WINDOW(window), picture);
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(g_main_loop_quit), tool.loop);
    GtkEventController *keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), &tool);
    // The window takes ownership of the controller, so it is not released here.
    gtk_widget_add_controller(window, keys);

    try {
        GStreamerPlayer player(
            GTK_PICTURE(picture), [] { std::printf("on_ready\n"), std::fflush(stdout); },
            [&](const PlaybackIssue &issue) { print_issue("on_error", issue); },
            [] { std::printf("on_ended\n"), std::fflush(stdout); },
            [](const std::vector<MediaTrack> &audio, const std::vector<MediaTrack> &subtitles,
               const std::string &audio_id, const std::string &subtitle_id) {
                std::printf("on_tracks_changed: %zu audio, %zu subtítulos\n", audio.size(),
                            subtitles.size());
                print_tracks("audio", audio, audio_id);
                print_tracks("subtítulo", subtitles, subtitle_id);
                std::fflush(stdout);
            },
            [](bool active, int percent) {
                std::printf("on_buffering: %s %d%%\n", active ? "activo" : "fin", percent);
                std::fflush(stdout);
            },
            [](const std::optional<PlaybackIssue> &issue) {
                if (issue)
                    print_issue("on_issue", *issue);
                else
                    std::printf("on_issue: despejado\n"), std::fflush(stdout);
            },
            [](const PlaybackIssue &issue) {
                print_issue("on_recovery", issue);
                return false;
            },
            settings);
        // Set before the window is presented, so the key handler has a player by the time keys can
        // arrive.
        tool.player = &player;
        std::printf("salida de vídeo: %s\n", player.video_backend().c_str());
        gtk_window_present(GTK_WINDOW(window));
        player.play(address, kind);
        // Gives the engine its position twice a second. Unchanged positions are sent too, since a
        // freeze shows only as the same position over time.
        guint tick = g_timeout_add(
            500,
            [](gpointer data) -> gboolean {
                auto *p = static_cast<GStreamerPlayer *>(data);
                p->observe_progress(p->position().first);
                return G_SOURCE_CONTINUE;
            },
            &player);
        g_main_loop_run(tool.loop);
        // The timer holds a pointer to player, so it must go before player is destroyed at the end
        // of this block.
        g_source_remove(tick);
        player.stop(true);
    } catch (const orvalis::PlayerInitError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        // The exit status tells the cases apart: 1 when the engine could not be built, 2 for a
        // missing address, 0 after a normal run.
        return 1;
    }
    // The engine was given the window's picture, so the window is destroyed only after the engine
    // has gone out of scope.
    gtk_window_destroy(GTK_WINDOW(window));
    g_main_loop_unref(tool.loop);
    return 0;
}
