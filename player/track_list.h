#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "base/gobject_ptr.h"
#include "base/main_loop.h"
#include "player/media_track.h"

namespace orvalis {

// The audio and subtitle tracks of what plays: read from playbin3's stream
// collection and selection messages, published to the owner after each
// change, and switched with a select-streams event.  Main loop only; tag
// changes seen on streaming threads are handed back to it.
class TrackList
{
  public:
    using Callback = std::function<void(
        const std::vector<MediaTrack> &audio, const std::vector<MediaTrack> &subtitles,
        const std::string &selected_audio, const std::string &selected_subtitle)>;

    // `reading` says whether the playback still wants a collection whose
    // tags changed read again.
    TrackList(Callback on_changed, std::function<bool()> reading);
    ~TrackList();
    TrackList(const TrackList &) = delete;
    TrackList &operator=(const TrackList &) = delete;

    // Forgets every track and publishes the empty lists.  Returns false when
    // the owner's callback destroyed this list (and the engine with it).
    bool reset();
    // Watches `collection` for tag changes, reads it and publishes.
    void read_collection(GstStreamCollection *collection);
    void read_selection(GstMessage *message);

    // The label of the selected audio track; empty when none is known.
    std::string selected_audio_label() const;
    bool select_audio(GstElement *playbin, const std::string &stream_id);
    bool select_subtitle(GstElement *playbin, const std::optional<std::string> &stream_id);

  private:
    void _watch(GstStreamCollection *collection);
    static void _on_stream_notify(GstStreamCollection *collection, GstStream *stream,
                                  GParamSpec *pspec, gpointer self);
    void _read(GstStreamCollection *collection);
    bool _publish();
    GstStream *_stream(const std::string &stream_id, GstStreamType type) const;
    std::string _first_id(GstStreamType type) const;
    std::string _selected_id(GstStreamType type) const;
    bool _switch_streams(GstElement *playbin, const std::optional<std::string> &audio,
                         bool change_subtitle, const std::optional<std::string> &subtitle);

    Callback _on_changed;
    std::function<bool()> _reading;
    GObjectPtr<GstStreamCollection> _collection;
    std::atomic<bool> _refresh_queued{false};
    std::vector<std::pair<std::string, GObjectPtr<GstStream>>> _streams;
    std::vector<MediaTrack> _audio_tracks;
    std::vector<MediaTrack> _subtitle_tracks;
    std::vector<std::string> _selected_stream_ids;

    Lifetime _lifetime;
    Lifetime::Token _token;
};

} // namespace orvalis
