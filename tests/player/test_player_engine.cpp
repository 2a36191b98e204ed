// The engine against real pipelines: media made by GStreamer, a real HTTP
// server on 127.0.0.1 with injected faults, a real GtkPicture under Xvfb.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gio/gio.h>

#include "player/trace.h"
#include "tests/player/engine_fixture.h"
#include "tests/player/player_media.h"
#include "tests/support/http_server.h"

namespace orvalis::test {
namespace {

// Short timings so that stalls and time-outs happen within a test.
BufferProfile quick(BufferProfile profile)
{
    profile.source_retries = 0;
    profile.source_timeout = 3;
    profile.startup_timeout = 2;
    profile.stall_warning_seconds = 1.0;
    profile.stall_recovery_seconds = 2.0;
    profile.buffer_recovery_seconds = 2.0;
    return profile;
}

PlayerTestSettings quick_settings()
{
    PlayerTestSettings settings;
    settings.live_profile = quick(LIVE_BUFFER_PROFILE);
    settings.vod_profile = quick(VOD_BUFFER_PROFILE);
    return settings;
}

// A live stream without a length: its end is the connection closing.
Response live_body(const std::string &bytes)
{
    Response response;
    response.headers["Content-Type"] = "video/mp2t";
    response.body = bytes;
    response.send_content_length = false;
    return response;
}

// A port nobody listens on.
uint16_t closed_port()
{
    GSocket *socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress *address = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(socket, address, TRUE, nullptr);
    GSocketAddress *bound = g_socket_get_local_address(socket, nullptr);
    const uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return port;
}

class VideoOutputTest : public EngineTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(VideoOutputTest, FirstFrameReachesReadyAndThePicture)
{
    const bool fallback = GetParam();
    PlayerTestSettings settings;
    settings.force_fallback_video = fallback;
    make_player(settings);
    EXPECT_EQ(player->video_backend(), fallback ? "appsink" : "gtk4paintablesink");

    player->play(file_uri(webm_clip()), "movie");
    ASSERT_FALSE(calls.tracks.empty());
    EXPECT_TRUE(calls.tracks.front().audio.empty() && calls.tracks.front().selected_audio.empty());
    ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15))
        << ::testing::PrintToString(calls.order);
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(player->ready());
    EXPECT_NE(gtk_picture_get_paintable(picture), nullptr);
    EXPECT_TRUE(calls.errors.empty());
    if (fallback)
        EXPECT_GT(player->frame_copies(), 0u);
    else
        EXPECT_EQ(player->frame_copies(), 0u);

    player->stop(true);
    EXPECT_EQ(gtk_picture_get_paintable(picture), nullptr);
    EXPECT_EQ(player->position(), std::make_pair(0.0, 0.0));
    spin_for(0.2);
    EXPECT_EQ(calls.ready, 1);
}

INSTANTIATE_TEST_SUITE_P(Outputs, VideoOutputTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "appsink" : "paintable"; });

TEST_F(EngineTest, OnDemandEndCallsEndedOnceAndStopsPlaying)
{
    make_player();
    player->play(file_uri(webm_clip()), "movie");
    ASSERT_TRUE(spin_until([&] { return calls.ended > 0; }, 15))
        << ::testing::PrintToString(calls.order);
    spin_for(0.5);
    EXPECT_EQ(calls.ended, 1);
    EXPECT_FALSE(player->playing());
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_TRUE(calls.recoveries.empty());
}

TEST_F(EngineTest, AccurateSeekLandsNearItsTarget)
{
    make_player();
    EXPECT_FALSE(player->seek(3.0)) << "idle";
    player->play(file_uri(mp4_clip()), "movie");
    ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15));
    EXPECT_FALSE(player->seek(-1.0));
    EXPECT_TRUE(player->seekable());
    EXPECT_NEAR(player->position().second, 10.0, 0.3);

    // Key frames every 5 s: a key-unit seek would land at 5.0.
    ASSERT_TRUE(player->seek(6.5));
    EXPECT_EQ(gtk_picture_get_paintable(picture), nullptr)
        << "the next frame brings the picture back";
    ASSERT_TRUE(spin_until([&] { return gtk_picture_get_paintable(picture) != nullptr; }, 5));
    spin_for(0.2);
    const double landed = player->position().first;
    EXPECT_NEAR(landed, 6.5, 1.0);
    EXPECT_GE(landed, 6.3) << "not the key frame at 5 s";
}

