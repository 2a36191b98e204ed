// The playback engine: one playbin3, its outputs, buffering, diagnosis and
// tracks.  This file holds the state machine; the outputs, element tuning,
// fallback frames, progress arithmetic and track list have files of their own.
#include "player/gstreamer_player.h"

#include <algorithm>
#include <cmath>

#include <gst/app/gstappsink.h>

#include "base/boundary.h"
#include "base/language.h"
#include "base/timing.h"
#include "player/element_properties.h"
#include "player/player_init_error.h"
#include "player/trace.h"

namespace orvalis {

namespace {

// Formats with a point whatever the locale, so 12.34 reads "12.3" in the trace.
std::string one_decimal(double value)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(buffer, sizeof buffer, "%.1f", value);
}

} // namespace

// ---------------------------------------------------------------- construction

GStreamerPlayer::GStreamerPlayer(GtkPicture *picture, ReadyCallback on_ready,
                                 ErrorCallback on_error, EndedCallback on_ended,
                                 TracksCallback on_tracks_changed, BufferingCallback on_buffering,
                                 IssueCallback on_issue, RecoveryCallback on_recovery,
                                 TestSettings test_settings)
    : _picture(retain(picture)), _on_ready(std::move(on_ready)), _on_error(std::move(on_error)),
      _on_ended(std::move(on_ended)), _on_buffering(std::move(on_buffering)),
      _on_issue(std::move(on_issue)), _on_recovery(std::move(on_recovery)),
      _test_settings(std::move(test_settings)), _progress(_now()),
      _tracks(std::move(on_tracks_changed), [this] { return _active.load(); }),
      _token(_lifetime.token())
{
    register_trace_category();
    _pipeline = adopt(gst_element_factory_make("playbin3", "orvalis-playbin"));
    // Without playbin3 no outputs are chosen, and the empty sinks lead to the same exception as a
    // missing output.
    if (_pipeline) {
        OutputChoice outputs = OutputChoice::choose(_test_settings.force_fallback_video);
        _video_sink = std::move(outputs.video_sink);
        _native_paintable = std::move(outputs.native_paintable);
        _audio_sink = std::move(outputs.audio_sink);
        _output_volume_limit = outputs.output_volume_limit;
    }
    // Throws before any signal handler has been given `this`. A constructor that throws runs no
    // destructor, so a handler connected earlier would keep a dangling pointer.
    if (!_pipeline || !_video_sink || !_audio_sink)
        throw PlayerInitError(_("No se pudo inicializar el reproductor GStreamer."));
    _connect_outputs();

    g_signal_connect(_pipeline.get(), "source-setup", G_CALLBACK(_on_source_setup), this);
    g_signal_connect(_pipeline.get(), "element-setup", G_CALLBACK(_on_element_setup), this);
    GstBus *bus = gst_element_get_bus(_pipeline.get());
    // Makes the bus emit "message" from the main loop; the destructor has to balance it with
    // gst_bus_remove_signal_watch.
    gst_bus_add_signal_watch(bus);
    g_signal_connect(bus, "message", G_CALLBACK(_on_bus_message), this);
    gst_object_unref(bus);
}

void GStreamerPlayer::_connect_outputs()
{
    g_object_set(_pipeline.get(), "video-sink", _video_sink.get(), "audio-sink", _audio_sink.get(),
                 nullptr);
    // The two video paths exclude each other: a native paintable announces new contents itself,
    // while the fallback sink hands over samples to be copied.
    if (_native_paintable)
        _invalidate_handler = g_signal_connect(_native_paintable.get(), "invalidate-contents",
                                               G_CALLBACK(_on_invalidate_contents), this);
    else
        g_signal_connect(_video_sink.get(), "new-sample", G_CALLBACK(_on_new_sample), this);

    if (_test_settings.output_volume_limit)
        _output_volume_limit = *_test_settings.output_volume_limit;
    // An output that cannot reach MAX_VOLUME gets a volume element in front of it for the rest. If
    // that element cannot be made, set_volume sets the output's share alone.
    if (_output_volume_limit < MAX_VOLUME) {
        _volume_boost = adopt(gst_element_factory_make("volume", "orvalis-volume-boost"));
        if (_volume_boost)
            g_object_set(_pipeline.get(), "audio-filter", _volume_boost.get(), nullptr);
    }
}

