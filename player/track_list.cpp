/*
 * Keeps the tracks of the current stream collection and the ids of the selected streams, and hands
 * both to a callback. read_collection fills the lists and watches the collection, whose tag
 * changes lead to another read on the main loop. read_selection records what the pipeline reports
 * as selected. select_audio and select_subtitle only send a request: the stored selection changes
 * when a later message is given to read_selection.
 */
#include "player/track_list.h"

#include "base/boundary.h"
#include "player/trace.h"
#include "player/track_label.h"

namespace orvalis {

namespace {

std::string tag_text(const GstTagList *tags, const char *tag)
{
    gchar *value = nullptr;
    if (!tags || !gst_tag_list_get_string(tags, tag, &value) || !value)
        return {};
    // The tag value is an allocated copy, so it is freed once text holds it.
    std::string text = value;
    g_free(value);
    return text;
}

bool blank(const std::string &text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

void describe_tags(GstStream *stream, TrackDescription &track)
{
    GstTagList *tags = gst_stream_get_tags(stream);
    if (!tags)
        return;
    track.language_code = tag_text(tags, GST_TAG_LANGUAGE_CODE);
    track.language_name = tag_text(tags, GST_TAG_LANGUAGE_NAME);
    track.title = tag_text(tags, GST_TAG_TITLE);
    track.codec_tag = tag_text(tags, GST_TAG_AUDIO_CODEC);
    // Falls back to the general codec tag. If that is blank too it is cleared, because track_label
    // turns to the caps codec only when this field is empty.
    if (blank(track.codec_tag))
        track.codec_tag = tag_text(tags, GST_TAG_CODEC);
    if (blank(track.codec_tag))
        track.codec_tag.clear();
    gst_tag_list_unref(tags);
}

void describe_caps(GstStream *stream, TrackDescription &track)
{
    GstCaps *caps = gst_stream_get_caps(stream);
    if (!caps)
        return;
    // Caps without any structure have nothing to read at index 0.
    if (gst_caps_get_size(caps) > 0) {
        const GstStructure *structure = gst_caps_get_structure(caps, 0);
        int mpegversion = 0;
        int layer = 0;
        // A missing field leaves its variable at 0, which codec_label_from_caps accepts.
        gst_structure_get_int(structure, "mpegversion", &mpegversion);
        gst_structure_get_int(structure, "layer", &layer);
        track.caps_codec =
            codec_label_from_caps(gst_structure_get_name(structure), mpegversion, layer);
        int channels = 0;
        // A range or list of channel counts is not an int, so it fails here and channels stays 0,
        // which adds no layout to the label.
        if (gst_structure_get_int(structure, "channels", &channels) && channels >= 1)
            track.channels = channels;
    }
    gst_caps_unref(caps);
}

TrackDescription describe(GstStream *stream)
{
    TrackDescription track;
    describe_tags(stream, track);
    describe_caps(stream, track);
    return track;
}

} // namespace

TrackList::TrackList(Callback on_changed, std::function<bool()> reading)
    : _on_changed(std::move(on_changed)), _reading(std::move(reading)), _token(_lifetime.token())
{}

TrackList::~TrackList()
{
    // Disconnects the handler, which would otherwise keep a pointer to this list if the collection
    // lives longer.
    _watch(nullptr);
}

// Publishes the emptied lists. False means that the callback ended this list's lifetime, and the
// caller must not use it again.
bool TrackList::reset()
{
    _watch(nullptr);
    _streams.clear();
    _audio_tracks.clear();
    _subtitle_tracks.clear();
    _selected_stream_ids.clear();
    return _publish();
}

void TrackList::read_collection(GstStreamCollection *collection)
{
    _watch(collection);
    _read(collection);
}

// A collection may be posted before its streams' tags have arrived (a
// parser fills them in as they pass): a tag change reads it again, so the
// labels end up with the language and title.
void TrackList::_watch(GstStreamCollection *collection)
{
    // Disconnecting first also keeps a collection that is read twice from having two handlers.
    if (_collection)
        g_signal_handlers_disconnect_by_data(_collection.get(), this);
    _collection = retain(collection);
    if (collection)
        g_signal_connect(collection, "stream-notify::tags", G_CALLBACK(_on_stream_notify), this);
}

void TrackList::_on_stream_notify(GstStreamCollection *collection, GstStream *, GParamSpec *,
                                  gpointer self)
{
    guarded(G_LOG_DOMAIN, "stream-notify::tags", [&] {
        auto *list = static_cast<TrackList *>(self);
        // Tags often change in bursts, possibly on a streaming thread. The first change queues a
        // refresh on the main loop and the rest are dropped until it runs.
        if (list->_refresh_queued.exchange(true))
            return;
        auto watched = retain(collection);
        post_to_main(list->_token, [list, watched] {
            guarded(G_LOG_DOMAIN, "track refresh", [&] {
                // Cleared before the read, so a tag change that comes during it queues another
                // refresh.
                list->_refresh_queued = false;
                // By the time this runs, reading may have ended or another collection may have
                // taken over; its labels must not be overwritten with old ones.
                if (list->_reading() && watched.get() == list->_collection.get())
                    list->_read(watched.get());
            });
        });
    });
}

void TrackList::_read(GstStreamCollection *collection)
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
        // Streams of every type are kept, video included, because _switch_streams has to name the
        // video stream as well.
        _streams.emplace_back(id, retain(stream));
        const GstStreamType type = gst_stream_get_stream_type(stream);
        // The type is a set of flags, so it is tested by bit. The list size before the push is the
        // index within that kind: a second unnamed audio track gets index 1 and the label "Audio
        // 2", whatever streams lie between.
        if (type & GST_STREAM_TYPE_AUDIO)
            audio.push_back({id, track_label(describe(stream), TrackKind::audio,
                                             static_cast<int>(audio.size()))});
        else if (type & GST_STREAM_TYPE_TEXT)
            subtitles.push_back({id, track_label(describe(stream), TrackKind::subtitle,
                                                 static_cast<int>(subtitles.size()))});
    }
    _audio_tracks = deduplicate_labels(std::move(audio));
    _subtitle_tracks = deduplicate_labels(std::move(subtitles));
    _publish();
}