// The end of a live stream is offered for a reconnect; declined, it ends
// the playback with the same issue.
TEST_F(EngineTest, LiveEndIsOfferedForRecovery)
{
    HttpServer server;
    const std::string bytes = read_file(ts_stream());
    // 1.5 s of the stream (whole 188-byte packets) keeps the test short.
    const std::string part = bytes.substr(0, bytes.size() / 4 / 188 * 188);
    server.route("/live/", [&](const Request &) { return live_body(part); });
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "declined");
        calls = {};
        calls.take_recovery = take;
        make_player();
        player->play(server.url("/live/1.ts"), "live");
        ASSERT_TRUE(spin_until([&] { return !calls.recoveries.empty(); }, 20))
            << ::testing::PrintToString(calls.order);
        EXPECT_EQ(calls.recoveries.front().code, "ORV-N107");
        EXPECT_TRUE(calls.recoveries.front().retryable);
        spin_for(0.2);
        EXPECT_EQ(calls.recoveries.size(), 1u);
        EXPECT_EQ(calls.ended, 0);
        if (take) {
            EXPECT_TRUE(calls.errors.empty());
        } else {
            ASSERT_EQ(calls.errors.size(), 1u);
            EXPECT_EQ(calls.errors.front().code, "ORV-N107");
        }
        EXPECT_FALSE(player->playing());
    }
}

// Counts criticals logged by GLib and GStreamer while it lives: a call on a
// destroyed engine shows up as a failed type check on its freed elements.
class CriticalCount
{
  public:
    CriticalCount()
    {
        for (const char *domain : DOMAINS)
            _handlers.push_back(g_log_set_handler(
                domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                [](const char *, GLogLevelFlags, const char *message, gpointer self) {
                    static_cast<CriticalCount *>(self)->messages.emplace_back(message);
                },
                this));
    }
    ~CriticalCount()
    {
        for (size_t i = 0; i < _handlers.size(); ++i)
            g_log_remove_handler(DOMAINS[i], _handlers[i]);
    }
    CriticalCount(const CriticalCount &) = delete;
    CriticalCount &operator=(const CriticalCount &) = delete;

    std::vector<std::string> messages;

  private:
    static constexpr const char *DOMAINS[] = {"GStreamer", "GLib-GObject", "GLib"};
    std::vector<guint> _handlers;
};

// A window rebuilt from inside the recovery offer destroys the engine while
// the engine is still in its bus handler: nothing may touch it afterwards.
TEST_F(EngineTest, RecoveryOfferMayDestroyTheEngine)
{
    HttpServer server;
    const std::string bytes = read_file(ts_stream());
    const std::string part = bytes.substr(0, bytes.size() / 4 / 188 * 188);
    server.route("/live/", [&](const Request &) { return live_body(part); });
    CriticalCount criticals;
    calls.take_recovery = true;
    calls.during_recovery = [this] { player.reset(); };
    make_player();
    player->play(server.url("/live/1.ts"), "live");
    ASSERT_TRUE(spin_until([&] { return !calls.recoveries.empty(); }, 20))
        << ::testing::PrintToString(calls.order);
    spin_for(0.3);
    EXPECT_EQ(player, nullptr);
    EXPECT_EQ(calls.recoveries.size(), 1u);
    EXPECT_TRUE(calls.errors.empty()) << ::testing::PrintToString(calls.order);
    EXPECT_TRUE(criticals.messages.empty()) << ::testing::PrintToString(criticals.messages);
}

