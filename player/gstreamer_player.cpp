// The playback engine: one playbin3, its outputs, buffering, diagnosis and
// tracks.  This file holds the whole state machine on purpose.
#include "player/gstreamer_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include <gst/app/gstappsink.h>

#include "base/language.h"
#include "player/player_init_error.h"
#include "player/trace.h"
#include "player/track_label.h"

namespace orvalis {

namespace {

constexpr const char *USER_AGENT = "Orvalis/0.2 (Linux; GStreamer)";

bool has_property(gpointer object, const char *name)
{
    return object && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Sets a property only where the element has it; the value is converted to
// the property's own type, so one call fits int, uint, int64, uint64,
// double and boolean properties alike.
template <typename T>
void set_if_supported(gpointer object, const char *name, T value)
{
    GParamSpec *pspec =
        object ? g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) : nullptr;
    if (!pspec || !(pspec->flags & G_PARAM_WRITABLE))
        return;
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, pspec->value_type);
    switch (G_TYPE_FUNDAMENTAL(pspec->value_type)) {
    case G_TYPE_BOOLEAN:
        g_value_set_boolean(&converted, static_cast<gboolean>(value));
        break;
    case G_TYPE_INT:
        g_value_set_int(&converted, static_cast<gint>(value));
        break;
    case G_TYPE_UINT:
        g_value_set_uint(&converted, static_cast<guint>(value));
        break;
    case G_TYPE_INT64:
        g_value_set_int64(&converted, static_cast<gint64>(value));
        break;
    case G_TYPE_UINT64:
        g_value_set_uint64(&converted, static_cast<guint64>(value));
        break;
    case G_TYPE_LONG:
        g_value_set_long(&converted, static_cast<glong>(value));
        break;
    case G_TYPE_ULONG:
        g_value_set_ulong(&converted, static_cast<gulong>(value));
        break;
    case G_TYPE_DOUBLE:
        g_value_set_double(&converted, static_cast<gdouble>(value));
        break;
    case G_TYPE_FLOAT:
        g_value_set_float(&converted, static_cast<gfloat>(value));
        break;
    default:
        g_value_unset(&converted);
        return;
    }
    g_object_set_property(G_OBJECT(object), name, &converted);
    g_value_unset(&converted);
}

void set_string_if_supported(gpointer object, const char *name, const char *value)
{
    if (has_property(object, name))
        g_object_set(object, name, value, nullptr);
}

std::string factory_name(GstElement *element)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : std::string();
}

std::string one_decimal(double value)
{
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(buffer, sizeof buffer, "%.1f", value);
}

std::span<const std::string_view> audio_sink_candidates()
{
#if defined(G_OS_WIN32)
    return WINDOWS_AUDIO_SINKS;
#elif defined(__APPLE__)
    return MACOS_AUDIO_SINKS;
#else
    return AUDIO_SINKS;
#endif
}

template <typename Fn>
void without_exceptions(const char *where, Fn &&fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        g_warning("%s: %s", where, e.what());
    } catch (...) {
        g_warning("%s failed", where);
    }
}

} // namespace

bool frames_own_audio(std::string_view address)
{
    address = address.substr(0, address.find('?'));
    address = address.substr(0, address.find('#'));
    const auto dot = address.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view suffix = address.substr(dot);
    GCharPtr folded(g_utf8_casefold(suffix.data(), static_cast<gssize>(suffix.size())));
    return std::find(std::begin(SELF_FRAMING_SUFFIXES), std::end(SELF_FRAMING_SUFFIXES),
                     std::string_view(folded.get())) != std::end(SELF_FRAMING_SUFFIXES);
}

VolumeShares volume_shares(double level, double output_limit)
{
    if (!std::isfinite(level))
        level = 0.0;
    level = std::clamp(level, 0.0, MAX_VOLUME);
    const double output = std::min(level, output_limit);
    return {output, output == 0.0 ? 1.0 : level / output};
}

// ---------------------------------------------------------------- construction