GStreamerPlayer::~GStreamerPlayer()
{
    _cancel_startup_timer();
    _active = false;
    // NULL joins the streaming threads, so no handler runs after this.
    gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
    // Comes after the change to NULL, so that the ending pipeline cannot plug a parser whose rank
    // has just been restored.
    _restore_parsers();
    GstBus *bus = gst_element_get_bus(_pipeline.get());
    g_signal_handlers_disconnect_by_data(bus, this);
    gst_bus_remove_signal_watch(bus);
    gst_object_unref(bus);
    g_signal_handlers_disconnect_by_data(_pipeline.get(), this);
    g_signal_handlers_disconnect_by_data(_video_sink.get(), this);
    if (_native_paintable && _invalidate_handler)
        g_signal_handler_disconnect(_native_paintable.get(), _invalidate_handler);
    _tuning.forget_elements();
    _fallback_frames.drop();
}

// Whatever is not exactly "live", an empty kind included, gets the on-demand profile.
BufferProfile GStreamerPlayer::buffer_profile(std::string_view media_kind)
{
    return media_kind == "live" ? LIVE_BUFFER_PROFILE : VOD_BUFFER_PROFILE;
}

BufferProfile GStreamerPlayer::_profile_for(std::string_view media_kind) const
{
    if (media_kind == "live" && _test_settings.live_profile)
        return *_test_settings.live_profile;
    if (media_kind != "live" && _test_settings.vod_profile)
        return *_test_settings.vod_profile;
    return buffer_profile(media_kind);
}

std::string GStreamerPlayer::video_backend() const
{
    return _native_paintable ? "gtk4paintablesink" : "appsink";
}

