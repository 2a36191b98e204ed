#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "catalog/channel.h"
#include "player/gstreamer_player.h"
#include "player/media_track.h"
#include "player/playback_issue.h"

namespace orvalis {

class WindowImpl;
class IdleGuard;
class MprisService;

// Choices only tests make: the reconnect delays, shorter than the real
// 1, 2, 4 and 8 s.
struct PlayerSessionTestSettings {
    std::vector<double> recovery_backoff_seconds;
};

// The player area of the window: the player page with its overlays,
// timeline, track menus and settings, the playback session between the
// catalogue and the engine, the screen-awake guard and the desktop media
// controls.  Made with the window, main loop only.  The page lives in the
// window's page stack as "player"; the controller owns the engine.
class PlayerController
{
  public:
    static constexpr int PLAYER_CONTROLS_HIDE_SECONDS = 3;
    static constexpr int SEEK_COMMIT_DELAY_MS = 160;
    static constexpr int SEEK_DRAG_COMMIT_DELAY_MS = 350;
    static constexpr int SEEK_RETRY_DELAY_MS = 300;
    static constexpr double SEEK_PREPARE_TIMEOUT_SECONDS = 8.0;
    static constexpr int PROGRESS_TICK_MS = 500;
    static constexpr int SETTINGS_SAVE_MS = 400;
    static constexpr int PLAYBACK_PROGRESS_SAVE_SECONDS = 5;
    static constexpr double RESUME_PREPARE_TIMEOUT_SECONDS = 12.0;
    static constexpr int RECOVERY_MAX_ATTEMPTS = 4;
    static constexpr double RECOVERY_BACKOFF_SECONDS[] = {1, 2, 4, 8};
    static constexpr double RECOVERY_WINDOW_SECONDS = 90.0;

    explicit PlayerController(WindowImpl &window);
    ~PlayerController();
    PlayerController(const PlayerController &) = delete;
    PlayerController &operator=(const PlayerController &) = delete;

    // The page, owned by the page stack once added.
    GtkWidget *widget() const { return GTK_WIDGET(_overlay); }
    // Connects to the window once the page is in its stack.
    void install();

    void play(const Channel &entry, const std::string &parent_title = {},
              std::optional<double> resume_at = {}, bool recovering = false);
    void show_library();
    void toggle_playback();
    void toggle_fullscreen();
    void toggle_mute();
    bool on_player_page() const;
    bool can_play() const { return _engine != nullptr; }
    // Whether the saved position changed; with `save` it is written now.
    bool capture_playback_progress(bool save = false);
    // Saves what is pending and stops playback; idempotent.
    void teardown();
    void dispose();

    // What the desktop media controls read.
    const std::optional<Channel> &current_channel() const { return _current_channel; }
    // Adult content was hidden: an adult entry leaves the page and is forgotten.
    void leave_adult_entry()
    {
        if (!_current_channel || !_current_channel->is_adult())
            return;
        show_library();
        _current_channel.reset();
    }
    const std::string &current_parent_title() const { return _current_parent_title; }
    bool playing() const { return _engine && _engine->playing(); }
    bool seekable_now() const;
    // A download changed: the page's download button follows.
    void on_downloads_changed() { _sync_download_button(); }
    // The guide was replaced or the current programme ended: the top bar
    // shows what is on now and what follows.
    void on_guide_changed();
    // Displayed (position, duration) in seconds.
    std::pair<double, double> progress() const;
    // A user seek, as from the timeline; false for live or unseekable media.
    bool seek_to(double seconds);
    void set_playing(bool playing);
    void present_window();
    // Where the cover loader keeps its files; empty without one.
    std::filesystem::path image_cache_folder() const;

    void set_test_settings(PlayerSessionTestSettings settings)
    {
        _test_settings = std::move(settings);
    }
    GStreamerPlayer *engine_for_tests() { return _engine.get(); }
    IdleGuard &idle_guard_for_tests() { return *_idle_guard; }

  private:
    struct Widgets;

    // Page (player_page.cpp).
    void _build_page();
    GtkWidget *_build_top_bar();
    GtkWidget *_build_loading_panel();
    GtkWidget *_build_error_panel();
    GtkWidget *_build_bottom_bar();
    void _watch_pointer(GtkWidget *bar);
    bool _update_player_progress();
    void _reset_player_progress();
    void _set_timeline(double position, double duration);
    void _on_timeline_value_changed();
    void _schedule_seek_commit();
    void _commit_seek();
    void _cancel_pending_seek();
    void _timeline_hover(double x);
    void _clear_timeline_hover();
    void _on_timeline_pressed();
    void _on_timeline_released(double x);
    void _on_timeline_cancelled();
    void _on_timeline_left();
    void _on_picture_changed();
    void _show_player_controls();
    void _on_controls_timeout();
    void _cancel_player_controls_timeout();
    void _set_player_controls_hidden(bool hidden);
    void _on_pointer_motion(double x, double y, bool entering);
    bool _on_key_pressed(guint keyval);
    void _on_fullscreen_changed();
    void _on_volume_changed();
    void _update_volume_icon();
    void _queue_settings_save();
    void _flush_settings_save();
    void _sync_favorite_button();
    void _sync_download_button();
    void _sync_guide();
    void _on_favorite_clicked();
    void _on_download_clicked();
    void _sync_idle_guard();
    void _set_play_button(bool playing);