// The parser's rank is the registry's, shared by the whole process: an engine
// puts it back when it goes, so the engine of a rebuilt window starts from
// the true original and the parser is not lost for the rest of the run.
TEST_F(EngineTest, ParserRankIsPutBackForTheNextEngine)
{
    GstPluginFeature *parser =
        gst_registry_find_feature(gst_registry_get(), "ac3parse", GST_TYPE_ELEMENT_FACTORY);
    if (!parser)
        GTEST_SKIP() << "ac3parse is not installed";
    const guint original = gst_plugin_feature_get_rank(parser);
    ASSERT_NE(original, static_cast<guint>(GST_RANK_NONE));
    HttpServer server;
    const std::string bytes = read_file(ts_stream());
    server.route("/live/", [&](const Request &) { return live_body(bytes); });
    const std::string film = file_uri(tracks_mkv());
    for (const int engine : {1, 2}) {
        SCOPED_TRACE("engine " + std::to_string(engine));
        make_player();
        player->play(film, "movie");
        EXPECT_EQ(gst_plugin_feature_get_rank(parser), static_cast<guint>(GST_RANK_NONE));
        player->play(server.url("/live/1.ts"), "live");
        EXPECT_EQ(gst_plugin_feature_get_rank(parser), original);
        player->play(film, "movie");
        ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15))
            << ::testing::PrintToString(calls.order);
        player.reset();
        EXPECT_EQ(gst_plugin_feature_get_rank(parser), original);
        calls = {};
    }
    gst_object_unref(parser);
}

struct FailureCase {
    const char *name;
    std::function<std::string(HttpServer &)> address;
    const char *code;
    bool offered;
    const char *detail_start;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class HttpFailureTest : public EngineTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(HttpFailureTest, GivesItsCode)
{
    const FailureCase &c = GetParam();
    HttpServer server;
    server.route("/missing/", [](const Request &) {
        Response r;
        r.status = 404;
        return r;
    });
    server.route("/denied/", [](const Request &) {
        Response r;
        r.status = 403;
        return r;
    });
    server.route("/silent/", [](const Request &) {
        Response response;
        response.body = std::string(1 << 20, 'x');
        response.stall = std::chrono::seconds(8);
        return response;
    });
    make_player(quick_settings());
    player->play(c.address(server), "live");
    ASSERT_TRUE(spin_until([&] { return !calls.errors.empty(); }, 15))
        << ::testing::PrintToString(calls.order);
    const PlaybackIssue &issue = calls.errors.front();
    EXPECT_EQ(issue.code, c.code);
    EXPECT_EQ(issue.detail.rfind(c.detail_start, 0), 0u) << issue.detail;
    EXPECT_EQ(calls.recoveries.size(), c.offered ? 1u : 0u);
    EXPECT_EQ(calls.ready, 0);
    EXPECT_EQ(calls.errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, HttpFailureTest,
    ::testing::Values(
        FailureCase{"not_found", [](HttpServer &s) { return s.url("/missing/1.ts"); }, "ORV-N104",
                    false,
                    "Etapa: descarga HTTP · Componente: souphttpsrc · GStreamer: "
                    "gst-resource-error-quark:3"},
        FailureCase{"forbidden", [](HttpServer &s) { return s.url("/denied/1.ts"); }, "ORV-N104",
                    false,
                    "Etapa: descarga HTTP · Componente: souphttpsrc · GStreamer: "
                    "gst-resource-error-quark:"},
        // The source reports a refused connection only as a failed data flow.
        FailureCase{"unreachable",
                    [](HttpServer &) {
                        return "http://127.0.0.1:" + std::to_string(closed_port()) + "/1.ts";
                    },
                    "ORV-P500", true, "Etapa: reproducción · Componente: souphttpsrc"},
        FailureCase{"no_first_frame", [](HttpServer &s) { return s.url("/silent/1.ts"); },
                    "ORV-N102", true, "Etapa: inicio · Sin primer fotograma durante 2 s"}),
    [](const auto &info) { return std::string(info.param.name); });

// A live stream whose server goes silent a third of the way in.
void serve_stalling_live(HttpServer &server, const std::string &bytes)
{
    server.route("/live/", [&bytes](const Request &) {
        Response response = live_body(bytes);
        response.cut_after = bytes.size() / 3;
        response.stall = std::chrono::seconds(20);
        return response;
    });
}

// The server stops sending in the middle of a live stream: the frozen
// picture is shown as a stall, then offered for a reconnect on the
// profile's (shortened) timings.  Declined, the stall notice is cleared
// before the error arrives.
TEST_F(EngineTest, ServerStallIsReportedThenOfferedForRecovery)
{
    HttpServer server;
    const std::string bytes = read_file(ts_stream());
    serve_stalling_live(server, bytes);
    PlayerTestSettings settings = quick_settings();
    settings.live_profile->source_timeout = 15; // the stall, not the socket, decides
    for (const bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "declined");
        calls = {};
        calls.take_recovery = take;
        make_player(settings);
        player->play(server.url("/live/2.ts"), "live");
        ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15))
            << ::testing::PrintToString(calls.order);
        ASSERT_TRUE(watch_until([&] { return !calls.recoveries.empty(); }, 15))
            << ::testing::PrintToString(calls.order);