GStreamerPlayer::GStreamerPlayer(GtkPicture *picture, ReadyCallback on_ready,
                                 ErrorCallback on_error, EndedCallback on_ended,
                                 TracksCallback on_tracks_changed, BufferingCallback on_buffering,
                                 IssueCallback on_issue, RecoveryCallback on_recovery,
                                 TestSettings test_settings)
    : _picture(retain(picture)), _on_ready(std::move(on_ready)), _on_error(std::move(on_error)),
      _on_ended(std::move(on_ended)), _on_tracks_changed(std::move(on_tracks_changed)),
      _on_buffering(std::move(on_buffering)), _on_issue(std::move(on_issue)),
      _on_recovery(std::move(on_recovery)), _test_settings(std::move(test_settings)),
      _progress_anchor_time(_now()), _token(_lifetime.token())
{
    _pipeline = adopt(gst_element_factory_make("playbin3", "orvalis-playbin"));
    if (_pipeline) {
        _choose_video_output();
        _choose_audio_output();
    }
    if (!_pipeline || !_video_sink || !_audio_sink) {
        if (_native_paintable && _invalidate_handler)
            g_signal_handler_disconnect(_native_paintable.get(), _invalidate_handler);
        throw PlayerInitError(_("No se pudo inicializar el reproductor GStreamer."));
    }
    g_object_set(_pipeline.get(), "video-sink", _video_sink.get(), "audio-sink", _audio_sink.get(),
                 nullptr);

    // A sink without a volume of its own is driven by playbin3's software
    // volume, whose range reaches well past MAX_VOLUME.
    _output_volume_limit = MAX_VOLUME;
    if (GParamSpec *pspec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(_audio_sink.get()), "volume");
        pspec && G_IS_PARAM_SPEC_DOUBLE(pspec))
        _output_volume_limit = G_PARAM_SPEC_DOUBLE(pspec)->maximum;
    if (_test_settings.output_volume_limit)
        _output_volume_limit = *_test_settings.output_volume_limit;
    if (_output_volume_limit < MAX_VOLUME) {
        _volume_boost = adopt(gst_element_factory_make("volume", "orvalis-volume-boost"));
        if (_volume_boost)
            g_object_set(_pipeline.get(), "audio-filter", _volume_boost.get(), nullptr);
    }

    g_signal_connect(_pipeline.get(), "source-setup", G_CALLBACK(_on_source_setup), this);
    g_signal_connect(_pipeline.get(), "element-setup", G_CALLBACK(_on_element_setup), this);
    GstBus *bus = gst_element_get_bus(_pipeline.get());
    gst_bus_add_signal_watch(bus);
    g_signal_connect(bus, "message", G_CALLBACK(_on_bus_message), this);
    gst_object_unref(bus);
}

GStreamerPlayer::~GStreamerPlayer()
{
    _cancel_startup_timer();
    _active = false;
    // NULL joins the streaming threads, so no handler runs after this.
    gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(_pipeline.get());
    g_signal_handlers_disconnect_by_data(bus, this);
    gst_bus_remove_signal_watch(bus);
    gst_object_unref(bus);
    g_signal_handlers_disconnect_by_data(_pipeline.get(), this);
    g_signal_handlers_disconnect_by_data(_video_sink.get(), this);
    _watch_collection(nullptr);
    if (_native_paintable && _invalidate_handler)
        g_signal_handler_disconnect(_native_paintable.get(), _invalidate_handler);
    {
        std::lock_guard lock(_elements_lock);
        for (auto &renderer : _subtitle_renderers)
            g_signal_handlers_disconnect_by_data(renderer.get(), this);
    }
    _drop_pending_frame();
}