// Seconds on the monotonic clock, so a change of the system time neither fakes nor hides a stall.
double GStreamerPlayer::_now()
{
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// Runs an owner's callback that may destroy this player. The token and the callback are copied to
// the stack first, so neither disappears while the call runs. False means the player is gone, and
// the caller must then return without touching a member; an unset callback counts as survived.
template <typename Callback, typename... Args>
bool GStreamerPlayer::_notify(const Callback &callback, Args &&...args)
{
    if (!callback)
        return true;
    const Lifetime::Token alive = _token;
    const Callback call = callback;
    call(std::forward<Args>(args)...);
    return alive.is_current();
}

// ---------------------------------------------------------------- volume

void GStreamerPlayer::set_volume(double level)
{
    // The level is split between the output and the boost element according to the output's limit,
    // so both have to be set together on each change.
    const VolumeShares shares = volume_shares(level, _output_volume_limit);
    g_object_set(_pipeline.get(), "volume", shares.output, nullptr);
    if (_volume_boost)
        g_object_set(_volume_boost.get(), "volume", shares.boost, nullptr);
}

void GStreamerPlayer::set_muted(bool muted)
{
    g_object_set(_pipeline.get(), "mute", muted ? TRUE : FALSE, nullptr);
}

// ---------------------------------------------------------------- play and stop

void GStreamerPlayer::_apply_profile(std::string_view media_kind)
{
    // Sets _is_live, which the parser policy, buffering and error handling read later. It runs
    // before the pipeline starts, because the elements made from then on are tuned from the
    // profile stored here.
    _is_live = media_kind == "live";
    _buffer_profile = _profile_for(media_kind);
    _tuning.set_profile(_buffer_profile);
    const BufferProfile &profile = _buffer_profile;
    GstElement *playbin = _pipeline.get();
    set_if_supported(playbin, "buffer-duration", profile.duration_ns);
    set_if_supported(playbin, "buffer-size", profile.size_bytes);
    set_if_supported(playbin, "ring-buffer-max-size", profile.ring_bytes);
    guint flags = 0;
    // Reads the flags first and changes two bits, so playbin's other flags survive. The download
    // bit is cleared explicitly because an earlier playback may have set it.
    g_object_get(playbin, "flags", &flags, nullptr);
    flags |= PLAY_FLAG_BUFFERING;
    if (profile.progressive_download)
        flags |= PLAY_FLAG_DOWNLOAD;
    else
        flags &= ~PLAY_FLAG_DOWNLOAD;
    g_object_set(playbin, "flags", flags, nullptr);
}

// Must follow _apply_profile, as it reads _is_live: live playback keeps its parsers whatever the
// address. The choice is remembered so that _restore_parsers knows whether there is anything to
// undo.
void GStreamerPlayer::_apply_parser_policy(const std::string &address)
{
    // Every playback sets the rank it needs: another engine may have left
    // the parser lowered.
    const bool bypass = !_is_live && frames_own_audio(address);
    ParserBypass::apply(bypass);
    _parsers_bypassed = bypass;
    trace(std::string("parser de audio: ") + (bypass ? "omitido" : "activo"));
}

void GStreamerPlayer::_restore_parsers()
{
    // Once the pipeline is in NULL nothing of it plugs a parser any more.
    if (std::exchange(_parsers_bypassed, false))
        ParserBypass::apply(false);
}

void GStreamerPlayer::play(const std::string &address, std::string_view media_kind)
{
    TimingScope timing("player-engine-play-call");
    // Taken before stop(), so the reported start-up time includes tearing down the previous
    // playback. -1 means that nothing is to be measured.
    int64_t started = timing_enabled() ? timing_now_ns() : -1;
    stop(true);
    ++_generation;
    // Has to be set before the pipeline starts: the frame handlers on the streaming threads
    // discard whatever arrives while it is false.
    _active = true;
    _playing = true;
    _ready = false;
    _buffering = false;
    _buffer_paused = false;
    // Reported in issues until the first buffering message brings a real figure.
    _last_buffer_percent = 100;
    _recovery_requested = false;
    _progress.restart(_now());
    _fallback_frames.reset_limit();
    _play_started_ns = started;
    _first_invalidate_pending = started >= 0;

    if (!_tracks.reset())
        return;
    _apply_profile(media_kind);
    _apply_parser_policy(address);

    g_object_set(_pipeline.get(), "uri", address.c_str(), nullptr);
    // Catches an immediate refusal to start. Errors that show up later arrive as bus messages and
    // go through _handle_error.
    if (gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        _fail(PlaybackIssue::not_started());
        return;
    }
    _start_startup_timer();
}

void GStreamerPlayer::_start_startup_timer()
{
    // The generation travels with the timer: any later play, stop or seek
    // voids it (and stop removes it outright).
    struct Timer {
        GStreamerPlayer *player;
        uint64_t generation;
    };
    // At least one second, even when the profile asks for zero or less. The source owns the Timer
    // and frees it through the destroy callback, whether it fires or is cancelled.
    _timeout_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(_buffer_profile.startup_timeout, 1)),
        [](gpointer data) -> gboolean {
            guarded(G_LOG_DOMAIN, "startup timer", [data] {
                auto *timer = static_cast<Timer *>(data);
                // Cleared before the handler runs: this source ends with the callback, and a
                // shutdown from inside the handler would otherwise try to remove it again.
                timer->player->_timeout_source = 0;
                timer->player->_on_startup_timeout(timer->generation);
            });
            return G_SOURCE_REMOVE;
        },
        new Timer{this, _generation}, [](gpointer data) { delete static_cast<Timer *>(data); });
}

