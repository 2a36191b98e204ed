// The playback session: from a catalogue entry to a running playback, the
// engine's callbacks, resume, saved positions and automatic reconnects.
#include <algorithm>
#include <cmath>

#include "app/catalog/catalog_page.h"
#include "app/catalog/media_image_loader.h"
#include "app/player/idle_guard.h"
#include "app/player/mpris.h"
#include "app/player/playback_rules.h"
#include "app/player/player_support.h"
#include "app/player/player_widgets.h"
#include "app/shell/window.h"
#include "base/boundary.h"
#include "base/language.h"
#include "base/timing.h"
#include "player/player_init_error.h"
#include "player/trace.h"
#include "state/catalogue_filter.h"

namespace orvalis {

namespace {

std::string fixed_digits(double value)
{
    char text[16];
    g_snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string error_title(const std::string &kind)
{
    if (kind == "live")
        return _("No se pudo reproducir el canal");
    if (kind == "movie")
        return _("No se pudo reproducir la película");
    if (kind == "episode")
        return _("No se pudo reproducir el episodio");
    return _("No se pudo reproducir el contenido");
}

std::string reconnect_status(int attempt, int total)
{
    // The inner call fills in the attempt and leaves {total} in place for the outer one.
    return format(format(_("Reconectando con el proveedor · intento {attempt} de {total}"),
                         "attempt", std::to_string(attempt)),
                  "total", std::to_string(total));
}

// Whether the entry is marked favourite in the catalogue.
bool favorite_in(const Library &library, const std::string &id)
{
    // The id text is read as hexadecimal to compare numbers first. The text is compared as well
    // because different texts can parse to one number: "0A" and "a" both give 10. An id that is
    // not in the catalogue counts as not favourite.
    const Catalog &catalog = library.channels();
    uint64_t key = g_ascii_strtoull(id.c_str(), nullptr, 16);
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (catalog[i].id() == key && catalog[i].id_text() == id)
            return library.is_favorite(i);
    return false;
}

} // namespace

PlayerController::PlayerController(WindowImpl &window) : _window(window)
{
    // The order matters: the engine is handed the page's picture widget, so the page is built
    // before it. MPRIS comes last, when the controller it reads from is set up.
    _build_page();
    _make_engine();
    _apply_saved_settings();
    _idle_guard = guard_for(_window.gobj());
    _progress_tick_source =
        timeout_repeat(PROGRESS_TICK_MS, [this] { return _update_player_progress(); });
    _mpris = std::make_unique<MprisService>(*this);
}

PlayerController::~PlayerController()
{
    // Does nothing when the owner has already called dispose().
    dispose();
}

void PlayerController::_make_engine()
{
    // Any failure here leaves _engine null. The other methods test for that, and play() answers
    // with a message instead of starting.
    GError *error = nullptr;
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
        g_warning("GStreamer cannot start: %s", error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    try {
        // The callbacks hold a bare pointer to this controller, so the engine must not outlive it;
        // dispose() destroys the engine first.
        _engine = std::make_unique<GStreamerPlayer>(
            _w->picture, [this] { _on_player_ready(); },
            [this](const PlaybackIssue &issue) { _on_player_error(issue); },
            [this] { _on_player_ended(); },
            [this](const auto &audio, const auto &subtitles, const auto &audio_id,
                   const auto &subtitle_id) {
                _on_player_tracks_changed(audio, subtitles, audio_id, subtitle_id);
            },
            [this](bool active, int percent) { _on_player_buffering(active, percent); },
            [this](const std::optional<PlaybackIssue> &issue) { _on_player_issue(issue); },
            [this](const PlaybackIssue &issue) { return _on_player_recovery(issue); });
    } catch (const PlayerInitError &error) {
        // The catalogue still works; playing says why it cannot.
        g_warning("the player cannot start: %s", error.what());
    }
}

bool PlayerController::_is_live() const
{
    return _current_channel && _current_channel->content_type == "live";
}

bool PlayerController::_is_on_demand() const
{
    return _current_channel && (_current_channel->content_type == "movie" ||
                                _current_channel->content_type == "episode");
}

bool PlayerController::seekable_now() const
{
    if (_is_live() || !_engine)
        return false;
    // An answer already stored for this stream wins. Otherwise the engine is asked, and one that
    // is not ready counts as not seekable.
    return _current_seekable.value_or(_engine->ready() && _engine->seekable());
}

std::pair<double, double> PlayerController::progress() const
{
    return {_player_display_position_seconds, _player_duration_seconds};
}

std::filesystem::path PlayerController::image_cache_folder() const
{
    return _window.image_loader().cache_folder();
}

void PlayerController::present_window()
{
    _window.present();
}

void PlayerController::_changed_for_mpris()
{
    // The service is missing while the constructor runs and after teardown(), and both can reach
    // this point.
    if (_mpris)
        _mpris->changed();
}

// Start ------------------------------------------------------------------------

void PlayerController::play(const Channel &entry, const std::string &parent_title,
                            std::optional<double> resume_at, bool recovering)
{
    TimingScope timing("player-page-play-call");
    if (_disposed)
        return;
    if (!_engine) {
        _window.toast(_("No se pudo iniciar el reproductor."), 5);
        return;
    }
    std::string address = _window.resolve_channel_url(entry);
    // An ordinary start returns here before anything has changed, so the current playback goes on.
    // A reconnect has nothing left to go on with, so it ends in the error panel.
    if (address.empty()) {
        if (recovering) {
            _recovery_pending = false;
            _on_player_error(PlaybackIssue::reconnect_failed());
        }
        return;
    }
    _playing_from_file = address.starts_with("file://");
    // The flag keeps a second play() from suspending again, since show_library() releases once. A
    // local file needs no bandwidth, so downloads go on beside it.
    if (_window.library().download_pause_on_play && !_playing_from_file && !_downloads_suspended) {
        _window.suspend_downloads();
        _downloads_suspended = true;
    }
    // A reconnect still waiting for its delay would otherwise restart the old entry over this one.
    remove_source(_recovery_source);
    // A fresh start gets the full number of attempts. A reconnect keeps the count, or a broken
    // stream would be retried without end.
    if (!recovering) {
        _recovery_attempts = 0;
        _recovery_last_at = 0;
        _recovery_pending = false;
    }
    _recovery_pending = recovering;
    // Must run before _current_channel is replaced: it saves the old playback's position under the
    // old entry's id.
    capture_playback_progress(true);

    _current_channel = entry;
    _current_channel->favorite = favorite_in(_window.library(), entry.id());
    _current_parent_title = parent_title;
    // Unknown again, because the last stream's answer says nothing about this one.
    _current_seekable.reset();

    bool on_demand = _is_on_demand();
    // A given position wins over the saved one, even when it is 0. While _resume_position is above
    // 0 no progress is saved, so the first seconds of playback cannot overwrite the place to
    // return to.
    if (resume_at)
        _resume_position = std::max(0.0, *resume_at);
    else
        _resume_position = on_demand ? _window.library().playback_position(entry.id()) : 0;
    _resume_deadline = _resume_position > 0 ? _now() + RESUME_PREPARE_TIMEOUT_SECONDS : 0;

    _track_controls_allowed = on_demand;
    _hide_track_buttons();

    gtk_label_set_text(_w->player_name, entry.name.c_str());
    gtk_label_set_text(
        _w->player_group,
        playback_rules::header_group(entry, parent_title, current_calendar_year()).c_str());
    bool live = _is_live();
    gtk_widget_set_visible(_w->live_badge, live);
    gtk_widget_set_visible(_w->spacer, live);
    for (GtkWidget *part :
         {GTK_WIDGET(_w->position_label), _w->timeline, GTK_WIDGET(_w->duration_label)})
        gtk_widget_set_visible(part, !live);
    gtk_label_set_text(_w->player_error_title, error_title(entry.content_type).c_str());
    _sync_favorite_button();
    _sync_download_button();
    _sync_guide();

    // A reconnect leaves the issue and its detail on screen until a picture is back;
    // _on_player_ready() clears them.
    if (!recovering) {
        _last_playback_issue.reset();
        _forget_alternative();
        _hide_issue_detail();
    }
    gtk_widget_set_visible(_w->error_panel, false);
    _set_loading(true, recovering ? reconnect_status(_recovery_attempts, RECOVERY_MAX_ATTEMPTS)
                                  : _("Conectando con el proveedor…"));
    _set_play_button(true);
    _reset_player_progress();
    // Straight in, as video players do: a cross-fade would make the window
    // draw both pages for its whole length while the first picture waits.
    GtkWidget *stack = gtk_widget_get_parent(widget());
    if (GTK_IS_STACK(stack))
        gtk_stack_set_visible_child_full(GTK_STACK(stack), "player",
                                         GTK_STACK_TRANSITION_TYPE_NONE);
    _show_player_controls();

    // Volume and mute are set before the stream starts, so its first sound already has the right
    // level.
    _engine->set_volume(_window.library().volume);
    _engine->set_muted(_muted);
    // -1 means that no measurement is running.
    _play_started_ns = timing_enabled() ? timing_now_ns() : -1;
    _engine->play(address, entry.content_type);
    _sync_idle_guard();
    // A reconnect belongs to the same viewing and is not recorded as another one.
    if (!recovering)
        _window.library().mark_played(entry.id());
    _changed_for_mpris();
}

void PlayerController::_retry()
{
    // play() overwrites _current_channel while it still reads its argument, so it is given a copy.
    if (_current_channel)
        play(Channel(*_current_channel), _current_parent_title);
}

void PlayerController::_set_loading(bool shown, const std::string &status)
{
    // An empty status leaves the earlier text in place, which suits callers that just hide the
    // panel.
    if (!status.empty())
        gtk_label_set_text(_w->player_buffer_status, status.c_str());
    gtk_widget_set_visible(_w->loading_panel, shown);
    if (shown)
        gtk_spinner_start(GTK_SPINNER(_w->spinner));
    else
        gtk_spinner_stop(GTK_SPINNER(_w->spinner));
}

// Engine callbacks -----------------------------------------------------------------

bool PlayerController::_live_picture_moving() const
{
    // Once a live channel is ready, buffering no longer covers its picture with the loading panel.
    // Movies and episodes do show the panel.
    return _engine && _engine->ready() && _is_live();
}

void PlayerController::_on_player_ready()
{
    // The exchange puts -1 back, so a later ready call for the same playback reports nothing.
    // Nanoseconds over 1e6 give milliseconds.
    if (_play_started_ns >= 0) {
        report_timing("player-page-first-frame",
                      double(timing_now_ns() - std::exchange(_play_started_ns, -1)) / 1e6);
    }
    // Clearing the issue here lets the test below hide the loading panel. The attempt count is
    // kept on purpose: a stream that recovers and soon fails again still uses up its attempts.
    if (_recovery_pending) {
        _recovery_pending = false;
        _last_playback_issue.reset();
        _hide_issue_detail();
        _window.toast(_("Conexión restablecida"), 3);
    }
    // A movie that is ready but still buffering keeps the panel until _on_player_buffering()
    // reports the end. An open issue keeps it as well.
    if ((_live_picture_moving() || !_engine->buffering()) && !_last_playback_issue)
        _set_loading(false);
    _changed_for_mpris();
}

void PlayerController::_on_player_buffering(bool active, int percent)
{
    if (active) {
        if (_live_picture_moving())
            return;
        // During a reconnect the detail and the lighter version stay visible, as they explain why
        // the viewer is waiting.
        if (!_recovery_pending) {
            _hide_issue_detail();
            gtk_widget_set_visible(_w->player_alternative_button, false);
        }
        // The same buffering reads differently by phase: a reconnect, a stall after the picture
        // was ready, or the first fill.
        std::string status = _recovery_pending  ? _("Reconectando")
                             : _engine->ready() ? _("Recuperando señal")
                                                : _("Preparando reproducción");
        _set_loading(true, status + " · " + std::to_string(percent) + "%");
        return;
    }
    if (_engine->ready() && !_last_playback_issue)
        _set_loading(false);
}

void PlayerController::_on_player_issue(const std::optional<PlaybackIssue> &issue)
{
    // An empty issue means that the trouble has passed, so everything shown for it is withdrawn.
    if (!issue) {
        _last_playback_issue.reset();
        _forget_alternative();
        _hide_issue_detail();
        if (_live_picture_moving() || (_engine->ready() && !_engine->buffering()))
            _set_loading(false);
        return;
    }
    // The playback is not stopped here: the issue is shown on the loading panel, and
    // _last_playback_issue keeps that panel up until the issue is cleared.
    _last_playback_issue = issue;
    _show_issue_detail(*issue);
    _offer_alternative(*issue);
    _set_loading(true, issue->message + " · " + issue->code);
    _show_player_controls();
    _window.toast(format(_("Problema de reproducción · {code}"), "code", issue->code), 6);
}

void PlayerController::_on_player_error(const PlaybackIssue &issue)
{
    // An error is final, so the timer and the attempt count go first; otherwise a waiting
    // reconnect would start behind the error panel. The issue is kept for _copy_diagnostic().
    _cancel_recovery(true);
    _cancel_pending_seek();
    _last_playback_issue = issue;
    _forget_alternative();
    _set_loading(false);
    _hide_track_buttons();
    gtk_label_set_text(_w->player_error_text, issue.message.c_str());
    gtk_label_set_text(_w->player_error_code, issue.code.c_str());
    gtk_label_set_text(_w->player_error_detail, issue.detail.c_str());
    gtk_widget_set_visible(_w->error_panel, true);
    _show_player_controls();
    _sync_idle_guard();
    _changed_for_mpris();
}

void PlayerController::_on_player_ended()
{
    _cancel_pending_seek();
    // The last ticks may already have forgotten a finished position and only
    // queued the write: the end writes it now either way.
    bool cleared =
        _is_on_demand() && _window.library().clear_playback_position(_current_channel->id());
    // A write that is already queued is done now even if nothing was cleared by this call, and its
    // timer is removed so that it does not write twice.
    if (cleared || _playback_progress_save_source) {
        remove_source(_playback_progress_save_source);
        _write_state();
    }
    _resume_position = 0;
    _resume_deadline = 0;
    _set_play_button(false);
    _sync_idle_guard();
    _changed_for_mpris();
}

void PlayerController::_show_issue_detail(const PlaybackIssue &issue)
{
    gtk_label_set_text(_w->player_issue_detail, issue.detail.c_str());
    gtk_widget_set_visible(GTK_WIDGET(_w->player_issue_detail), true);
    gtk_widget_set_visible(_w->player_issue_copy, true);
}

void PlayerController::_hide_issue_detail()
{
    gtk_widget_set_visible(GTK_WIDGET(_w->player_issue_detail), false);
    gtk_widget_set_visible(_w->player_issue_copy, false);
}

// Reconnect ----------------------------------------------------------------------

double PlayerController::_recovery_delay(int attempt) const
{
    const auto &test = _test_settings.recovery_backoff_seconds;
    // Attempt 1 reads the first delay, and attempts past the end repeat the last one. A test list,
    // when present, replaces the built-in delays.
    size_t index = size_t(std::max(attempt, 1) - 1);
    if (!test.empty())
        return test[std::min(index, test.size() - 1)];
    return RECOVERY_BACKOFF_SECONDS[std::min(index, std::size(RECOVERY_BACKOFF_SECONDS) - 1)];
}

bool PlayerController::_on_player_recovery(const PlaybackIssue &issue)
{
    if (!_current_channel || !on_player_page())
        return false;
    // One reconnect is already waiting. Further reports of the same trouble must not use up
    // attempts or push the timer back.
    if (_recovery_source)
        return true;
    // A playback that never showed a picture is not reconnected, unless it
    // is itself a reconnect.
    if (!_engine->ready() && !_recovery_pending)
        return false;
    double now = _now();
    // The window runs from the last attempt, not the first, so a stream that has been quiet for
    // longer starts with a full count.
    if (_recovery_last_at > 0 && now - _recovery_last_at > RECOVERY_WINDOW_SECONDS)
        _recovery_attempts = 0;
    if (_recovery_attempts >= RECOVERY_MAX_ATTEMPTS)
        return false;
    // Live channels restart at 0, which play() takes as nothing to resume. On demand, the
    // displayed position decides: 100 seconds in a seekable movie gives 97.
    std::optional<double> resume = 0.0;
    if (_is_on_demand()) {
        bool seekable = _current_seekable.value_or(_engine->seekable());
        resume = playback_rules::recovery_resume_position(true, _player_display_position_seconds,
                                                          seekable);
    }
    // Every refusal happens above this point, before any state or widget is touched, so returning
    // false leaves the playback as it was.
    if (!resume)
        return false;

    ++_recovery_attempts;
    _recovery_last_at = now;
    _recovery_pending = true;
    _last_playback_issue = issue;
    _show_issue_detail(issue);
    _offer_alternative(issue);
    _set_loading(true, reconnect_status(_recovery_attempts, RECOVERY_MAX_ATTEMPTS));
    _show_player_controls();
    _window.toast(format(_("Reconectando · {code}"), "code", issue.code), 4);
    double delay = _recovery_delay(_recovery_attempts);
    // The position is fixed now, because the displayed one may change before the timer fires.
    _recovery_resume = *resume;
    _recovery_source = timeout_once(guint(std::lround(delay * 1000)), [this] {
        // The source has fired and is gone. Its id is cleared first, since play() would otherwise
        // try to remove it.
        _recovery_source = 0;
        _restart_after_recovery();
    });
    return true;
}

void PlayerController::_restart_after_recovery()
{
    if (!_current_channel || !on_player_page())
        return;
    // Copied for the same reason as in _retry(): play() replaces _current_channel.
    Channel entry = *_current_channel;
    play(entry, _current_parent_title, _recovery_resume, true);
}

void PlayerController::_cancel_recovery(bool reset)
{
    // Without reset just the waiting timer goes, and the count and pending mark stay.
    remove_source(_recovery_source);
    if (reset) {
        _recovery_attempts = 0;
        _recovery_last_at = 0;
        _recovery_pending = false;
    }
}

// Resume and saved positions -------------------------------------------------------

void PlayerController::_resume_step(double now)
{
    // The stream did not become seekable in time. Giving up plays on from where it is and lets
    // progress be saved again, instead of jumping much later.
    if (_resume_deadline > 0 && now > _resume_deadline) {
        _resume_position = 0;
        _resume_deadline = 0;
        return;
    }
    if (_current_seekable == true && _player_duration_seconds > 0) {
        // Stays a second short of the end, so that resuming does not finish the playback at once:
        // a saved 3599.5 in a 3600-second movie becomes 3599.
        double target = std::max(0.0, std::min(_resume_position, _player_duration_seconds - 1));
        trace("reanudación: intentando " + fixed_digits(target) + "s");
        if (_engine->seek(target)) {
            // The target counts as already committed, so the timeline can show it while the seek
            // settles. Clearing the resume position also lifts the block on saving.
            _seek_target = target;
            _seek_committed_at = now;
            _resume_position = 0;
            _resume_deadline = 0;
            _window.toast(
                format(_("Continuando desde {time}"), "time", playback_rules::time_text(target)),
                4);
        } else {
            // The engine refused, so its seekable answer is dropped. The position and deadline
            // remain, and a later step can try again until time runs out.
            _current_seekable.reset();
        }
    } else if (_current_seekable == false) {
        _resume_position = 0;
        _resume_deadline = 0;
    }
}

void PlayerController::_save_progress_step()
{
    // Nothing is stored while the position may mislead: before the resume seek has been made, or
    // while a chosen target has not been sent yet.
    if (!_is_on_demand() || _current_seekable != true || _player_duration_seconds <= 0 ||
        _resume_position > 0 || (_seek_target && _seek_committed_at <= 0))
        return;
    if (_window.library().remember_playback_position(
            _current_channel->id(), _player_display_position_seconds, _player_duration_seconds))
        _queue_progress_write();
}

void PlayerController::_queue_progress_write()
{
    // The timer is not restarted by later changes. Steady progress would otherwise postpone the
    // write for as long as the movie plays.
    if (_playback_progress_save_source)
        return;
    _playback_progress_save_source = timeout_once(PLAYBACK_PROGRESS_SAVE_SECONDS * 1000, [this] {
        _playback_progress_save_source = 0;
        _write_state();
    });
}

void PlayerController::_write_state()
{
    _window.library().save_state();
}

bool PlayerController::capture_playback_progress(bool save)
{
    // With a resume still outstanding the engine is near the start, and saving that would lose the
    // stored place.
    if (!_is_on_demand() || _resume_position > 0 || !_engine)
        return false;
    // Playback may be left before the answer was stored, so the engine is asked here.
    if (!_current_seekable && _engine->ready())
        _current_seekable = _engine->seekable();
    if (_current_seekable != true)
        return false;
    auto [position, duration] = _engine->position();
    if (duration <= 0)
        return false;
    // The engine can still report the old position while a committed seek settles, so the place
    // the viewer asked for is saved.
    if (_seek_target && _seek_committed_at > 0)
        position = *_seek_target;
    bool changed =
        _window.library().remember_playback_position(_current_channel->id(), position, duration);
    // Saving at once writes even when this position changed nothing, because it also replaces a
    // queued write.
    if (save) {
        remove_source(_playback_progress_save_source);
        _write_state();
    } else if (changed) {
        _queue_progress_write();
    }
    return changed;
}

// Leaving --------------------------------------------------------------------------

void PlayerController::show_library()
{
    if (_disposed || !on_player_page())
        return;
    // Needs the engine still running and the seek target intact, so it comes before both are
    // dropped below.
    capture_playback_progress(true);
    if (gtk_window_is_fullscreen(_window.gobj()))
        gtk_window_unfullscreen(_window.gobj());
    _cancel_player_controls_timeout();
    _set_player_controls_hidden(false);
    _track_controls_allowed = false;
    _hide_track_buttons();
    _cancel_pending_seek();
    _cancel_recovery(true);
    _resume_position = 0;
    _resume_deadline = 0;
    _current_seekable.reset();
    _clear_timeline_hover();
    if (_engine)
        _engine->stop();
    if (_idle_guard)
        _idle_guard->release();
    _set_loading(false);
    GtkWidget *stack = gtk_widget_get_parent(widget());
    if (GTK_IS_STACK(stack))
        gtk_stack_set_visible_child_name(GTK_STACK(stack), "library");
    // Matches the suspend in play(). The flag is cleared first, so the release happens once for
    // each suspend.
    if (_downloads_suspended) {
        _downloads_suspended = false;
        _window.release_downloads();
    }
    _window.catalog().refresh_library(false);
    _changed_for_mpris();
}

// Alternative and diagnostic -------------------------------------------------------

void PlayerController::_offer_alternative(const PlaybackIssue &issue)
{
    _playback_alternative.reset();
    // This is the one code that leads to a lighter version. The search uses the parent title, so
    // an entry played without one gets no offer.
    if (issue.code == "ORV-N103") {
        const Catalog &catalog = _window.library().channels();
        auto index = playback_rules::lighter_alternative(catalog, _current_parent_title);
        if (index)
            _playback_alternative = catalog[*index].channel();
    }
    if (_playback_alternative) {
        gtk_button_set_label(
            GTK_BUTTON(_w->player_alternative_button),
            format(_("Abrir versión ligera · {group}"), "group", _playback_alternative->group)
                .c_str());
    }
    gtk_widget_set_visible(_w->player_alternative_button, _playback_alternative.has_value());
}

void PlayerController::_forget_alternative()
{
    _playback_alternative.reset();
    gtk_widget_set_visible(_w->player_alternative_button, false);
}

void PlayerController::_open_alternative()
{
    if (!_playback_alternative)
        return;
    Channel series = *_playback_alternative;
    show_library();
    // The series is opened from the main loop after this call has returned. The lambda carries its
    // own copy of the series and the window pointer, and so does not depend on this controller.
    WindowImpl *window = &_window;
    post_to_main(window->token(), [window, series] { window->show_series(series); });
}

void PlayerController::_copy_diagnostic()
{
    GdkDisplay *display = gtk_widget_get_display(widget());
    // Without an issue there is nothing to copy, and the clipboard keeps its content.
    if (!_last_playback_issue || !display)
        return;
    const PlaybackIssue &issue = *_last_playback_issue;
    std::string kind = _current_channel ? _current_channel->content_type : "unknown";
    std::string text = "Orvalis " + issue.code + "\n" + issue.message + "\n" + issue.detail + "\n" +
                       format(_("Tipo de contenido: {kind}"), "kind", kind);
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    _window.toast(_("Diagnóstico copiado"), 3);
}

// Teardown -------------------------------------------------------------------------

void PlayerController::teardown()
{
    if (_torn_down)
        return;
    _torn_down = true;
    // Runs while the engine can still give its position; once stopped, the last seconds watched
    // would be lost.
    capture_playback_progress(true);
    _cancel_player_controls_timeout();
    _cancel_pending_seek();
    _cancel_recovery(true);
    _flush_settings_save();
    // The capture above returns early for live or unseekable entries and then leaves a queued
    // write waiting, so it is flushed here.
    if (_playback_progress_save_source) {
        remove_source(_playback_progress_save_source);
        _write_state();
    }
    remove_source(_progress_tick_source);
    if (_engine)
        _engine->stop();
    if (_idle_guard)
        _idle_guard->release();
    // From here on _changed_for_mpris() does nothing.
    _mpris.reset();
}

void PlayerController::dispose()
{
    if (_disposed)
        return;
    // teardown() still uses the engine and the idle guard, so both are destroyed after it.
    // _disposed then makes a late play() or show_library() return at once.
    teardown();
    _disposed = true;
    _engine.reset();
    _idle_guard.reset();
}

} // namespace orvalis