void GStreamerPlayer::_choose_video_output()
{
    if (!_test_settings.force_fallback_video) {
        auto sink = adopt(gst_element_factory_make("gtk4paintablesink", "orvalis-video-sink"));
        GdkPaintable *paintable = nullptr;
        if (sink && has_property(sink.get(), "paintable"))
            g_object_get(sink.get(), "paintable", &paintable, nullptr);
        if (paintable && GDK_IS_PAINTABLE(paintable)) {
            _native_paintable = adopt(paintable);
            _invalidate_handler = g_signal_connect(paintable, "invalidate-contents",
                                                   G_CALLBACK(_on_invalidate_contents), this);
            set_if_supported(sink.get(), "sync", true);
            set_if_supported(sink.get(), "qos", true);
            // A negative lateness means no limit: leave it, and any larger one.
            if (has_property(sink.get(), "max-lateness")) {
                gint64 lateness = -1;
                g_object_get(sink.get(), "max-lateness", &lateness, nullptr);
                if (lateness >= 0 && lateness < VIDEO_MAX_LATENESS_NS)
                    g_object_set(sink.get(), "max-lateness", VIDEO_MAX_LATENESS_NS, nullptr);
            }
            _video_sink = std::move(sink);
            return;
        }
        if (paintable)
            g_object_unref(paintable);
    }
    _video_sink = adopt(gst_element_factory_make("appsink", "orvalis-video-sink"));
    if (!_video_sink)
        return;
    GstElement *sink = _video_sink.get();
    g_object_set(sink, "emit-signals", TRUE, "max-buffers", 1u, "drop", TRUE, "sync", TRUE,
                 nullptr);
    set_if_supported(sink, "qos", true);
    set_if_supported(sink, "max-lateness", int64_t{50} * GST_MSECOND);
    set_if_supported(sink, "processing-deadline", 0);
    set_if_supported(sink, "enable-last-sample", false);
    set_if_supported(sink, "wait-on-eos", false);
    GstCaps *caps = gst_caps_from_string("video/x-raw,format=RGBA");
    g_object_set(sink, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_signal_connect(sink, "new-sample", G_CALLBACK(_on_new_sample), this);
}

void GStreamerPlayer::_choose_audio_output()
{
    for (std::string_view name : audio_sink_candidates()) {
        auto sink =
            adopt(gst_element_factory_make(std::string(name).c_str(), "orvalis-audio-sink"));
        if (!sink)
            continue;
        set_string_if_supported(sink.get(), "client-name", "Orvalis");
        set_if_supported(sink.get(), "buffer-time", AUDIO_BUFFER_TIME_US);
        set_if_supported(sink.get(), "latency-time", AUDIO_LATENCY_TIME_US);
        set_if_supported(sink.get(), "alignment-threshold", AUDIO_ALIGNMENT_THRESHOLD_NS);
        set_if_supported(sink.get(), "drift-tolerance", AUDIO_DRIFT_TOLERANCE_US);
        // A pulsesink without a sound server fails here and the next is tried.
        const GstStateChangeReturn probe = gst_element_set_state(sink.get(), GST_STATE_READY);
        gst_element_set_state(sink.get(), GST_STATE_NULL);
        if (probe == GST_STATE_CHANGE_FAILURE)
            continue;
        trace("salida de audio: " + std::string(name));
        _audio_sink = std::move(sink);
        return;
    }
}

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

double GStreamerPlayer::_now()
{
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// ---------------------------------------------------------------- volume

void GStreamerPlayer::set_volume(double level)
{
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
    {
        std::lock_guard lock(_elements_lock);
        _is_live = media_kind == "live";
        _buffer_profile = _profile_for(media_kind);
    }
    const BufferProfile &profile = _buffer_profile;
    GstElement *playbin = _pipeline.get();
    set_if_supported(playbin, "buffer-duration", profile.duration_ns);
    set_if_supported(playbin, "buffer-size", profile.size_bytes);
    set_if_supported(playbin, "ring-buffer-max-size", profile.ring_bytes);
    guint flags = 0;
    g_object_get(playbin, "flags", &flags, nullptr);
    flags |= PLAY_FLAG_BUFFERING;
    if (profile.progressive_download)
        flags |= PLAY_FLAG_DOWNLOAD;
    else
        flags &= ~PLAY_FLAG_DOWNLOAD;
    g_object_set(playbin, "flags", flags, nullptr);
}

void GStreamerPlayer::_apply_parser_policy(const std::string &address)
{
    // A registry rank is process-wide, so the remembered rank goes back at the
    // next playback that needs the parser.
    const bool bypass = !_is_live && frames_own_audio(address);
    for (std::string_view name : SELF_FRAMING_BYPASSED_PARSERS) {
        const std::string parser(name);
        GstPluginFeature *feature =
            gst_registry_find_feature(gst_registry_get(), parser.c_str(), GST_TYPE_ELEMENT_FACTORY);
        if (!feature)
            continue;
        if (!_parser_ranks.contains(parser))
            _parser_ranks[parser] = static_cast<GstRank>(gst_plugin_feature_get_rank(feature));
        gst_plugin_feature_set_rank(feature, bypass ? GST_RANK_NONE : _parser_ranks[parser]);
        gst_object_unref(feature);
    }
    trace(std::string("parser de audio: ") + (bypass ? "omitido" : "activo"));
}

void GStreamerPlayer::play(const std::string &address, std::string_view media_kind)
{
    stop(true);
    ++_generation;
    _active = true;
    _playing = true;
    _ready = false;
    _buffering = false;
    _buffer_paused = false;
    _last_buffer_percent = 100;
    _buffering_since = 0;
    _recovery_requested = false;
    _move_anchor(0, _now());
    _accurate_seek_target.reset();
    _accurate_seek_at = 0;
    _keyframe_seeks_only = false;
    _last_frame_copy.reset();

    _reset_tracks();
    _apply_profile(media_kind);
    _apply_parser_policy(address);

    g_object_set(_pipeline.get(), "uri", address.c_str(), nullptr);
    if (gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        _fail(PlaybackIssue::not_started());
        return;
    }
    // The generation travels with the timer: any later play, stop or seek
    // voids it (and stop removes it outright).
    struct Timer {
        GStreamerPlayer *player;
        uint64_t generation;
    };
    _timeout_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(_buffer_profile.startup_timeout, 1)),
        [](gpointer data) -> gboolean {
            auto *timer = static_cast<Timer *>(data);
            timer->player->_timeout_source = 0;
            without_exceptions("startup timer",
                               [&] { timer->player->_on_startup_timeout(timer->generation); });
            return G_SOURCE_REMOVE;
        },
        new Timer{this, _generation}, [](gpointer data) { delete static_cast<Timer *>(data); });
}