void GStreamerPlayer::stop(bool clear_frame)
{
    _recovery_requested = false;
    // False means that a callback destroyed the player, so nothing below may touch it.
    if (!_shutdown(true))
        return;
    // Voids the frames and timers still on their way from the ended playback; each carries the
    // generation it was made for.
    ++_generation;
    _tuning.forget_elements();
    _fallback_frames.drop();
    if (clear_frame)
        gtk_picture_set_paintable(_picture.get(), nullptr);
}

bool GStreamerPlayer::_shutdown(bool notify)
{
    // Both flags are read before they are reset, since they decide which notices are owed to the
    // owner. The state is fully reset and the pipeline in NULL before the first callback, so an
    // owner that calls back in finds a stopped player.
    const bool was_buffering = _buffering;
    const bool had_stall = _stall_reported;
    _cancel_startup_timer();
    _active = false;
    _playing = false;
    _ready = false;
    _buffering = false;
    _buffer_paused = false;
    _stall_reported = false;
    _progress.stopped();
    gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
    _restore_parsers();
    // The silent form serves an accepted recovery: the owner is already reconnecting and gets no
    // closing notices.
    if (!notify)
        return true;
    // Closes what was opened: buffering ends at 100 percent, then a reported stall is withdrawn.
    // After each call the player may be gone, which ends the method with false.
    if (was_buffering && !_notify(_on_buffering, false, 100))
        return false;
    if (had_stall && !_notify(_on_issue, std::nullopt))
        return false;
    return true;
}

void GStreamerPlayer::_cancel_startup_timer()
{
    if (_timeout_source)
        g_source_remove(std::exchange(_timeout_source, 0));
}

// Returns whether playback is now wanted, not whether the pipeline is running: during a buffering
// pause it can return true while the pipeline stays paused. An inactive player returns false.
bool GStreamerPlayer::toggle()
{
    if (!_active)
        return false;
    if (_playing) {
        gst_element_set_state(_pipeline.get(), GST_STATE_PAUSED);
        _playing = false;
    } else {
        _playing = true;
        // While the engine holds the pipeline for buffering, the end of
        // buffering resumes it.
        if (!_buffer_paused)
            gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING);
    }
    return _playing;
}

// ---------------------------------------------------------------- seeking

bool GStreamerPlayer::seek(double seconds)
{
    // The finite check also stops NaN, which passes the comparison with zero. Zero itself is a
    // valid target.
    if (!_active || seconds < 0 || !std::isfinite(seconds)) {
        trace("player.seek(" + one_decimal(seconds) + ") ignorado · activo=" + trace_flag(_active));
        return false;
    }
    // GStreamer counts time in nanoseconds, so 12.5 seconds become 12500000000.
    const auto target = static_cast<gint64>(seconds * GST_SECOND);
    bool accurate = false;
    bool accepted = false;
    // Tries an exact seek first and falls back to the nearest keyframe when it is refused. Once
    // the progress tracker asks for keyframe seeks, the exact attempt is skipped.
    if (!_progress.keyframe_seeks_only()) {
        accurate = gst_element_seek_simple(
            _pipeline.get(), GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target);
        accepted = accurate;
    }
    if (!accepted)
        accepted = gst_element_seek_simple(
            _pipeline.get(), GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), target);
    trace("player.seek(" + one_decimal(seconds) + ") → " + (accepted ? "aceptado" : "rechazado") +
          " · modo=" + (accurate ? "accurate" : "key_unit") + " · buffering=" +
          trace_flag(_buffering) + " pausado_por_buffer=" + trace_flag(_buffer_paused) +
          " · reproduciendo=" + trace_flag(_playing));
    if (!accepted)
        return false;
    // Reached after an accepted seek; a refused one leaves picture, generation and progress as
    // they were. The new generation keeps pictures from before the jump off the screen.
    ++_generation;
    _fallback_frames.drop();
    _fallback_frames.reset_limit();
    // The next frame brings the picture back.
    gtk_picture_set_paintable(_picture.get(), nullptr);
    // Told whether the seek was exact, because one that gets nowhere can be repeated by keyframe
    // through the tracker's rescue_seek.
    _progress.seeked(seconds, accurate, _now());
    _seek_started_ns = timing_enabled() ? timing_now_ns() : -1;
    return true;
}

