// Diagnosis, labels and address rules of the engine that need no pipeline.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "base/language.h"
#include "player/frame_rate_limit.h"
#include "player/gstreamer_player.h"
#include "player/playback_issue.h"
#include "player/trace.h"
#include "player/track_label.h"

namespace orvalis {
namespace {

// Texts are checked in Spanish unless a test says otherwise.
class SpanishEnvironment : public ::testing::Environment
{
    void SetUp() override { set_language("es"); }
};
const auto *const spanish = ::testing::AddGlobalTestEnvironment(new SpanishEnvironment);

struct ErrorCase {
    const char *component;
    const char *domain;
    int code;
    const char *message;
    const char *issue;
};

TEST(PlaybackIssueTest, GStreamerErrorsMapToTheirCodes)
{
    const char *resource = "gst-resource-error-quark";
    const char *stream = "gst-stream-error-quark";
    const char *core = "gst-core-error-quark";
    const ErrorCase cases[] = {
        {"souphttpsrc", resource, GST_RESOURCE_ERROR_NOT_FOUND, "Not Found (404)", "ORV-N104"},
        {"souphttpsrc", resource, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "Forbidden", "ORV-N104"},
        {"souphttpsrc", resource, GST_RESOURCE_ERROR_READ, "could not read", "ORV-N102"},
        {"souphttpsrc", resource, GST_RESOURCE_ERROR_OPEN_READ, "empty", "ORV-N102"},
        {"tsdemux", stream, GST_STREAM_ERROR_DEMUX, "internal data stream error", "ORV-M201"},
        {"typefind", stream, GST_STREAM_ERROR_TYPE_NOT_FOUND, "", "ORV-M201"},
        {"avdec_h264", stream, GST_STREAM_ERROR_DECODE, "", "ORV-C301"},
        {"decodebin3", core, GST_CORE_ERROR_MISSING_PLUGIN, "", "ORV-C301"},
        // Past the code sets, the text decides (case-folded).
        {"pipeline", "", -1, "Stream doesn't contain ENOUGH DATA", "ORV-M201"},
        {"x", core, GST_CORE_ERROR_FAILED, "File Not Found", "ORV-N104"},
        {"x", core, GST_CORE_ERROR_FAILED, "got HTTP 404", "ORV-N104"},
        {"x", core, GST_CORE_ERROR_FAILED, "Socket I/O timed out", "ORV-N102"},
        {"x", core, GST_CORE_ERROR_FAILED, "Connection refused", "ORV-N102"},
        {"x", core, GST_CORE_ERROR_FAILED, "no suitable Codec", "ORV-C301"},
        {"x", core, GST_CORE_ERROR_FAILED, "something else", "ORV-P500"},
        {"x", stream, GST_STREAM_ERROR_FAILED, "internal data flow error", "ORV-P500"},
    };
    for (const auto &c : cases) {
        const PlaybackIssue issue =
            PlaybackIssue::from_error(c.component, c.domain, c.code, c.message);
        EXPECT_EQ(issue.code, c.issue) << c.message;
    }
}

TEST(PlaybackIssueTest, DetailsNameTheComponentAndNeverTheMessage)
{
    const PlaybackIssue missing = PlaybackIssue::from_error(
        "souphttpsrc", "gst-resource-error-quark", GST_RESOURCE_ERROR_NOT_FOUND,
        "Not Found (404), URL: http://u:secret@host/live/u/secret/1.ts");
    EXPECT_EQ(
        missing.detail,
        "Etapa: descarga HTTP · Componente: souphttpsrc · GStreamer: gst-resource-error-quark:3");
    EXPECT_FALSE(missing.retryable);
    EXPECT_EQ(missing.message, "Este contenido ya no está disponible en el proveedor.");

    const PlaybackIssue unknown = PlaybackIssue::from_error("pipeline", "", -1, "weird");
    EXPECT_EQ(unknown.detail,
              "Etapa: reproducción · Componente: pipeline · GStreamer: gstreamer:-1");
    EXPECT_TRUE(unknown.retryable);

    EXPECT_TRUE(live_recoverable(PlaybackIssue::incomplete("x")));
    EXPECT_FALSE(PlaybackIssue::incomplete("x").retryable);
    EXPECT_FALSE(live_recoverable(PlaybackIssue::no_decoder("x")));
}

TEST(PlaybackIssueTest, MeasurementLinesUsePointDecimals)
{
    const PlaybackIssue stalled = PlaybackIssue::stalled(5.2, 120.0, 40, "");
    EXPECT_EQ(stalled.code, "ORV-N103");
    EXPECT_EQ(stalled.detail.rfind(
                  "Sin avance durante 5 s en la posición 120.0 s · Último búfer: 40% · Audio: "
                  "No informada · ",
                  0),
              0u)
        << stalled.detail;
    EXPECT_NE(
        PlaybackIssue::stalled(5, 1, 100, "Español · AAC").detail.find("Audio: Español · AAC"),
        std::string::npos);
    EXPECT_EQ(PlaybackIssue::startup_timeout(20, 100).detail,
              "Etapa: inicio · Sin primer fotograma durante 20 s · Último búfer: 100%.");
    EXPECT_EQ(PlaybackIssue::starved(15.4, 7).detail.rfind(
                  "Sin datos suficientes durante 15 s · Último búfer: 7%", 0),
              0u);
    const PlaybackIssue retryable[] = {
        PlaybackIssue::network("t"),         PlaybackIssue::startup_timeout(1, 1),
        PlaybackIssue::stalled(1, 1, 1, ""), PlaybackIssue::starved(1, 1),
        PlaybackIssue::live_ended(),         PlaybackIssue::pipeline("t")};
    for (const auto &issue : retryable)
        EXPECT_TRUE(issue.retryable) << issue.code;
    const PlaybackIssue terminal[] = {PlaybackIssue::missing("t"),
                                      PlaybackIssue::reconnect_failed(),
                                      PlaybackIssue::incomplete("t"),
                                      PlaybackIssue::no_decoder("t"), PlaybackIssue::not_started()};
    for (const auto &issue : terminal)
        EXPECT_FALSE(issue.retryable) << issue.code;
}

TEST(TrackLabelTest, LabelsFromTagsAndCaps)
{
    struct Case {
        TrackDescription track;
        TrackKind kind;
        int index;
        const char *label;
    };
    const Case cases[] = {
        {{.language_code = "spa", .codec_tag = "AC-3 (ATSC A/52)", .channels = 6},
         TrackKind::audio,
         0,
         "Español · AC-3 · 5.1"},
        {{.language_code = "eng",
          .title = "English Commentary",
          .codec_tag = "MPEG-4 AAC",
          .channels = 2},
         TrackKind::audio,
         1,
         "Inglés · English Commentary · AAC · Estéreo"},
        {{.language_code = " pt_BR "}, TrackKind::subtitle, 0, "Portugués"},
        {{.language_code = "und"}, TrackKind::subtitle, 1, "Subtítulo 2"},
        {{.language_code = "xx"}, TrackKind::subtitle, 0, "XX"},
        {{.language_name = "French"}, TrackKind::subtitle, 0, "Francés"},
        {{.language_name = "Klingon"}, TrackKind::subtitle, 0, "Klingon"},
        {{.language_code = "spa", .title = "Español latino"},
         TrackKind::subtitle,
         0,
         "Español latino"},
        {{.title = "Director"}, TrackKind::audio, 0, "Director"},
        {{.caps_codec = "MP3", .channels = 1}, TrackKind::audio, 2, "Audio 3 · MP3 · Mono"},
        {{.codec_tag = "E-AC-3", .channels = 3},
         TrackKind::audio,
         0,
         "Audio 1 · E-AC-3 · 3 canales"},
        {{.codec_tag = "Some Codec"}, TrackKind::audio, 0, "Audio 1 · Some Codec"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(track_label(c.track, c.kind, c.index), c.label);

    set_language("en");
    EXPECT_EQ(track_label(cases[0].track, TrackKind::audio, 0), "Spanish · AC-3 · 5.1");
    // The translated name occurs inside the title: the title replaces it.
    EXPECT_EQ(track_label(cases[1].track, TrackKind::audio, 1),
              "English Commentary · AAC · Stereo");
    EXPECT_EQ(PlaybackIssue::live_ended().detail,
              "Stage: network · Unexpected end of stream on a live channel.");
    set_language("es");

    EXPECT_EQ(codec_label_from_caps("audio/mpeg", 1, 3), "MP3");
    EXPECT_EQ(codec_label_from_caps("audio/mpeg", 4, 0), "AAC");
    EXPECT_EQ(codec_label_from_caps("audio/mpeg", 1, 2), "MPEG Audio");
    EXPECT_EQ(codec_label_from_caps("audio/x-ac3", 0, 0), "AC-3");
    EXPECT_EQ(codec_label_from_caps("audio/x-unknown", 0, 0), "");
    EXPECT_EQ(codec_label_from_tag("dolby_truehd"), "TrueHD");
}

TEST(TrackLabelTest, RepeatedLabelsAreNumbered)
{
    const auto tracks = deduplicate_labels({{"a", "Inglés · AAC · Estéreo"},
                                            {"b", "Español · AC-3 · 5.1"},
                                            {"c", "Inglés · AAC · Estéreo"}});
    EXPECT_EQ(tracks[0].label, "Inglés · AAC · Estéreo · 1");
    EXPECT_EQ(tracks[1].label, "Español · AC-3 · 5.1");
    EXPECT_EQ(tracks[2].label, "Inglés · AAC · Estéreo · 2");
}

TEST(EngineRulesTest, SelfFramingLooksOnlyAtThePathSuffix)
{
    EXPECT_TRUE(frames_own_audio("http://host/movie/u/p/12.MKV?token=a.b#x.ts"));
    EXPECT_TRUE(frames_own_audio("file:///home/me/Film.mp4"));
    EXPECT_FALSE(frames_own_audio("http://cdn.example.com/live/channel"));
    EXPECT_FALSE(frames_own_audio("http://host/movie/12.ts"));
    EXPECT_FALSE(frames_own_audio("http://host/x.mp4.part"));
}

TEST(EngineRulesTest, ProfilesFollowTheMediaKind)
{
    EXPECT_EQ(GStreamerPlayer::buffer_profile("live").duration_ns, 6 * NS_PER_SECOND);
    EXPECT_EQ(GStreamerPlayer::buffer_profile("movie").size_bytes, 33554432);
    EXPECT_EQ(GStreamerPlayer::buffer_profile("episode").stall_recovery_seconds, 15.0);
    EXPECT_EQ(GStreamerPlayer::buffer_profile("Live").buffer_recovery_seconds, 30.0)
        << "only exactly \"live\"";
}

TEST(EngineRulesTest, VolumeShares)
{
    struct Row {
        double level, limit, output, boost;
    };
    for (const Row row : {Row{1.5, 1.0, 1.0, 1.5}, Row{0, 1.0, 0, 1.0}, Row{3, 1.0, 1.0, 2.0},
                          Row{1.5, 10.0, 1.5, 1.0}}) {
        const VolumeShares shares = volume_shares(row.level, row.limit);
        EXPECT_DOUBLE_EQ(shares.output, row.output);
        EXPECT_DOUBLE_EQ(shares.boost, row.boost);
    }
}

// The fallback output copies at most 30 frames per second, without halving
// a 30 fps stream whose frames come a little early or late.
TEST(FrameRateLimitTest, CapsCopiesAtThirtyPerSecond)
{
    FrameRateLimit two_close(1000000 / 30, 5000);
    EXPECT_TRUE(two_close.admit(1000000));
    EXPECT_FALSE(two_close.admit(1010000)) << "10 ms after the last copy";

    struct Case {
        const char *name;
        int64_t period_us;
        int64_t jitter_us;
        int min_admitted;
        int max_admitted;
    };
    // Three seconds of frames each.
    for (const Case c :
         {Case{"30 fps with jitter", 33333, 3000, 88, 91}, Case{"60 fps", 16667, 0, 88, 91},
          Case{"240 fps", 4167, 0, 88, 91}, Case{"24 fps", 41667, 2000, 71, 73}}) {
        FrameRateLimit limit(1000000 / 30, 5000);
        int admitted = 0;
        const int frames = static_cast<int>(3000000 / c.period_us);
        for (int i = 0; i < frames; ++i) {
            const int64_t jitter = (i % 2 ? 1 : -1) * c.jitter_us;
            admitted += limit.admit(1000000 + i * c.period_us + jitter);
        }
        EXPECT_GE(admitted, c.min_admitted) << c.name;
        EXPECT_LE(admitted, c.max_admitted) << c.name;
    }

    FrameRateLimit after_reset(1000000 / 30, 5000);
    EXPECT_TRUE(after_reset.admit(1000000));
    after_reset.reset();
    EXPECT_TRUE(after_reset.admit(1001000))
        << "a new playback or seek copies its first frame at once";
}

// GST_DEBUG=orvalis-player:6 shows the engine's own trace.
TEST(EngineTraceTest, ReachesItsGStreamerCategory)
{
    gst_init(nullptr, nullptr);
    std::vector<std::string> lines;
    const GstLogFunction collect = [](GstDebugCategory *category, GstDebugLevel, const gchar *,
                                      const gchar *, gint, GObject *, GstDebugMessage *message,
                                      gpointer data) {
        if (std::string_view(gst_debug_category_get_name(category)) == "orvalis-player")
            static_cast<std::vector<std::string> *>(data)->emplace_back(
                gst_debug_message_get(message));
    };
    gst_debug_add_log_function(collect, &lines, nullptr);
    gst_debug_set_threshold_for_name("orvalis-player", GST_LEVEL_LOG);
    trace("player: primer fotograma");
    gst_debug_set_threshold_for_name("orvalis-player", GST_LEVEL_NONE);
    trace("player: fin del contenido");
    gst_debug_remove_log_function(collect);
    EXPECT_EQ(lines, std::vector<std::string>{"player: primer fotograma"});
}

} // namespace
} // namespace orvalis