        ASSERT_FALSE(calls.issues.empty()) << ::testing::PrintToString(calls.order);
        EXPECT_EQ(calls.issues.front().code, "ORV-N103");
        const PlaybackIssue &offer = calls.recoveries.front();
        EXPECT_TRUE(offer.code == "ORV-N103" || offer.code == "ORV-N106") << offer.code;
        EXPECT_TRUE(offer.retryable);
        // Shown after the warning time, offered after the recovery time.
        EXPECT_GE(calls.recovery_at - calls.issue_at, 0.5);
        spin_for(0.2);
        EXPECT_FALSE(player->playing());
        if (take) {
            EXPECT_TRUE(calls.errors.empty());
            EXPECT_EQ(calls.issues_cleared, 0) << "a taken offer reports nothing more";
        } else {
            ASSERT_EQ(calls.errors.size(), 1u);
            EXPECT_EQ(calls.errors.front().code, offer.code);
            const auto cleared = std::find(calls.order.begin(), calls.order.end(), "issue cleared");
            const auto error =
                std::find(calls.order.begin(), calls.order.end(), "error " + offer.code);
            EXPECT_LT(cleared, error) << ::testing::PrintToString(calls.order);
        }
    }
}

// Stopping a playback whose picture is frozen takes the stall notice and any
// buffering state down with it.
TEST_F(EngineTest, StopClearsAStallOnScreen)
{
    HttpServer server;
    const std::string bytes = read_file(ts_stream());
    serve_stalling_live(server, bytes);
    PlayerTestSettings settings = quick_settings();
    settings.live_profile->source_timeout = 15;
    settings.live_profile->stall_recovery_seconds = 30;
    settings.live_profile->buffer_recovery_seconds = 30;
    make_player(settings);
    player->play(server.url("/live/3.ts"), "live");
    ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15));
    ASSERT_TRUE(watch_until([&] { return !calls.issues.empty(); }, 10))
        << ::testing::PrintToString(calls.order);
    const bool was_buffering = player->buffering();
    player->stop();
    EXPECT_EQ(calls.issues_cleared, 1);
    EXPECT_TRUE(calls.recoveries.empty());
    EXPECT_TRUE(calls.errors.empty());
    if (was_buffering) {
        EXPECT_EQ(calls.buffering.back(), std::make_pair(false, 100));
    }
    EXPECT_FALSE(player->buffering());
}

TEST_F(EngineTest, LiveHlsStreamReachesReady)
{
    HttpServer server;
    const std::string folder = hls_folder();
    server.route("/hls/", [folder](const Request &request) {
        const std::string name = std::filesystem::path(request.path).filename().string();
        std::string body = read_file(folder + "/" + name);
        Response response;
        if (body.empty()) {
            response.status = 404;
            return response;
        }
        if (name.ends_with(".m3u8")) {
            // A live playlist has no end marker.
            if (auto at = body.find("#EXT-X-ENDLIST"); at != std::string::npos)
                body.erase(at);
            response.headers["Content-Type"] = "application/vnd.apple.mpegurl";
        }
        response.body = std::move(body);
        return response;
    });
    make_player();
    player->play(server.url("/hls/playlist.m3u8"), "live");
    ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15))
        << ::testing::PrintToString(calls.order);
    EXPECT_TRUE(calls.errors.empty());
}