void GStreamerPlayer::stop(bool clear_frame)
{
    _recovery_requested = false;
    _shutdown(true);
    ++_generation;
    {
        std::lock_guard lock(_elements_lock);
        for (auto &renderer : _subtitle_renderers)
            g_signal_handlers_disconnect_by_data(renderer.get(), this);
        _video_balance_elements.clear();
        _subtitle_renderers.clear();
    }
    _drop_pending_frame();
    if (clear_frame)
        gtk_picture_set_paintable(_picture.get(), nullptr);
}

void GStreamerPlayer::_shutdown(bool notify)
{
    const bool was_buffering = _buffering;
    const bool had_stall = _stall_reported;
    _cancel_startup_timer();
    _active = false;
    _playing = false;
    _ready = false;
    _buffering = false;
    _buffer_paused = false;
    _buffering_since = 0;
    _stall_reported = false;
    gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
    if (!notify)
        return;
    if (was_buffering && _on_buffering)
        _on_buffering(false, 100);
    if (had_stall && _on_issue)
        _on_issue(std::nullopt);
}

void GStreamerPlayer::_cancel_startup_timer()
{
    if (_timeout_source)
        g_source_remove(std::exchange(_timeout_source, 0));
}

void GStreamerPlayer::_drop_pending_frame()
{
    std::lock_guard lock(_frame_lock);
    if (_pending_frame.bytes)
        g_bytes_unref(_pending_frame.bytes);
    _pending_frame = {};
}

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
    if (!_active || seconds < 0 || !std::isfinite(seconds)) {
        trace("player.seek(" + one_decimal(seconds) + ") ignorado · activo=" + trace_flag(_active));
        return false;
    }
    const auto target = static_cast<gint64>(seconds * GST_SECOND);
    bool accurate = false;
    bool accepted = false;
    if (!_keyframe_seeks_only) {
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
    ++_generation;
    _drop_pending_frame();
    _last_frame_copy.reset();
    // The next frame brings the picture back.
    gtk_picture_set_paintable(_picture.get(), nullptr);
    const double now = _now();
    _move_anchor(seconds, now);
    _accurate_seek_target = accurate ? std::optional<double>(seconds) : std::nullopt;
    _accurate_seek_at = now;
    return true;
}

bool GStreamerPlayer::seekable() const
{
    if (!_active)
        return false;
    GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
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
    auto *player = static_cast<GStreamerPlayer *>(self);
    BufferProfile profile;
    {
        std::lock_guard lock(player->_elements_lock);
        profile = player->_buffer_profile;
    }
    set_if_supported(source, "blocksize", profile.source_blocksize);
    set_if_supported(source, "timeout", profile.source_timeout);
    set_if_supported(source, "retries", profile.source_retries);
    set_if_supported(source, "retry-backoff-factor", 0.35);
    set_if_supported(source, "retry-backoff-max", 3.0);
    set_if_supported(source, "keep-alive", true);
    set_string_if_supported(source, "user-agent", USER_AGENT);
}

void GStreamerPlayer::_on_element_setup(GstElement *, GstElement *element, gpointer self)
{
    auto *player = static_cast<GStreamerPlayer *>(self);
    const std::string name = factory_name(element);
    if (name.empty())
        return;
#if defined(G_OS_WIN32)
    if (std::find(std::begin(CPU_VIDEO_CONVERTERS), std::end(CPU_VIDEO_CONVERTERS), name) !=
        std::end(CPU_VIDEO_CONVERTERS))
        set_if_supported(element, "n-threads", 0);
#endif
    if (name == "videobalance") {
        player->_register_video_balance(element);
    } else if (name == "subtitleoverlay") {
        player->_register_subtitle_overlay(element);
    } else if (name == "queue2") {
        BufferProfile profile;
        {
            std::lock_guard lock(player->_elements_lock);
            profile = player->_buffer_profile;
        }
        set_if_supported(element, "max-size-time", profile.duration_ns);
        set_if_supported(element, "max-size-bytes", profile.size_bytes);
        set_if_supported(element, "max-size-buffers", 0);
        set_if_supported(element, "ring-buffer-max-size", profile.ring_bytes);
        set_if_supported(element, "use-buffering", true);
        set_if_supported(element, "low-watermark", profile.low_watermark);
        set_if_supported(element, "high-watermark", profile.high_watermark);
    }
}

void GStreamerPlayer::_register_video_balance(GstElement *element)
{
    std::lock_guard lock(_elements_lock);
    for (const auto &known : _video_balance_elements)
        if (known.get() == element)
            return;
    _video_balance_elements.push_back(retain(element));
    g_object_set(element, "brightness", _video_brightness, "contrast", _video_contrast,
                 "saturation", _video_saturation, nullptr);
}