bool GStreamerPlayer::seekable() const
{
    if (!_active)
        return false;
    GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
    // Stays false when the pipeline cannot answer the query.
    gboolean seekable = FALSE;
    if (gst_element_query(_pipeline.get(), query))
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    gst_query_unref(query);
    return seekable;
}

std::pair<double, double> GStreamerPlayer::position() const
{
    if (!_active)
        return {0.0, 0.0};
    // Failed queries and values of zero or less come out as 0.0, so a stream of unknown length
    // reports a length of 0. A position of 90500000000 becomes 90.5.
    gint64 position = -1;
    gint64 duration = -1;
    double seconds = 0.0;
    double length = 0.0;
    if (gst_element_query_position(_pipeline.get(), GST_FORMAT_TIME, &position) && position > 0)
        seconds = static_cast<double>(position) / GST_SECOND;
    if (gst_element_query_duration(_pipeline.get(), GST_FORMAT_TIME, &duration) && duration > 0)
        length = static_cast<double>(duration) / GST_SECOND;
    return {seconds, length};
}

// ---------------------------------------------------------------- element set-up

void GStreamerPlayer::_on_source_setup(GstElement *, GstElement *source, gpointer self)
{
    guarded(G_LOG_DOMAIN, "source-setup",
            [&] { static_cast<GStreamerPlayer *>(self)->_tuning.tune_source(source); });
}

void GStreamerPlayer::_on_element_setup(GstElement *, GstElement *element, gpointer self)
{
    guarded(G_LOG_DOMAIN, "element-setup",
            [&] { static_cast<GStreamerPlayer *>(self)->_tuning.tune_element(element); });
}

// ---------------------------------------------------------------- picture and subtitles

void GStreamerPlayer::set_video_adjustments(double brightness, double contrast, double saturation)
{
    _tuning.set_video_adjustments(brightness, contrast, saturation);
}

void GStreamerPlayer::set_subtitle_style(int font_size, int64_t argb)
{
    _tuning.set_subtitle_style(_pipeline.get(), font_size, argb);
}

// ---------------------------------------------------------------- frames

void GStreamerPlayer::_on_invalidate_contents(GdkPaintable *, gpointer self)
{
    guarded(G_LOG_DOMAIN, "invalidate-contents", [self] {
        auto *player = static_cast<GStreamerPlayer *>(self);
        if (!player->_active)
            return;
        // The exchange lets one invalidation per playback report the time, even if several arrive
        // together.
        if (int64_t started = player->_play_started_ns;
            started >= 0 && player->_first_invalidate_pending.exchange(false))
            report_timing("player-engine-first-invalidate",
                          double(timing_now_ns() - started) / 1e6);
        {
            // Records the newest generation on each invalidation but posts one delivery at a time:
            // three invalidations before the main loop gets round to it make a single delivery
            // with the last generation. The inner scope releases the lock before posting.
            std::lock_guard lock(player->_native_frame_lock);
            player->_native_frame_generation = player->_generation;
            if (std::exchange(player->_native_frame_scheduled, true))
                return;
        }
        // Ahead of redraws: a page transition's frames would otherwise hold
        // the first picture back until the animation ends.
        post_to_main(
            player->_token,
            [player] {
                guarded(G_LOG_DOMAIN, "native frame",
                        [player] { player->_deliver_native_frame(); });
            },
            false, G_PRIORITY_DEFAULT);
    });
}

