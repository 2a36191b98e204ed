// Engine measurements.  Each benchmark runs one iteration and reports its
// figures as counters:
//   BM_ReadyLocalFile, BM_ReadyLocalHls — play() to on_ready, median of 10 (ms)
//   BM_Playback1080p/0 (gtk4paintablesink), /1 (appsink) — CPU share of one
//     core, frames dropped per minute, frames copied per second.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "player/gstreamer_player.h"
#include "tests/player/player_media.h"
#include "tests/support/http_server.h"

using namespace orvalis;

namespace {

// Seconds on the monotonic clock, so a change of the system time cannot bend a deadline or a
// measured span.
double now()
{
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// Runs the default main context on this thread until done() holds or the time is up, so callbacks
// delivered through the main loop run inside it. With a condition that never holds it is a plain
// wait that keeps the window alive.
bool spin_until(const std::function<bool()> &done, double seconds)
{
    const double deadline = now() + seconds;
    // The blocking iteration below sleeps until some source is ready. This 5 ms timer wakes it, so
    // the deadline is noticed even when nothing else happens.
    guint wake = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

// The path must be absolute, as GLib makes no URI from a relative one.
std::string uri(const std::string &path)
{
    char *text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = text;
    g_free(text);
    return result;
}

// User plus system time of the whole process, its threads included, so a share computed from it
// can pass 100 %.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A window with a picture and the player that draws into it. The player's callbacks hold `this`
// and count into `ready` and `errors`, so a Stage must stay where it was built.
struct Stage {
    GtkWidget *window = nullptr;
    GtkPicture *picture = nullptr;
    int ready = 0;
    int errors = 0;
    std::unique_ptr<GStreamerPlayer> player;

    explicit Stage(bool fallback = false)
    {
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 960, 540);
        picture = GTK_PICTURE(gtk_picture_new());
        gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(picture));
        gtk_window_present(GTK_WINDOW(window));
        PlayerTestSettings settings;
        settings.force_fallback_video = fallback;
        player = std::make_unique<GStreamerPlayer>(
            picture, [this] { ++ready; }, [this](const PlaybackIssue &) { ++errors; }, [] {},
            [](auto &, auto &, auto &, auto &) {}, [](bool, int) {},
            [](const std::optional<PlaybackIssue> &) {},
            [](const PlaybackIssue &) { return false; }, settings);
    }
    ~Stage()
    {
        // The player goes before the window, because it was built on the picture that the window
        // holds.
        player->stop(true);
        player.reset();
        gtk_window_destroy(GTK_WINDOW(window));
    }

    // play() to on_ready, in milliseconds; negative on failure.
    double time_to_ready(const std::string &address, const char *kind)
    {
        // Counts left by the previous play would end the wait below at once.
        ready = errors = 0;
        const double start = now();
        player->play(address, kind);
        // An error ends the wait early instead of using up the 20 seconds; only a ready count
        // makes the sample valid.
        const bool ok = spin_until([&] { return ready > 0 || errors > 0; }, 20) && ready > 0;
        const double elapsed = (now() - start) * 1000;
        player->stop(true);
        // Gives the main loop 50 ms for whatever the stop left queued, after the elapsed time was
        // taken and before the next sample.
        spin_until([] { return false; }, 0.05);
        return ok ? elapsed : -1;
    }
};

// (dropped, rendered) frames counted by the video sink so far.
std::pair<guint64, guint64> sink_stats(GStreamerPlayer *player)
{
    // g_object_get hands over a reference to the sink and a copy of its statistics, so both are
    // released below. The figures are running totals: callers subtract two readings.
    GstElement *sink = nullptr;
    g_object_get(player->pipeline_for_tests(), "video-sink", &sink, nullptr);
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 dropped = 0;
    guint64 rendered = 0;
    gst_structure_get_uint64(stats, "dropped", &dropped);
    gst_structure_get_uint64(stats, "rendered", &rendered);
    gst_structure_free(stats);
    gst_object_unref(sink);
    return {dropped, rendered};
}

// Needs at least one value. For the ten samples taken here it is the mean of the sorted values at
// indices 4 and 5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One Stage serves all ten plays, so window creation stays out of the samples. A single failed
// play drops the whole benchmark.
void report_ready(benchmark::State &state, const std::function<std::string()> &address,
                  const char *kind)
{
    for (auto _ : state) {
        Stage stage;
        std::vector<double> samples;
        for (int i = 0; i < 10; ++i) {
            const double ms = stage.time_to_ready(address(), kind);
            if (ms < 0) {
                state.SkipWithError("no first frame");
                return;
            }
            samples.push_back(ms);
        }
        const double m = median(samples);
        // Manual time is in seconds: a median of 250 ms is reported as 0.25, whatever the ten
        // plays took together.
        state.SetIterationTime(m / 1000);
        state.counters["median_ms"] = m;
        state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
    }
}

void BM_ReadyLocalFile(benchmark::State &state)
{
    const std::string file = uri(test::mp4_clip());
    report_ready(
        state, [&] { return file; }, "movie");
}

void BM_ReadyLocalHls(benchmark::State &state)
{
    test::HttpServer server;
    const std::string folder = test::hls_folder();
    server.route("/hls/", [folder](const test::Request &request) {
        const std::string name = std::filesystem::path(request.path).filename().string();
        test::Response response;
        response.body = test::read_file(folder + "/" + name);
        // Without its end tag a playlist counts as still growing, so the player treats the stream
        // as live.
        if (auto at = response.body.find("#EXT-X-ENDLIST"); at != std::string::npos)
            response.body.erase(at);
        if (response.body.empty())
            response.status = 404;
        return response;
    });
    const std::string address = server.url("/hls/playlist.m3u8");
    report_ready(
        state, [&] { return address; }, "live");
}

void BM_Playback1080p(benchmark::State &state)
{
    const bool fallback = state.range(0) == 1;
    const std::string file = uri(test::full_hd_clip(15));
    constexpr double SECONDS = 12.0;
    for (auto _ : state) {
        Stage stage(fallback);
        stage.player->play(file, "movie");
        if (!spin_until([&] { return stage.ready > 0; }, 20)) {
            state.SkipWithError("no first frame");
            return;
        }
        // Starting values are read after the first frame, which keeps start-up out of the playback
        // figures.
        const auto [dropped_start, rendered_start] = sink_stats(stage.player.get());
        const double cpu_start = cpu_seconds();
        const double start = now();
        const uint64_t copies_start = stage.player->frame_copies();
        spin_until([] { return false; }, SECONDS);
        const double wall = now() - start;
        const double cpu = cpu_seconds() - cpu_start;
        const auto [dropped, rendered] = sink_stats(stage.player.get());
        state.SetIterationTime(wall);
        // 3 CPU seconds over 12 seconds of wall time give 25 %; likewise 2 dropped frames in 12
        // seconds give 10 per minute.
        state.counters["cpu_percent"] = cpu / wall * 100;
        state.counters["dropped_per_min"] =
            static_cast<double>(dropped - dropped_start) / wall * 60;
        state.counters["rendered_fps"] = static_cast<double>(rendered - rendered_start) / wall;
        state.counters["copies_per_s"] =
            static_cast<double>(stage.player->frame_copies() - copies_start) / wall;
    }
}

BENCHMARK(BM_ReadyLocalFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadyLocalHls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playback1080p)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Stays 0 when a display was already there, so main has nothing to end.
pid_t xvfb = 0;

// make bench runs without a display: bring a private X server.
void ensure_display()
{
    if (g_getenv("DISPLAY") || g_getenv("WAYLAND_DISPLAY"))
        return;
    // Process 4321 takes display :91; the range is 70 to 169, so runs side by side seldom meet.
    const int number = 70 + getpid() % 100;
    const std::string display = ":" + std::to_string(number);
    xvfb = fork();
    if (xvfb == 0) {
        // The server dies with the benchmark and keeps none of its files
        // open (a lock held by a stray server would block other commands).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        // Reached only if Xvfb could not be started; _exit keeps this child from going on to run
        // the benchmarks itself.
        _exit(127);
    }
    // The socket appears once the server listens. The wait ends after about 5 seconds at most, and
    // a server still absent then shows up as a failed gtk_init_check.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_setenv("DISPLAY", display.c_str(), TRUE);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before GTK starts, which reads DISPLAY.
    ensure_display();
    gst_init(&argc, &argv);
    if (!gtk_init_check()) {
        std::fprintf(stderr, "bench_player: no display\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The test also covers a failed fork: kill with -1 would signal every process the user may
    // signal.
    if (xvfb > 0)
        kill(xvfb, SIGTERM);
    return 0;
}