void GStreamerPlayer::_register_subtitle_overlay(GstElement *overlay)
{
    _register_subtitle_renderer(overlay);
    g_signal_connect(overlay, "deep-element-added", G_CALLBACK(_on_deep_element_added), this);
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(overlay));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
            _register_subtitle_renderer(GST_ELEMENT(g_value_get_object(&item)));
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void GStreamerPlayer::_on_deep_element_added(GstBin *, GstBin *, GstElement *element, gpointer self)
{
    static_cast<GStreamerPlayer *>(self)->_register_subtitle_renderer(element);
}

void GStreamerPlayer::_register_subtitle_renderer(GstElement *element)
{
    if (!has_property(element, "font-desc") && !has_property(element, "color"))
        return;
    std::lock_guard lock(_elements_lock);
    for (const auto &known : _subtitle_renderers)
        if (known.get() == element)
            return;
    _subtitle_renderers.push_back(retain(element));
    const std::string font = "Sans " + std::to_string(_subtitle_font_size);
    set_string_if_supported(element, "font-desc", font.c_str());
    set_if_supported(element, "color", static_cast<guint>(_subtitle_argb));
}

// ---------------------------------------------------------------- picture and subtitles

void GStreamerPlayer::set_video_adjustments(double brightness, double contrast, double saturation)
{
    std::lock_guard lock(_elements_lock);
    _video_brightness = std::clamp(brightness, -0.2, 0.2);
    _video_contrast = std::clamp(contrast, 0.8, 1.2);
    _video_saturation = std::clamp(saturation, 0.8, 1.2);
    for (const auto &balance : _video_balance_elements)
        g_object_set(balance.get(), "brightness", _video_brightness, "contrast", _video_contrast,
                     "saturation", _video_saturation, nullptr);
}

void GStreamerPlayer::set_subtitle_style(int font_size, int64_t argb)
{
    std::lock_guard lock(_elements_lock);
    _subtitle_font_size = std::clamp(font_size, 8, 60);
    _subtitle_argb = std::clamp<int64_t>(argb, 0, 4294967295);
    const std::string font = "Sans " + std::to_string(_subtitle_font_size);
    set_string_if_supported(_pipeline.get(), "subtitle-font-desc", font.c_str());
    for (const auto &renderer : _subtitle_renderers) {
        set_string_if_supported(renderer.get(), "font-desc", font.c_str());
        set_if_supported(renderer.get(), "color", static_cast<guint>(_subtitle_argb));
    }
}

// ---------------------------------------------------------------- frames

void GStreamerPlayer::_on_invalidate_contents(GdkPaintable *, gpointer self)
{
    auto *player = static_cast<GStreamerPlayer *>(self);
    if (!player->_active)
        return;
    {
        std::lock_guard lock(player->_frame_lock);
        player->_native_frame_generation = player->_generation;
        if (player->_frame_scheduled)
            return;
        player->_frame_scheduled = true;
    }
    post_to_main(player->_token, [player] { player->_deliver_native_frame(); });
}

void GStreamerPlayer::_deliver_native_frame()
{
    uint64_t generation;
    {
        std::lock_guard lock(_frame_lock);
        generation = _native_frame_generation;
        _frame_scheduled = false;
    }
    if (generation != _generation || !_active || !_native_paintable)
        return;
    GdkPaintable *paintable = _native_paintable.get();
    if (gtk_picture_get_paintable(_picture.get()) != paintable)
        gtk_picture_set_paintable(_picture.get(), paintable);
    GstSample *sample = nullptr;
    g_object_get(_video_sink.get(), "last-sample", &sample, nullptr);
    if (sample) {
        gst_sample_unref(sample);
        _mark_ready();
    }
}