void TrackList::read_selection(GstMessage *message)
{
    _selected_stream_ids.clear();
    const guint size = gst_message_streams_selected_get_size(message);
    for (guint i = 0; i < size; ++i) {
        GstStream *stream = gst_message_streams_selected_get_stream(message, i);
        if (!stream)
            continue;
        if (const char *id = gst_stream_get_stream_id(stream))
            _selected_stream_ids.emplace_back(id);
        // The message hands out a reference of its own for each stream; the id has been copied by
        // now.
        gst_object_unref(stream);
    }
    _publish();
}

bool TrackList::_publish()
{
    if (!_on_changed)
        return true;
    // Copies, so that a callback that changes the engine (or destroys it)
    // cannot pull the lists or itself from under the call.
    const Callback on_changed = _on_changed;
    const Lifetime::Token alive = _token;
    const std::vector<MediaTrack> audio = _audio_tracks;
    const std::vector<MediaTrack> subtitles = _subtitle_tracks;
    on_changed(audio, subtitles, _selected_id(GST_STREAM_TYPE_AUDIO),
               _selected_id(GST_STREAM_TYPE_TEXT));
    // Uses the local token, since the members may be gone after the callback.
    return alive.is_current();
}

// The stream of that id when it has (one of) `type`; null otherwise.
GstStream *TrackList::_stream(const std::string &stream_id, GstStreamType type) const
{
    for (const auto &[id, stream] : _streams)
        if (id == stream_id)
            return (gst_stream_get_stream_type(stream.get()) & type) ? stream.get() : nullptr;
    return nullptr;
}

std::string TrackList::_first_id(GstStreamType type) const
{
    for (const auto &[id, stream] : _streams)
        if (gst_stream_get_stream_type(stream.get()) & type)
            return id;
    return {};
}

std::string TrackList::_selected_id(GstStreamType type) const
{
    // Selected ids that are missing from the current collection are passed over, so the result is
    // empty until a matching collection has been read.
    for (const auto &id : _selected_stream_ids)
        if (_stream(id, type))
            return id;
    return {};
}

std::string TrackList::selected_audio_label() const
{
    const std::string id = _selected_id(GST_STREAM_TYPE_AUDIO);
    for (const auto &track : _audio_tracks)
        if (!id.empty() && track.stream_id == id)
            return track.label;
    return {};
}

bool TrackList::select_audio(GstElement *playbin, const std::string &stream_id)
{
    if (!_stream(stream_id, GST_STREAM_TYPE_AUDIO))
        return false;
    return _switch_streams(playbin, stream_id, false, std::nullopt);
}

bool TrackList::select_subtitle(GstElement *playbin, const std::optional<std::string> &stream_id)
{
    // No id means subtitles off and needs no check; an id must belong to a text stream of this
    // collection.
    if (stream_id && !_stream(*stream_id, GST_STREAM_TYPE_TEXT))
        return false;
    return _switch_streams(playbin, std::nullopt, true, stream_id);
}

// The select-streams event lists the complete wanted set, so the kinds that are not being changed
// must be named again or they would be dropped. With v1, a1 and s1 selected, choosing audio a2
// sends v1, a2, s1; turning subtitles off sends v1, a1.
bool TrackList::_switch_streams(GstElement *playbin, const std::optional<std::string> &audio,
                                bool change_subtitle, const std::optional<std::string> &subtitle)
{
    std::string video = _selected_id(GST_STREAM_TYPE_VIDEO);
    if (video.empty())
        video = _first_id(GST_STREAM_TYPE_VIDEO);
    // With no known selection the first audio stream is named, so that a subtitle change does not
    // silence playback. Subtitles have no such fallback: an empty id leaves them off.
    std::string audio_id = audio.value_or(_selected_id(GST_STREAM_TYPE_AUDIO));
    if (audio_id.empty())
        audio_id = _first_id(GST_STREAM_TYPE_AUDIO);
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
    // Frees only the list nodes; the characters belong to the strings above, which must live until
    // the event is made.
    g_list_free(ids);
    // Sending takes ownership of the event, whether or not it is accepted. True means the request
    // was taken, not that the switch has happened.
    const bool accepted = gst_element_send_event(playbin, event);
    trace(std::string("player: cambio de pistas ") + (accepted ? "aceptado" : "rechazado"));
    return accepted;
}

} // namespace orvalis
