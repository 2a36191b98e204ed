#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
#include "player/element_tuning.h"
#include "player/fallback_frames.h"
#include "player/media_track.h"
#include "player/output_choice.h"
#include "player/parser_bypass.h"
#include "player/playback_issue.h"
#include "player/progress_watch.h"
#include "player/track_list.h"

namespace orvalis {

inline constexpr unsigned PLAY_FLAG_DOWNLOAD = 128;
inline constexpr unsigned PLAY_FLAG_BUFFERING = 256;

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
    using TracksCallback = TrackList::Callback;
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
    uint64_t frame_copies() const { return _fallback_frames.copies(); }
    GstElement *pipeline_for_tests() const { return _pipeline.get(); }

  private:
    void _connect_outputs();
    void _apply_profile(std::string_view media_kind);
    void _apply_parser_policy(const std::string &address);
    // Returns false when a callback destroyed the engine.
    bool _shutdown(bool notify = true);
    void _restore_parsers();
    void _start_startup_timer();
    void _cancel_startup_timer();
    BufferProfile _profile_for(std::string_view media_kind) const;
    // Calls one of the owner's callbacks, which may destroy the engine: it is
    // copied first, and the answer says whether the engine survived it.
    template <typename Callback, typename... Args>
    bool _notify(const Callback &callback, Args &&...args);

    // Element set-up, on streaming threads.
    static void _on_source_setup(GstElement *playbin, GstElement *source, gpointer self);
    static void _on_element_setup(GstElement *playbin, GstElement *element, gpointer self);

    // Frames.
    static void _on_invalidate_contents(GdkPaintable *paintable, gpointer self);
    static GstFlowReturn _on_new_sample(GstElement *sink, gpointer self);
    void _deliver_native_frame();
    void _deliver_copied_frame();
    void _mark_ready();
    void _note_seek_frame();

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
    void _act_on(const ProgressDecision &decision, double position);
    bool _report_stall(const PlaybackIssue &issue);
    void _clear_stall();
    static double _now();

    GObjectPtr<GtkPicture> _picture;
    ReadyCallback _on_ready;
    ErrorCallback _on_error;
    EndedCallback _on_ended;
    BufferingCallback _on_buffering;
    IssueCallback _on_issue;
    RecoveryCallback _on_recovery;
    TestSettings _test_settings;

    // The native path wakes the main loop once per burst of new frames.
    std::mutex _native_frame_lock;
    bool _native_frame_scheduled = false;
    uint64_t _native_frame_generation = 0;
    FallbackFrames _fallback_frames;
    std::atomic<uint64_t> _generation{0};

    GObjectPtr<GdkPaintable> _native_paintable;
    gulong _invalidate_handler = 0;
    GObjectPtr<GstElement> _pipeline;
    GObjectPtr<GstElement> _video_sink;
    GObjectPtr<GstElement> _audio_sink;
    GObjectPtr<GstElement> _volume_boost;
    double _output_volume_limit = MAX_VOLUME;
    ElementTuning _tuning;

    guint _timeout_source = 0;
    std::atomic<bool> _active{false};
    // The timing trace's start of the current play; -1 when not timed or
    // once its first picture was reported.
    std::atomic<int64_t> _play_started_ns{-1};
    std::atomic<bool> _first_invalidate_pending{false};
    // The timing trace's last seek, until its first picture; main loop only.
    int64_t _seek_started_ns = -1;
    bool _playing = false;
    bool _ready = false;
    bool _buffering = false;
    bool _buffer_paused = false;
    int _last_buffer_percent = 100;
    bool _is_live = true;
    BufferProfile _buffer_profile = LIVE_BUFFER_PROFILE;

    bool _recovery_requested = false;
    bool _stall_reported = false;
    ProgressWatch _progress;
    bool _parsers_bypassed = false;

    TrackList _tracks;

    Lifetime _lifetime;
    Lifetime::Token _token;
};

} // namespace orvalis