GstFlowReturn GStreamerPlayer::_on_new_sample(GstElement *sink, gpointer self)
{
    auto *player = static_cast<GStreamerPlayer *>(self);
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_EOS;
    const uint64_t generation = player->_generation;
    // At most 30 copies per second.
    const bool keep = player->_active && player->_last_frame_copy.admit(g_get_monotonic_time());
    GstCaps *caps = keep ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer *buffer = keep ? gst_sample_get_buffer(sample) : nullptr;
    int width = 0;
    int height = 0;
    if (caps && gst_caps_get_size(caps) > 0) {
        const GstStructure *structure = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
    }
    GBytes *bytes = nullptr;
    if (buffer && width > 0 && height > 0) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const size_t stride = map.size / static_cast<size_t>(height);
            if (stride >= static_cast<size_t>(width) * 4)
                bytes = g_bytes_new(map.data, map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_sample_unref(sample);
    if (!bytes)
        return GST_FLOW_OK;
    ++player->_frame_copies;
    bool schedule = false;
    {
        std::lock_guard lock(player->_frame_lock);
        if (player->_pending_frame.bytes)
            g_bytes_unref(player->_pending_frame.bytes);
        player->_pending_frame = {generation, bytes, width, height,
                                  g_bytes_get_size(bytes) / height};
        if (!player->_frame_scheduled)
            player->_frame_scheduled = schedule = true;
    }
    if (schedule)
        post_to_main(player->_token, [player] { player->_deliver_copied_frame(); });
    return GST_FLOW_OK;
}

void GStreamerPlayer::_deliver_copied_frame()
{
    PendingFrame frame;
    {
        std::lock_guard lock(_frame_lock);
        frame = std::exchange(_pending_frame, {});
        _frame_scheduled = false;
    }
    if (!frame.bytes)
        return;
    if (frame.generation == _generation && _active) {
        GdkTexture *texture = gdk_memory_texture_new(frame.width, frame.height, GDK_MEMORY_R8G8B8A8,
                                                     frame.bytes, frame.stride);
        gtk_picture_set_paintable(_picture.get(), GDK_PAINTABLE(texture));
        g_object_unref(texture);
        _mark_ready();
    }
    g_bytes_unref(frame.bytes);
}

void GStreamerPlayer::_mark_ready()
{
    if (_ready || !_active)
        return;
    _ready = true;
    _cancel_startup_timer();
    trace("player: primer fotograma");
    if (_on_ready)
        _on_ready();
}

// ---------------------------------------------------------------- bus

void GStreamerPlayer::_on_bus_message(GstBus *, GstMessage *message, gpointer self)
{
    without_exceptions("bus message",
                       [&] { static_cast<GStreamerPlayer *>(self)->_handle_message(message); });
}

void GStreamerPlayer::_handle_message(GstMessage *message)
{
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
            _watch_collection(collection);
            _read_collection(collection);
            gst_object_unref(collection);
        }
        break;
    }
    case GST_MESSAGE_STREAMS_SELECTED:
        _read_selection(message);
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
    if (issue.retryable || (_is_live && live_recoverable(issue)))
        _request_recovery(issue, issue);
    else
        _fail(issue);
}

void GStreamerPlayer::_handle_eos()
{
    if (_is_live) {
        const PlaybackIssue issue = PlaybackIssue::live_ended();
        _request_recovery(issue, issue);
        return;
    }
    _playing = false;
    trace("player: fin del contenido");
    if (_on_ended)
        _on_ended();
}

// ---------------------------------------------------------------- diagnosis

bool GStreamerPlayer::_request_recovery(const PlaybackIssue &issue,
                                        const std::optional<PlaybackIssue> &fallback)
{
    if (!_active || _recovery_requested)
        return false;
    _recovery_requested = true;
    trace("player: reconexión ofrecida · " + issue.code);
    const uint64_t generation = _generation;
    const bool taken = _on_recovery && _on_recovery(issue);
    // The window may already have stopped or restarted from inside the
    // callback; that playback is not ours to tear down.
    if (generation != _generation)
        return taken;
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
    _shutdown(true);
    if (_on_error)
        _on_error(issue);
}

void GStreamerPlayer::_on_startup_timeout(uint64_t generation)
{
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
    const double now = _now();
    if (active) {
        if (_buffering_since == 0)
            _buffering_since = now;
    } else {
        // The stall clock starts again after every buffering phase.
        _buffering_since = 0;
        _progress_anchor_time = now;
    }
    if (active && !_is_live && _stall_reported)
        _clear_stall();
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
    if (_on_buffering)
        _on_buffering(active, percent);
}

void GStreamerPlayer::_move_anchor(double position, double now)
{
    _progress_anchor_position = position;
    _progress_anchor_time = now;
}

void GStreamerPlayer::_report_stall(const PlaybackIssue &issue)
{
    if (_stall_reported)
        return;
    _stall_reported = true;
    trace("player: " + issue.code + " sin avance");
    if (_on_issue)
        _on_issue(issue);
}

void GStreamerPlayer::_clear_stall()
{
    if (!_stall_reported)
        return;
    _stall_reported = false;
    if (_on_issue)
        _on_issue(std::nullopt);
}