void GStreamerPlayer::_deliver_native_frame()
{
    uint64_t generation;
    {
        // The flag is cleared together with reading the generation, before the picture is touched,
        // so an invalidation from here on posts a new delivery instead of being lost.
        std::lock_guard lock(_native_frame_lock);
        generation = _native_frame_generation;
        _native_frame_scheduled = false;
    }
    if (generation != _generation || !_active || !_native_paintable)
        return;
    GdkPaintable *paintable = _native_paintable.get();
    // The same paintable serves every native frame; it has to be put back after a stop or seek has
    // taken it off the picture.
    if (gtk_picture_get_paintable(_picture.get()) != paintable)
        gtk_picture_set_paintable(_picture.get(), paintable);
    _note_seek_frame();
    // An invalidation alone does not prove that a picture exists. The player counts as ready once
    // the sink holds a sample, whose contents are not needed here, just its presence.
    GstSample *sample = nullptr;
    g_object_get(_video_sink.get(), "last-sample", &sample, nullptr);
    if (sample) {
        gst_sample_unref(sample);
        _mark_ready();
    }
}

GstFlowReturn GStreamerPlayer::_on_new_sample(GstElement *sink, gpointer self)
{
    const auto flow = guarded(G_LOG_DOMAIN, "new-sample", [sink, self] {
        auto *player = static_cast<GStreamerPlayer *>(self);
        GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (!sample)
            return GST_FLOW_EOS;
        // The pixels are copied inside the call, so the sample can be released straight
        // afterwards. The result is true when no delivery is waiting yet.
        const bool schedule =
            player->_fallback_frames.copy(sample, player->_generation, player->_active);
        gst_sample_unref(sample);
        if (schedule)
            post_to_main(
                player->_token,
                [player] {
                    guarded(G_LOG_DOMAIN, "copied frame",
                            [player] { player->_deliver_copied_frame(); });
                },
                false, G_PRIORITY_DEFAULT);
        return GST_FLOW_OK;
    });
    // If the guarded body yields no result, the frame is skipped and the stream carries on.
    return flow.value_or(GST_FLOW_OK);
}

void GStreamerPlayer::_deliver_copied_frame()
{
    // Taken before any check, even if the frame turns out to be stale: take() also re-arms the
    // wake-up, and returning earlier would leave later copies without a delivery.
    const FallbackFrames::Frame frame = _fallback_frames.take();
    if (!frame.bytes || frame.generation != _generation || !_active)
        return;
    const auto texture = FallbackFrames::texture(frame);
    gtk_picture_set_paintable(_picture.get(), GDK_PAINTABLE(texture.get()));
    _note_seek_frame();
    _mark_ready();
}

void GStreamerPlayer::_note_seek_frame()
{
    // Resetting to -1 limits the report to the first frame shown after a seek.
    if (int64_t started = std::exchange(_seek_started_ns, -1); started >= 0)
        report_timing("player-engine-seek-first-frame", double(timing_now_ns() - started) / 1e6);
}

void GStreamerPlayer::_mark_ready()
{
    // Passes once per playback: a seek leaves _ready set, so its first frame does not announce
    // readiness again.
    if (_ready || !_active)
        return;
    _ready = true;
    _cancel_startup_timer();
    if (int64_t started = _play_started_ns.exchange(-1); started >= 0)
        report_timing("player-engine-first-frame", double(timing_now_ns() - started) / 1e6);
    trace("player: primer fotograma");
    // Kept last because the owner may destroy the player inside the callback.
    _notify(_on_ready);
}

// ---------------------------------------------------------------- bus

void GStreamerPlayer::_on_bus_message(GstBus *, GstMessage *message, gpointer self)
{
    guarded(G_LOG_DOMAIN, "bus message",
            [&] { static_cast<GStreamerPlayer *>(self)->_handle_message(message); });
}

void GStreamerPlayer::_handle_message(GstMessage *message)
{
    // Drops messages that reach the main loop after the playback was shut down.
    if (!_active)
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        _handle_error(message);
        break;
    case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(message, &percent);
        _handle_buffering(percent);
        break;
    }
    case GST_MESSAGE_STREAM_COLLECTION: {
        GstStreamCollection *collection = nullptr;
        gst_message_parse_stream_collection(message, &collection);
        if (collection) {
            _tracks.read_collection(collection);
            // Parsing handed over a reference of its own, which is released once the tracks are
            // read.
            gst_object_unref(collection);
        }
        break;
    }
    case GST_MESSAGE_STREAMS_SELECTED:
        _tracks.read_selection(message);
        break;
    case GST_MESSAGE_EOS:
        _handle_eos();
        break;
    default:
        break;
    }
}

