#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "base/main_loop.h"
#include "player/buffer_profile.h"
#include "player/frame_rate_limit.h"
#include "player/media_track.h"
#include "player/playback_issue.h"

namespace orvalis {

inline constexpr std::string_view AUDIO_SINKS[] = {"pulsesink", "pipewiresink", "autoaudiosink"};
inline constexpr std::string_view WINDOWS_AUDIO_SINKS[] = {"wasapi2sink", "wasapisink",
                                                           "directsoundsink", "autoaudiosink"};
inline constexpr std::string_view MACOS_AUDIO_SINKS[] = {"osxaudiosink", "autoaudiosink"};
inline constexpr int64_t AUDIO_BUFFER_TIME_US = 400000;
inline constexpr int64_t AUDIO_LATENCY_TIME_US = 25000;
inline constexpr uint64_t AUDIO_ALIGNMENT_THRESHOLD_NS = 100 * 1000000ULL;
inline constexpr uint64_t AUDIO_DRIFT_TOLERANCE_US = 80000;
inline constexpr int64_t VIDEO_MAX_LATENESS_NS = 80 * 1000000LL;
inline constexpr std::string_view CPU_VIDEO_CONVERTERS[] = {"videoscale", "videoconvert",
                                                            "videoconvertscale"};
inline constexpr double MAX_VOLUME = 2.0;
inline constexpr double SEEK_RESCUE_SECONDS = 2.5;
inline constexpr std::string_view SELF_FRAMING_SUFFIXES[] = {".m4v", ".mkv", ".mov", ".mp4",
                                                             ".webm"};
inline constexpr std::string_view SELF_FRAMING_BYPASSED_PARSERS[] = {"ac3parse"};
inline constexpr unsigned PLAY_FLAG_DOWNLOAD = 128;
inline constexpr unsigned PLAY_FLAG_BUFFERING = 256;

// Whether an address names content that frames its own audio: only the
// suffix of its path is looked at, never anything else of it.
bool frames_own_audio(std::string_view address);

// Playback output share and software boost for a volume level (0.0–2.0) on an
// output whose own volume stops at `output_limit`.
struct VolumeShares {
    double output;
    double boost;
};
VolumeShares volume_shares(double level, double output_limit);

// Tests and measurements only: choices the program itself never changes.
struct PlayerTestSettings {
    bool force_fallback_video = false;
    std::optional<double> output_volume_limit;
    std::optional<BufferProfile> live_profile;
    std::optional<BufferProfile> vod_profile;
};

// Plays one address at a time into a GtkPicture on a single playbin3.  Every
// operation is called on the GTK main loop, and every callback arrives there
// (never from inside a streaming thread).  gst_init and gtk_init come first.
class GStreamerPlayer
{
  public:
    using ReadyCallback = std::function<void()>;
    using ErrorCallback = std::function<void(const PlaybackIssue &)>;
    using EndedCallback = std::function<void()>;
    using TracksCallback = std::function<void(
        const std::vector<MediaTrack> &audio, const std::vector<MediaTrack> &subtitles,
        const std::string &selected_audio, const std::string &selected_subtitle)>;
    using BufferingCallback = std::function<void(bool active, int percent)>;
    using IssueCallback = std::function<void(const std::optional<PlaybackIssue> &)>;
    // Returns true when the caller takes the broken playback over.
    using RecoveryCallback = std::function<bool(const PlaybackIssue &)>;

    using TestSettings = PlayerTestSettings;

    // Throws PlayerInitError when GStreamer lacks playbin3 or an output.
    GStreamerPlayer(GtkPicture *picture, ReadyCallback on_ready, ErrorCallback on_error,
                    EndedCallback on_ended, TracksCallback on_tracks_changed,
                    BufferingCallback on_buffering, IssueCallback on_issue,
                    RecoveryCallback on_recovery, TestSettings test_settings = {});
    ~GStreamerPlayer();
    GStreamerPlayer(const GStreamerPlayer &) = delete;
    GStreamerPlayer &operator=(const GStreamerPlayer &) = delete;

    static BufferProfile buffer_profile(std::string_view media_kind);

    void play(const std::string &address, std::string_view media_kind = "live");
    void stop(bool clear_frame = false);
    bool toggle();
    bool seek(double seconds);
    bool seekable() const;
    // (position s, duration s); (0, 0) when idle.
    std::pair<double, double> position() const;
    void set_volume(double level);
    void set_muted(bool muted);
    void observe_progress(double position);

    // Tracks, subtitles and picture.
    bool select_audio(const std::string &stream_id);
    bool select_subtitle(const std::optional<std::string> &stream_id);
    void set_video_adjustments(double brightness, double contrast, double saturation);
    void set_subtitle_style(int font_size, int64_t argb);

    bool playing() const { return _playing; }
    bool ready() const { return _ready; }
    bool buffering() const { return _buffering; }
    // "gtk4paintablesink" or "appsink".
    std::string video_backend() const;

    // Measurement and tests: frames copied by the fallback output so far, and
    // the playbin3 element (owned by the engine).
    uint64_t frame_copies() const { return _frame_copies; }
    GstElement *pipeline_for_tests() const { return _pipeline.get(); }

  private:
    struct PendingFrame {
        uint64_t generation = 0;
        GBytes *bytes = nullptr; // owned
        int width = 0;
        int height = 0;
        size_t stride = 0;
    };