void GStreamerPlayer::observe_progress(double position)
{
    position = std::max(position, 0.0);
    const double now = _now();
    if (!_active || !_ready || !_playing) {
        // Paused or starting time never counts as a stall.
        _move_anchor(position, now);
        _accurate_seek_at = now;
        return;
    }
    const bool advanced = position >= _progress_anchor_position + 0.25;
    const bool jumped_back = position + 0.5 < _progress_anchor_position;
    const BufferProfile &profile = _buffer_profile;

    if (_buffering) {
        _accurate_seek_at = now;
        if (advanced || jumped_back) {
            _move_anchor(position, now);
            _clear_stall();
            return;
        }
        const double frozen = now - _progress_anchor_time;
        if (_is_live && !_stall_reported && frozen >= profile.stall_warning_seconds)
            _report_stall(PlaybackIssue::stalled(frozen, position, _last_buffer_percent,
                                                 _selected_audio_label()));
        const double waiting = _buffering_since > 0 ? now - _buffering_since : 0.0;
        if (waiting >= profile.buffer_recovery_seconds &&
            frozen >= profile.stall_recovery_seconds) {
            const PlaybackIssue issue = PlaybackIssue::starved(waiting, _last_buffer_percent);
            _request_recovery(issue, issue);
        }
        return;
    }

    if (_accurate_seek_target) {
        if (advanced || jumped_back) {
            _accurate_seek_target.reset();
        } else if (now - _accurate_seek_at >= SEEK_RESCUE_SECONDS) {
            const double target = *_accurate_seek_target;
            _accurate_seek_target.reset();
            _keyframe_seeks_only = true;
            trace("salto preciso sin avance en " + one_decimal(target) +
                  "s: repitiendo por keyframe");
            seek(target);
            return;
        }
    }

    if (advanced || jumped_back) {
        _move_anchor(position, now);
        _recovery_requested = false;
        _clear_stall();
        return;
    }
    const double stalled = now - _progress_anchor_time;
    if (stalled < profile.stall_warning_seconds)
        return;
    const PlaybackIssue issue =
        PlaybackIssue::stalled(stalled, position, _last_buffer_percent, _selected_audio_label());
    _report_stall(issue);
    if (stalled >= profile.stall_recovery_seconds)
        _request_recovery(issue, issue);
}

// ---------------------------------------------------------------- tracks

void GStreamerPlayer::_reset_tracks()
{
    _watch_collection(nullptr);
    _streams.clear();
    _audio_tracks.clear();
    _subtitle_tracks.clear();
    _selected_stream_ids.clear();
    _publish_tracks();
}

namespace {

std::string tag_text(const GstTagList *tags, const char *tag)
{
    gchar *value = nullptr;
    if (!tags || !gst_tag_list_get_string(tags, tag, &value) || !value)
        return {};
    std::string text = value;
    g_free(value);
    return text;
}

TrackDescription describe(GstStream *stream)
{
    TrackDescription track;
    if (GstTagList *tags = gst_stream_get_tags(stream)) {
        track.language_code = tag_text(tags, GST_TAG_LANGUAGE_CODE);
        track.language_name = tag_text(tags, GST_TAG_LANGUAGE_NAME);
        track.title = tag_text(tags, GST_TAG_TITLE);
        track.codec_tag = tag_text(tags, GST_TAG_AUDIO_CODEC);
        if (track.codec_tag.find_first_not_of(" \t") == std::string::npos)
            track.codec_tag = tag_text(tags, GST_TAG_CODEC);
        if (track.codec_tag.find_first_not_of(" \t") == std::string::npos)
            track.codec_tag.clear();
        gst_tag_list_unref(tags);
    }
    if (GstCaps *caps = gst_stream_get_caps(stream)) {
        if (gst_caps_get_size(caps) > 0) {
            const GstStructure *structure = gst_caps_get_structure(caps, 0);
            int mpegversion = 0;
            int layer = 0;
            gst_structure_get_int(structure, "mpegversion", &mpegversion);
            gst_structure_get_int(structure, "layer", &layer);
            track.caps_codec =
                codec_label_from_caps(gst_structure_get_name(structure), mpegversion, layer);
            int channels = 0;
            if (gst_structure_get_int(structure, "channels", &channels) && channels >= 1)
                track.channels = channels;
        }
        gst_caps_unref(caps);
    }
    return track;
}

} // namespace

// A collection may be posted before its streams' tags have arrived (a
// parser fills them in as they pass): a tag change reads it again, so the
// labels end up with the language and title.
void GStreamerPlayer::_watch_collection(GstStreamCollection *collection)
{
    if (_collection)
        g_signal_handlers_disconnect_by_data(_collection.get(), this);
    _collection = retain(collection);
    if (collection)
        g_signal_connect(collection, "stream-notify::tags", G_CALLBACK(_on_stream_notify), this);
}

void GStreamerPlayer::_on_stream_notify(GstStreamCollection *collection, GstStream *, GParamSpec *,
                                        gpointer self)
{
    auto *player = static_cast<GStreamerPlayer *>(self);
    if (player->_collection_refresh_queued.exchange(true))
        return;
    auto watched = retain(collection);
    post_to_main(player->_token, [player, watched] {
        player->_collection_refresh_queued = false;
        if (player->_active && watched.get() == player->_collection.get())
            player->_read_collection(watched.get());
    });
}