PlaybackIssue GStreamerPlayer::_issue_for_error(const GError *error, GstObject *source) const
{
    // Names the element by its factory, by its type when it has no factory, and as "pipeline" when
    // the message came from something else. A missing error leaves the domain and text empty and
    // the code at -1.
    std::string component = "pipeline";
    if (source && GST_IS_ELEMENT(source)) {
        component = factory_name(GST_ELEMENT(source));
        if (component.empty())
            component = G_OBJECT_TYPE_NAME(source);
    }
    std::string domain;
    int code = -1;
    std::string text;
    if (error) {
        if (const char *quark = g_quark_to_string(error->domain))
            domain = quark;
        code = error->code;
        if (error->message)
            text = error->message;
    }
    return PlaybackIssue::from_error(component, domain, code, text);
}

void GStreamerPlayer::_handle_error(GstMessage *message)
{
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const PlaybackIssue issue = _issue_for_error(error, GST_MESSAGE_SRC(message));
    if (error)
        g_error_free(error);
    trace("player: error " + issue.code + " · " + issue.detail);
    // The issue is passed twice, as the offer and as the fallback: if the owner declines to
    // reconnect, the same issue ends the playback. Live streams also offer recovery for errors
    // that are not retryable in general.
    if (issue.retryable || (_is_live && live_recoverable(issue)))
        _request_recovery(issue, issue);
    else
        _fail(issue);
}

void GStreamerPlayer::_handle_eos()
{
    // A live stream has no natural end, so running out of data is treated as a lost connection.
    if (_is_live) {
        const PlaybackIssue issue = PlaybackIssue::live_ended();
        _request_recovery(issue, issue);
        return;
    }
    // The player stays active after the end of on-demand content, so position and seek still work;
    // clearing _playing stops the progress watch from taking the silence for a stall.
    _playing = false;
    trace("player: fin del contenido");
    _notify(_on_ended);
}

// ---------------------------------------------------------------- diagnosis

bool GStreamerPlayer::_request_recovery(const PlaybackIssue &issue,
                                        const std::optional<PlaybackIssue> &fallback)
{
    // One offer at a time: the flag holds back further ones until playback progresses, stops or
    // starts anew.
    if (!_active || _recovery_requested)
        return false;
    _recovery_requested = true;
    trace("player: reconexión ofrecida · " + issue.code);
    // The owner may stop, restart or destroy the engine from inside the
    // offer: what decides afterwards is read before it.
    const uint64_t generation = _generation;
    const Lifetime::Token alive = _token;
    const RecoveryCallback offer = _on_recovery;
    const bool taken = offer && offer(issue);
    // A restarted playback is not ours to tear down; a destroyed engine is
    // not to be touched at all.
    if (!alive.is_current() || generation != _generation)
        return taken;
    // Acceptance shuts the pipeline down without notices and leaves the last picture in place. A
    // refusal with no fallback lets the playback go on.
    if (taken) {
        _shutdown(false);
        return true;
    }
    if (fallback)
        _fail(*fallback);
    return false;
}

void GStreamerPlayer::_fail(const PlaybackIssue &issue)
{
    if (!_active)
        return;
    trace("player: fallo " + issue.code);
    // Buffering and stall notices are closed before the error is announced, and the error is
    // dropped if one of those callbacks destroyed the player.
    if (_shutdown(true))
        _notify(_on_error, issue);
}