    void _choose_video_output();
    void _choose_audio_output();
    void _apply_profile(std::string_view media_kind);
    void _apply_parser_policy(const std::string &address);
    void _shutdown(bool notify = true);
    void _cancel_startup_timer();
    void _drop_pending_frame();
    BufferProfile _profile_for(std::string_view media_kind) const;

    // Element set-up, possibly on streaming threads.
    static void _on_source_setup(GstElement *playbin, GstElement *source, gpointer self);
    static void _on_element_setup(GstElement *playbin, GstElement *element, gpointer self);
    static void _on_deep_element_added(GstBin *bin, GstBin *sub_bin, GstElement *element,
                                       gpointer self);
    void _register_subtitle_renderer(GstElement *element);
    void _register_subtitle_overlay(GstElement *overlay);
    void _register_video_balance(GstElement *element);

    // Frames.
    static void _on_invalidate_contents(GdkPaintable *paintable, gpointer self);
    static GstFlowReturn _on_new_sample(GstElement *sink, gpointer self);
    void _deliver_native_frame();
    void _deliver_copied_frame();
    void _mark_ready();

    // Bus and diagnosis.
    static void _on_bus_message(GstBus *bus, GstMessage *message, gpointer self);
    void _handle_message(GstMessage *message);
    void _handle_error(GstMessage *message);
    PlaybackIssue _issue_for_error(const GError *error, GstObject *source) const;
    void _handle_buffering(int percent);
    void _handle_eos();
    bool _request_recovery(const PlaybackIssue &issue,
                           const std::optional<PlaybackIssue> &fallback);
    void _fail(const PlaybackIssue &issue);
    void _on_startup_timeout(uint64_t generation);
    void _report_stall(const PlaybackIssue &issue);
    void _clear_stall();
    void _move_anchor(double position, double now);
    static double _now();

    // Tracks.
    void _reset_tracks();
    void _watch_collection(GstStreamCollection *collection);
    static void _on_stream_notify(GstStreamCollection *collection, GstStream *stream,
                                  GParamSpec *pspec, gpointer self);
    void _read_collection(GstStreamCollection *collection);
    void _read_selection(GstMessage *message);
    void _publish_tracks();
    GstStream *_stream(const std::string &stream_id) const;
    std::string _selected_id(GstStreamType type) const;
    std::string _selected_audio_label() const;
    bool _switch_streams(const std::optional<std::string> &audio, bool change_subtitle,
                         const std::optional<std::string> &subtitle);

    GObjectPtr<GtkPicture> _picture;
    ReadyCallback _on_ready;
    ErrorCallback _on_error;
    EndedCallback _on_ended;
    TracksCallback _on_tracks_changed;
    BufferingCallback _on_buffering;
    IssueCallback _on_issue;
    RecoveryCallback _on_recovery;
    TestSettings _test_settings;

    std::mutex _frame_lock;
    PendingFrame _pending_frame;
    bool _frame_scheduled = false;
    uint64_t _native_frame_generation = 0;
    // The fallback's copy cap; its slot plays the part of the last copy time.
    FrameRateLimit _last_frame_copy{1000000 / 30, 5000};
    std::atomic<uint64_t> _frame_copies{0};
    std::atomic<uint64_t> _generation{0};

    GObjectPtr<GdkPaintable> _native_paintable;
    gulong _invalidate_handler = 0;
    GObjectPtr<GstElement> _pipeline;
    GObjectPtr<GstElement> _video_sink;
    GObjectPtr<GstElement> _audio_sink;
    GObjectPtr<GstElement> _volume_boost;
    double _output_volume_limit = MAX_VOLUME;

    // Guards the element lists and the profile read by element set-up.
    mutable std::mutex _elements_lock;
    std::vector<GObjectPtr<GstElement>> _video_balance_elements;
    double _video_brightness = 0.0;
    double _video_contrast = 1.0;
    double _video_saturation = 1.0;
    std::vector<GObjectPtr<GstElement>> _subtitle_renderers;
    int _subtitle_font_size = 28;
    int64_t _subtitle_argb = 4294967295;

    guint _timeout_source = 0;
    std::atomic<bool> _active{false};
    bool _playing = false;
    bool _ready = false;
    bool _buffering = false;
    bool _buffer_paused = false;
    int _last_buffer_percent = 100;
    double _buffering_since = 0;
    bool _is_live = true;
    BufferProfile _buffer_profile = LIVE_BUFFER_PROFILE;

    bool _recovery_requested = false;
    bool _stall_reported = false;
    double _progress_anchor_position = 0;
    double _progress_anchor_time = 0;
    std::optional<double> _accurate_seek_target;
    double _accurate_seek_at = 0;
    bool _keyframe_seeks_only = false;

    std::map<std::string, GstRank> _parser_ranks;

    GObjectPtr<GstStreamCollection> _collection;
    std::atomic<bool> _collection_refresh_queued{false};
    std::vector<std::pair<std::string, GObjectPtr<GstStream>>> _streams;
    std::vector<MediaTrack> _audio_tracks;
    std::vector<MediaTrack> _subtitle_tracks;
    std::vector<std::string> _selected_stream_ids;

    Lifetime _lifetime;
    Lifetime::Token _token;
};

} // namespace orvalis