void GStreamerPlayer::_read_collection(GstStreamCollection *collection)
{
    _streams.clear();
    std::vector<MediaTrack> audio;
    std::vector<MediaTrack> subtitles;
    const guint size = gst_stream_collection_get_size(collection);
    for (guint i = 0; i < size; ++i) {
        GstStream *stream = gst_stream_collection_get_stream(collection, i);
        const char *id = stream ? gst_stream_get_stream_id(stream) : nullptr;
        if (!id)
            continue;
        _streams.emplace_back(id, retain(stream));
        const GstStreamType type = gst_stream_get_stream_type(stream);
        if (type & GST_STREAM_TYPE_AUDIO)
            audio.push_back({id, track_label(describe(stream), TrackKind::audio,
                                             static_cast<int>(audio.size()))});
        else if (type & GST_STREAM_TYPE_TEXT)
            subtitles.push_back({id, track_label(describe(stream), TrackKind::subtitle,
                                                 static_cast<int>(subtitles.size()))});
    }
    _audio_tracks = deduplicate_labels(std::move(audio));
    _subtitle_tracks = deduplicate_labels(std::move(subtitles));
    _publish_tracks();
}

void GStreamerPlayer::_read_selection(GstMessage *message)
{
    _selected_stream_ids.clear();
    const guint size = gst_message_streams_selected_get_size(message);
    for (guint i = 0; i < size; ++i) {
        GstStream *stream = gst_message_streams_selected_get_stream(message, i);
        if (!stream)
            continue;
        if (const char *id = gst_stream_get_stream_id(stream))
            _selected_stream_ids.emplace_back(id);
        gst_object_unref(stream);
    }
    _publish_tracks();
}

GstStream *GStreamerPlayer::_stream(const std::string &stream_id) const
{
    for (const auto &[id, stream] : _streams)
        if (id == stream_id)
            return stream.get();
    return nullptr;
}

std::string GStreamerPlayer::_selected_id(GstStreamType type) const
{
    for (const auto &id : _selected_stream_ids)
        if (GstStream *stream = _stream(id); stream && (gst_stream_get_stream_type(stream) & type))
            return id;
    return {};
}

std::string GStreamerPlayer::_selected_audio_label() const
{
    const std::string id = _selected_id(GST_STREAM_TYPE_AUDIO);
    for (const auto &track : _audio_tracks)
        if (!id.empty() && track.stream_id == id)
            return track.label;
    return {};
}

void GStreamerPlayer::_publish_tracks()
{
    if (!_on_tracks_changed)
        return;
    // Copies, so that a callback that changes the engine cannot pull the
    // lists from under itself.
    const std::vector<MediaTrack> audio = _audio_tracks;
    const std::vector<MediaTrack> subtitles = _subtitle_tracks;
    _on_tracks_changed(audio, subtitles, _selected_id(GST_STREAM_TYPE_AUDIO),
                       _selected_id(GST_STREAM_TYPE_TEXT));
}

bool GStreamerPlayer::select_audio(const std::string &stream_id)
{
    GstStream *stream = _stream(stream_id);
    if (!stream || !(gst_stream_get_stream_type(stream) & GST_STREAM_TYPE_AUDIO))
        return false;
    return _switch_streams(stream_id, false, std::nullopt);
}

bool GStreamerPlayer::select_subtitle(const std::optional<std::string> &stream_id)
{
    if (stream_id) {
        GstStream *stream = _stream(*stream_id);
        if (!stream || !(gst_stream_get_stream_type(stream) & GST_STREAM_TYPE_TEXT))
            return false;
    }
    return _switch_streams(std::nullopt, true, stream_id);
}

bool GStreamerPlayer::_switch_streams(const std::optional<std::string> &audio, bool change_subtitle,
                                      const std::optional<std::string> &subtitle)
{
    auto first_of = [&](GstStreamType type) -> std::string {
        for (const auto &[id, stream] : _streams)
            if (gst_stream_get_stream_type(stream.get()) & type)
                return id;
        return {};
    };
    std::string video = _selected_id(GST_STREAM_TYPE_VIDEO);
    if (video.empty())
        video = first_of(GST_STREAM_TYPE_VIDEO);
    std::string audio_id = audio.value_or(_selected_id(GST_STREAM_TYPE_AUDIO));
    if (audio_id.empty())
        audio_id = first_of(GST_STREAM_TYPE_AUDIO);
    const std::string subtitle_id =
        change_subtitle ? subtitle.value_or("") : _selected_id(GST_STREAM_TYPE_TEXT);

    GList *ids = nullptr;
    for (const std::string *id : {&std::as_const(video), &std::as_const(audio_id), &subtitle_id})
        if (!id->empty())
            ids = g_list_append(ids, const_cast<char *>(id->c_str()));
    if (!ids)
        return false;
    // The event copies the ids.
    GstEvent *event = gst_event_new_select_streams(ids);
    g_list_free(ids);
    const bool accepted = gst_element_send_event(_pipeline.get(), event);
    trace(std::string("player: cambio de pistas ") + (accepted ? "aceptado" : "rechazado"));
    return accepted;
}

} // namespace orvalis