    // Tracks and settings (track_menus.cpp).
    GtkWidget *_build_settings_panel();
    void _on_player_tracks_changed(const std::vector<MediaTrack> &audio,
                                   const std::vector<MediaTrack> &subtitles,
                                   const std::string &selected_audio,
                                   const std::string &selected_subtitle);
    void _rebuild_track_menus();
    void _hide_track_buttons();
    void _choose_audio_track(const std::string &stream_id);
    void _choose_subtitle_track(const std::optional<std::string> &stream_id);
    void _on_picture_adjusted();
    void _on_subtitle_size_changed();
    void _on_subtitle_color_changed();
    void _reset_player_settings();
    void _apply_saved_settings();

    // Session (playback_session.cpp).
    void _make_engine();
    void _on_player_ready();
    void _on_player_error(const PlaybackIssue &issue);
    void _on_player_ended();
    void _on_player_buffering(bool active, int percent);
    void _on_player_issue(const std::optional<PlaybackIssue> &issue);
    bool _on_player_recovery(const PlaybackIssue &issue);
    bool _live_picture_moving() const;
    void _cancel_recovery(bool reset = true);
    void _restart_after_recovery();
    double _recovery_delay(int attempt) const;
    void _resume_step(double now);
    void _save_progress_step();
    void _queue_progress_write();
    void _write_state();
    void _show_issue_detail(const PlaybackIssue &issue);
    void _hide_issue_detail();
    void _offer_alternative(const PlaybackIssue &issue);
    void _forget_alternative();
    void _open_alternative();
    void _copy_diagnostic();
    void _set_loading(bool shown, const std::string &status = {});
    void _retry();
    bool _is_on_demand() const;
    bool _is_live() const;
    void _changed_for_mpris();

    static double _now();

    WindowImpl &_window;
    std::unique_ptr<Widgets> _w;
    GtkOverlay *_overlay = nullptr;
    std::unique_ptr<GStreamerPlayer> _engine;
    std::unique_ptr<IdleGuard> _idle_guard;
    std::unique_ptr<MprisService> _mpris;
    PlayerSessionTestSettings _test_settings;

    // Session.
    std::optional<Channel> _current_channel;
    std::string _current_parent_title;
    std::optional<bool> _current_seekable;
    double _resume_position = 0;
    double _resume_deadline = 0;
    bool _track_controls_allowed = false;
    std::optional<PlaybackIssue> _last_playback_issue;
    std::optional<Channel> _playback_alternative;
    int _recovery_attempts = 0;
    double _recovery_last_at = 0;
    guint _recovery_source = 0;
    bool _recovery_pending = false;
    guint _playback_progress_save_source = 0;
    bool _downloads_suspended = false;
    double _recovery_resume = 0;
    int64_t _play_started_ns = -1;

    // Page.
    bool _updating_progress = false;
    std::optional<double> _seek_target;
    double _seek_committed_at = 0;
    double _seek_retry_deadline = 0;
    guint _seek_commit_source = 0;
    bool _timeline_pointer_pressed = false;
    // The timing trace's last timeline release, until the picture it asked
    // for; whether that seek has cleared the old picture yet.
    int64_t _seek_released_ns = -1;
    bool _seek_picture_cleared = false;
    std::optional<double> _timeline_hover_position;
    double _player_duration_seconds = 0;
    double _player_display_position_seconds = 0;
    guint _player_controls_timeout = 0;
    bool _player_controls_hidden = false;
    std::optional<std::pair<double, double>> _last_player_pointer;
    std::vector<GtkEventController *> _control_pointer_watchers;
    bool _muted = false;
    double _last_audible_volume = 1.0;
    guint _player_settings_save_source = 0;
    guint _progress_tick_source = 0;
    bool _syncing = false;
    bool _playing_from_file = false;

    // Tracks.
    std::vector<MediaTrack> _audio_tracks;
    std::vector<MediaTrack> _subtitle_tracks;
    std::string _selected_audio_id;
    std::string _selected_subtitle_id;

    bool _torn_down = false;
    bool _disposed = false;
};

} // namespace orvalis