TEST_F(EngineTest, TwoLanguageFileListsReadableTracksAndSwitches)
{
    GstPluginFeature *parser =
        gst_registry_find_feature(gst_registry_get(), "ac3parse", GST_TYPE_ELEMENT_FACTORY);
    ASSERT_NE(parser, nullptr);
    const guint rank_before = gst_plugin_feature_get_rank(parser);
    make_player();
    player->play(file_uri(tracks_mkv()), "movie");
    // Tags may reach a stream after its collection: the labels follow them.
    ASSERT_TRUE(spin_until(
        [&] {
            return !calls.tracks.empty() && calls.tracks.back().audio.size() == 2 &&
                   !calls.tracks.back().selected_audio.empty() &&
                   calls.tracks.back().audio[1].label.starts_with("Inglés");
        },
        15))
        << ::testing::PrintToString(calls.order);
    const Calls::Tracks tracks = calls.tracks.back();
    ASSERT_EQ(tracks.audio.size(), 2u);
    EXPECT_EQ(tracks.audio[0].label, "Español · AC-3 · 5.1");
    EXPECT_EQ(tracks.audio[1].label, "Inglés · English Commentary · AAC · Estéreo");
    ASSERT_EQ(tracks.subtitles.size(), 1u);
    EXPECT_EQ(tracks.subtitles[0].label, "Francés forzado") << "the language is inside the title";
    EXPECT_EQ(tracks.selected_audio, tracks.audio[0].stream_id);

    // The container frames its own audio: the AC-3 parser is left out.
    EXPECT_EQ(gst_plugin_feature_get_rank(parser), static_cast<guint>(GST_RANK_NONE));

    EXPECT_FALSE(player->select_audio("no-such-stream"));
    EXPECT_FALSE(player->select_subtitle(std::string("no-such-stream")));
    ASSERT_TRUE(player->select_audio(tracks.audio[1].stream_id));
    EXPECT_TRUE(spin_until(
        [&] { return calls.tracks.back().selected_audio == tracks.audio[1].stream_id; }, 5));
    ASSERT_TRUE(player->select_subtitle(std::nullopt));
    EXPECT_TRUE(spin_until([&] { return calls.tracks.back().selected_subtitle.empty(); }, 5));
    EXPECT_EQ(calls.tracks.back().selected_audio, tracks.audio[1].stream_id)
        << "a subtitle change keeps the audio";
    ASSERT_TRUE(player->select_subtitle(tracks.subtitles[0].stream_id));
    EXPECT_TRUE(spin_until(
        [&] { return calls.tracks.back().selected_subtitle == tracks.subtitles[0].stream_id; }, 5));
    EXPECT_TRUE(calls.errors.empty()) << ::testing::PrintToString(calls.order);

    // A live start puts the parser's rank back.
    player->play(file_uri(ts_stream()), "live");
    EXPECT_EQ(gst_plugin_feature_get_rank(parser), rank_before);
    gst_object_unref(parser);
}

