#include "tests/player/player_media.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gst/gst.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvalis::test {

namespace {

fs::path media_dir()
{
    fs::path dir = ORVALIS_PLAYER_MEDIA_DIR;
    fs::create_directories(dir);
    return dir;
}

// Runs a pipeline to its end.  `prepare` may touch its elements first.
void run_pipeline(const std::string &description,
                  const std::function<void(GstElement *)> &prepare = {})
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        std::string message = error ? error->message : "no pipeline";
        if (error)
            g_error_free(error);
        throw std::runtime_error("media pipeline: " + message);
    }
    if (prepare)
        prepare(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string failure;
    if (!message)
        failure = "time-out";
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(message, &err, nullptr);
        failure = err ? err->message : "error";
        if (err)
            g_error_free(err);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!failure.empty())
        throw std::runtime_error("media pipeline: " + failure);
}

// Makes `name` once: written under a private name, then moved into place, so
// concurrent test processes never see half a file.
std::string made(const std::string &name, const std::function<void(const std::string &)> &make)
{
    const fs::path target = media_dir() / name;
    if (fs::exists(target))
        return target.string();
    const fs::path partial = media_dir() / (name + ".part" + std::to_string(getpid()));
    try {
        make(partial.string());
    } catch (...) {
        fs::remove(partial);
        throw;
    }
    fs::rename(partial, target);
    return target.string();
}

void set_tags(GstElement *pipeline, const char *name, const char *tags)
{
    GstElement *inject = gst_bin_get_by_name(GST_BIN(pipeline), name);
    g_object_set(inject, "tags", tags, nullptr);
    gst_object_unref(inject);
}

std::string video(int frames, int width, int height, int key_interval)
{
    return "videotestsrc num-buffers=" + std::to_string(frames) +
           " ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=30/1 ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" +
           std::to_string(key_interval) + " ! h264parse ! queue ! ";
}

std::string audio(double seconds, int channels, const char *encoder)
{
    const int buffers = static_cast<int>(seconds * 48000 / 1024);
    return "audiotestsrc samplesperbuffer=1024 num-buffers=" + std::to_string(buffers) +
           " ! audio/x-raw,rate=48000,channels=" + std::to_string(channels) + " ! audioconvert ! " +
           encoder + " ! ";
}

} // namespace

std::string webm_clip()
{
    return made("clip-v1.webm", [](const std::string &path) {
        run_pipeline(
            "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
            "vp8enc deadline=1 cpu-used=16 ! queue ! webmmux name=mux ! filesink location=" +
            path + " " + audio(2.0, 2, "vorbisenc") + "queue ! mux.");
    });
}

std::string mp4_clip()
{
    return made("clip-v1.mp4", [](const std::string &path) {
        run_pipeline(video(300, 320, 240, 150) + "mp4mux name=mux ! filesink location=" + path +
                     " " + audio(10.0, 2, "avenc_aac") + "aacparse ! queue ! mux.");
    });
}

std::string tracks_mkv()
{
    return made("tracks-v3.mkv", [](const std::string &path) {
        run_pipeline(video(120, 320, 240, 30) + "matroskamux name=mux ! filesink location=" + path +
                         " " + audio(4.0, 6, "avenc_ac3") +
                         "ac3parse ! taginject name=spa ! queue ! mux.audio_%u " +
                         audio(4.0, 2, "avenc_aac") +
                         "aacparse ! taginject name=eng ! queue ! mux.audio_%u " +
                         "appsrc name=subs format=time caps=text/x-raw,format=utf8 ! taginject "
                         "name=fra ! queue ! mux.subtitle_%u",
                     [](GstElement *pipeline) {
                         set_tags(pipeline, "spa", "language-code=spa,title=\"Español\"");
                         set_tags(pipeline, "eng",
                                  "language-code=eng,title=\"English Commentary\"");
                         set_tags(pipeline, "fra", "language-code=fra,title=\"Francés forzado\"");
                         GstElement *subs = gst_bin_get_by_name(GST_BIN(pipeline), "subs");
                         for (int i = 0; i < 3; ++i) {
                             const std::string text = "Línea " + std::to_string(i + 1);
                             GstBuffer *buffer = gst_buffer_new_memdup(text.data(), text.size());
                             GST_BUFFER_PTS(buffer) = i * GST_SECOND;
                             GST_BUFFER_DURATION(buffer) = GST_SECOND / 2;
                             GstFlowReturn ret;
                             g_signal_emit_by_name(subs, "push-buffer", buffer, &ret);
                             gst_buffer_unref(buffer);
                         }
                         GstFlowReturn ret;
                         g_signal_emit_by_name(subs, "end-of-stream", &ret);
                         gst_object_unref(subs);
                     });
    });
}

std::string ts_stream()
{
    return made("stream-v1.ts", [](const std::string &path) {
        run_pipeline(video(180, 320, 240, 30) + "mpegtsmux name=mux ! filesink location=" + path +
                     " " + audio(6.0, 2, "avenc_aac") + "aacparse ! queue ! mux.");
    });
}

std::string hls_folder()
{
    const fs::path dir = media_dir() / "hls-v1";
    if (fs::exists(dir / "playlist.m3u8"))
        return dir.string();
    const fs::path partial = media_dir() / ("hls-v1.part" + std::to_string(getpid()));
    fs::create_directories(partial);
    run_pipeline(video(240, 320, 240, 30) +
                     "hlssink2 name=sink target-duration=1 max-files=0 playlist-length=0 " +
                     "location=" + (partial / "segment%05d.ts").string() +
                     " playlist-location=" + (partial / "playlist.m3u8").string() + " " +
                     audio(8.0, 2, "avenc_aac") + "aacparse ! queue ! sink.audio",
                 {});
    std::error_code ec;
    fs::rename(partial, dir, ec);
    if (ec)
        fs::remove_all(partial);
    return dir.string();
}

std::string movie_clip(int seconds)
{
    return made("movie-" + std::to_string(seconds) + "s-v1.mp4",
                [seconds](const std::string &path) {
                    run_pipeline(video(seconds * 30, 320, 240, 30) +
                                 "mp4mux name=mux ! filesink location=" + path + " " +
                                 audio(seconds, 2, "avenc_aac") + "aacparse ! queue ! mux.");
                });
}

std::string full_hd_clip(int seconds)
{
    return made("full-hd-" + std::to_string(seconds) + "s-v1.mp4",
                [seconds](const std::string &path) {
                    run_pipeline(video(seconds * 30, 1920, 1080, 60) +
                                 "mp4mux name=mux ! filesink location=" + path + " " +
                                 audio(seconds, 2, "avenc_aac") + "aacparse ! queue ! mux.");
                });
}

} // namespace orvalis::test