void GStreamerPlayer::_on_startup_timeout(uint64_t generation)
{
    // A first frame, a shutdown or a newer generation makes the timeout meaningless.
    if (generation != _generation || !_active || _ready)
        return;
    const PlaybackIssue issue =
        PlaybackIssue::startup_timeout(_buffer_profile.startup_timeout, _last_buffer_percent);
    _request_recovery(issue, issue);
}

void GStreamerPlayer::_handle_buffering(int percent)
{
    percent = std::clamp(percent, 0, 100);
    const bool active = percent < 100;
    _buffering = active;
    _last_buffer_percent = percent;
    _progress.buffering_changed(active, _now());
    if (active && !_is_live && _stall_reported)
        _clear_stall();
    // On-demand playback is paused while the buffer fills; live playback keeps running. With
    // messages of 40, 70 and 100 percent, the first pauses, the second changes nothing and the
    // third resumes, unless the user has paused in the meantime.
    if (!_is_live) {
        if (active && !_buffer_paused) {
            gst_element_set_state(_pipeline.get(), GST_STATE_PAUSED);
            _buffer_paused = true;
        } else if (!active && _buffer_paused) {
            _buffer_paused = false;
            if (_playing)
                gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING);
        }
    }
    _notify(_on_buffering, active, percent);
}

// Returns false when the owner destroyed the engine on seeing the stall.
bool GStreamerPlayer::_report_stall(const PlaybackIssue &issue)
{
    if (_stall_reported)
        return true;
    // Set before the callback, so a repeated stall is not announced again until _clear_stall or a
    // shutdown resets it.
    _stall_reported = true;
    trace("player: " + issue.code + " sin avance");
    return _notify(_on_issue, issue);
}

void GStreamerPlayer::_clear_stall()
{
    if (!_stall_reported)
        return;
    _stall_reported = false;
    _notify(_on_issue, std::nullopt);
}

void GStreamerPlayer::observe_progress(double position)
{
    position = std::max(position, 0.0);
    // Time counts as running after the first frame and while playback is wanted; a slow start is
    // left to the startup timer.
    const ProgressFacts facts{.now = _now(),
                              .position = position,
                              .running = _active && _ready && _playing,
                              .buffering = _buffering,
                              .live = _is_live};
    _act_on(_progress.observe(facts, _buffer_profile), position);
}

void GStreamerPlayer::_act_on(const ProgressDecision &decision, double position)
{
    // Comes first and ends the round: the seek restarts the observation, so the rest of this
    // decision no longer applies.
    if (decision.rescue_seek) {
        trace("salto preciso sin avance en " + one_decimal(*decision.rescue_seek) +
              "s: repitiendo por keyframe");
        seek(*decision.rescue_seek);
        return;
    }
    // Real progress re-arms recovery, so a later failure can be offered to the owner again.
    if (decision.progressed)
        _recovery_requested = false;
    if (decision.clear_stall)
        _clear_stall();
    if (decision.stalled_for) {
        const PlaybackIssue issue = PlaybackIssue::stalled(
            *decision.stalled_for, position, _last_buffer_percent, _tracks.selected_audio_label());
        // The stall is announced before any recovery is offered, and a player destroyed by that
        // notice must not go on to the offer.
        if (!_report_stall(issue))
            return;
        if (decision.recover_stall)
            _request_recovery(issue, issue);
    }
    if (decision.starved_for) {
        // Starvation skips the stall notice and goes straight to a recovery offer, with the last
        // buffer level as part of the diagnosis.
        const PlaybackIssue issue =
            PlaybackIssue::starved(*decision.starved_for, _last_buffer_percent);
        _request_recovery(issue, issue);
    }
}

// ---------------------------------------------------------------- tracks

bool GStreamerPlayer::select_audio(const std::string &stream_id)
{
    return _tracks.select_audio(_pipeline.get(), stream_id);
}

bool GStreamerPlayer::select_subtitle(const std::optional<std::string> &stream_id)
{
    return _tracks.select_subtitle(_pipeline.get(), stream_id);
}

} // namespace orvalis