// Every element of the pipeline, subtitle and picture elements included.
std::vector<GstElement *> elements_of(GstElement *bin)
{
    std::vector<GstElement *> found;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        found.push_back(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

std::string factory_of(GstElement *element)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory ? GST_OBJECT_NAME(factory) : "";
}

// Settings made before a playback reach the elements it creates, bounded;
// changes during playback reach them at once.
TEST_F(EngineTest, PictureAndSubtitleSettingsReachTheElements)
{
    make_player();
    player->set_video_adjustments(-0.5, 1.1, 3.0);
    player->set_subtitle_style(70, 0xFFFFCC00);
    player->play(file_uri(tracks_mkv()), "movie");
    ASSERT_TRUE(spin_until([&] { return calls.ready > 0; }, 15))
        << ::testing::PrintToString(calls.order);

    auto find = [&](const char *name) -> GstElement * {
        for (GstElement *element : elements_of(player->pipeline_for_tests()))
            if (factory_of(element) == name)
                return element;
        return nullptr;
    };
    GstElement *overlay = find("subtitleoverlay");
    ASSERT_NE(overlay, nullptr) << "the file has a subtitle track";
    auto overlay_font = [&] {
        gchar *text = nullptr;
        g_object_get(overlay, "font-desc", &text, nullptr);
        std::string value = text ? text : "";
        g_free(text);
        return value;
    };
    // The overlay is styled from a streaming thread as it is set up.
    EXPECT_TRUE(spin_until([&] { return overlay_font() == "Sans 60"; }, 3)) << overlay_font();

    GstElement *balance = find("videobalance");
    ASSERT_NE(balance, nullptr);
    double brightness = 0, contrast = 0, saturation = 0;
    g_object_get(balance, "brightness", &brightness, "contrast", &contrast, "saturation",
                 &saturation, nullptr);
    EXPECT_DOUBLE_EQ(brightness, -0.2);
    EXPECT_DOUBLE_EQ(contrast, 1.1);
    EXPECT_DOUBLE_EQ(saturation, 1.2);

    player->set_video_adjustments(0.1, 0.9, 1.0);
    g_object_get(balance, "brightness", &brightness, "contrast", &contrast, nullptr);
    EXPECT_DOUBLE_EQ(brightness, 0.1);
    EXPECT_DOUBLE_EQ(contrast, 0.9);
    player->set_subtitle_style(20, 0xFFFFFFFF);
    EXPECT_EQ(overlay_font(), "Sans 20");
}

TEST_F(EngineTest, VolumeAboveTheOutputLimitGoesToTheBoost)
{
    PlayerTestSettings settings;
    settings.output_volume_limit = 1.0;
    make_player(settings);
    GstElement *playbin = player->pipeline_for_tests();
    GstElement *boost = nullptr;
    g_object_get(playbin, "audio-filter", &boost, nullptr);
    ASSERT_NE(boost, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(boost), "orvalis-volume-boost");
    struct Row {
        double level, output, boost;
    };
    for (const Row row : {Row{1.5, 1.0, 1.5}, Row{0.0, 0.0, 1.0}, Row{3.0, 1.0, 2.0},
                          Row{0.5, 0.5, 1.0}, Row{-1.0, 0.0, 1.0}}) {
        player->set_volume(row.level);
        double output = -1;
        double gain = -1;
        g_object_get(playbin, "volume", &output, nullptr);
        g_object_get(boost, "volume", &gain, nullptr);
        EXPECT_DOUBLE_EQ(output, row.output) << row.level;
        EXPECT_DOUBLE_EQ(gain, row.boost) << row.level;
    }
    gst_object_unref(boost);
}

// Provider addresses carry credentials: neither a trace line nor an issue
// may ever repeat them.
TEST_F(EngineTest, NoPasswordReachesTraceOrIssue)
{
    std::vector<std::string> lines;
    set_trace_observer([&](const std::string &line) { lines.push_back(line); });
    HttpServer server;
    make_player(quick_settings());
    const std::string base = "http://viewer:Pw0rdSecret@127.0.0.1:" + std::to_string(server.port());
    for (const std::string &address :
         {base + "/live/viewer/Pw0rdSecret/77.mkv?password=Pw0rdSecret",
          base + "/movie/viewer/Pw0rdSecret/78.ts"}) {
        calls = {};
        player->play(address, "movie");
        ASSERT_TRUE(spin_until([&] { return !calls.errors.empty(); }, 15));
        player->seek(1.0);
    }
    set_trace_observer({});
    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines)
        EXPECT_EQ(line.find("Pw0rdSecret"), std::string::npos) << line;
    for (const auto &issue : calls.errors)
        EXPECT_EQ((issue.message + issue.detail).find("Pw0rdSecret"), std::string::npos)
            << issue.detail;
}

} // namespace
} // namespace orvalis::test
