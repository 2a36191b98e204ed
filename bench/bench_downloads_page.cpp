// Three downloads at full speed through the real window, with the downloads
// page shown, from a local server in a process of its own; beside them, three
// `curl -o` of the same files from the same server at the same time.
//
//   bench_downloads_page [MiB per file (256)] [rounds (3)]
//
// For each round it prints the main loop's longest stall (the longest gap
// between 1 ms timeouts), what the downloads area spent in its longest
// change idle, the longest frame GTK took (layout to the end of painting),
// the change idles per second, and the CPU time of the whole program against
// curl's; below it, what the longest stall held: the main thread's CPU time,
// its wait for a core and its frames' layout and painting.  At the end the
// medians.  Run under tools/headless; files go to a folder on disk
// (ORVALIS_BENCH_DIR, default: beside this program).
//
// A probe thread that does nothing but sleep 1 ms at a time tells the
// machine's own pauses from the program's: on a shared virtual machine every
// process can go unscheduled for tens of milliseconds at once.  The stall
// "less the machine's" counts only the part of each main-loop gap during
// which the probe was running on time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <adwaita.h>

#include "app/downloads/downloads_controller.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "base/free_memory.h"
#include "bench/child_server.h"
#include "bench/private_folders.h"
#include "downloads/download_manager.h"
#include "downloads/download_naming.h"
#include "tests/app/cover_test_support.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server stands for a remote machine: below the program and the
// transfers, it takes only what they leave of the two cores.
constexpr int SERVER_NICE = 19;

// The calling thread's CPU time: on a loaded machine a gap's wall time also
// counts the time others had the processor.
gint64 thread_cpu_us()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return gint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// How long the calling thread has waited for a core while runnable, in
// microseconds (the scheduler's own count); -1 where the kernel keeps none.
gint64 thread_run_wait_us(int fd)
{
    char text[96];
    ssize_t length = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (length <= 0)
        return -1;
    text[length] = '\0';
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return -1;
    return gint64(waited / 1000);
}

// Runs the main loop as the application does, blocking until a source is
// due, until `done`; false on the time limit.  (The tests' iterate_until
// sleeps between checks, which would lengthen every gap measured here.)
bool run_main_loop_until(const std::function<bool()> &done, int timeout_ms)
{
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // Wakes the loop at least this often, so the limit and `done` are checked.
    guint wake = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (g_get_monotonic_time() >= end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, true);
    }
    g_source_remove(wake);
    return ok;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Spans (start, end in microseconds) during which a thread that only sleeps
// 1 ms at a time did not run: the machine's pauses, not the program's.
class MachineProbe
{
  public:
    MachineProbe()
        : _thread([this] {
              gint64 last = g_get_monotonic_time();
              while (!_stop.load()) {
                  g_usleep(1000);
                  gint64 now = g_get_monotonic_time();
                  // Slack of an ordinary wake-up is not a pause.
                  if (now - last > 3000) {
                      std::lock_guard lock(_mutex);
                      _pauses.emplace_back(last + 1000, now);
                  }
                  last = now;
              }
          })
    {}
    ~MachineProbe()
    {
        _stop = true;
        _thread.join();
    }
    // How much of [start, end] the machine was paused.
    gint64 paused_within(gint64 start, gint64 end)
    {
        std::lock_guard lock(_mutex);
        gint64 paused = 0;
        for (auto [from, to] : _pauses)
            paused += std::max<gint64>(0, std::min(to, end) - std::max(from, start));
        return std::min(paused, end - start);
    }

  private:
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<std::pair<gint64, gint64>> _pauses;
    std::thread _thread;
};

// The longest gap between 1 ms timeouts, and the longest frame.
struct Watch {
    gint64 last = 0;
    gint64 longest_gap = 0;
    std::vector<std::pair<gint64, gint64>> gaps; // over 4 ms
    gint64 last_cpu = 0;
    gint64 most_cpu = 0;    // the main thread's CPU time in one gap
    gint64 longest_cpu = 0; // and in the longest one
    // The main thread's wait for a core, so far and in the longest gap.
    int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    gint64 last_wait = 0;
    gint64 longest_wait = 0;
    gint64 longest_at = 0; // when the longest gap began (CLOCK_MONOTONIC)
    Watch() = default;
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch()
    {
        if (schedstat >= 0)
            close(schedstat);
    }
    gint64 frame_start = 0;
    gint64 longest_frame = 0;
    size_t frames = 0;
    // Frames of the current gap, and those of the longest gap: their layout
    // and their painting (snapshot and render) in wall and main-thread time;
    // GTK's own handlers of each phase run before ours, so a phase ends when
    // ours is called.
    struct Frames {
        int count = 0;
        gint64 layout_us = 0, layout_cpu_us = 0, paint_us = 0, paint_cpu_us = 0;
    };
    Frames in_gap, in_longest;
    gint64 phase_start = 0, phase_cpu = 0;
    void phase_begun()
    {
        phase_start = g_get_monotonic_time();
        phase_cpu = thread_cpu_us();
    }
    void phase_done(gint64 &wall, gint64 &cpu)
    {
        gint64 now = g_get_monotonic_time(), now_cpu = thread_cpu_us();
        wall += now - phase_start;
        cpu += now_cpu - phase_cpu;
        phase_start = now;
        phase_cpu = now_cpu;
    }
};

gboolean on_tick(gpointer data)
{
    auto *watch = static_cast<Watch *>(data);
    gint64 now = g_get_monotonic_time();
    gint64 cpu = thread_cpu_us();
    gint64 wait = thread_run_wait_us(watch->schedstat);
    if (watch->last) {
        watch->most_cpu = std::max(watch->most_cpu, cpu - watch->last_cpu);
        if (now - watch->last > watch->longest_gap) {
            watch->longest_gap = now - watch->last;
            watch->in_longest = watch->in_gap;
            watch->longest_cpu = cpu - watch->last_cpu;
            watch->longest_wait = wait - watch->last_wait;
            watch->longest_at = watch->last;
        }
        if (now - watch->last > 4000)
            watch->gaps.emplace_back(watch->last, now);
    }
    watch->last = now;
    watch->last_cpu = cpu;
    watch->last_wait = wait;
    watch->in_gap = {};
    return G_SOURCE_CONTINUE;
}

struct Round {
    double seconds = 0, cpu = 0, curl_seconds = 0, curl_cpu = 0;
    double stall_ms = 0, own_stall_ms = 0, stall_cpu_ms = 0, change_ms = 0, change_cpu_ms = 0,
           frame_ms = 0, idles_per_second = 0;
    size_t frames = 0;
    Watch::Frames worst;        // the frames in the longest stall
    double longest_cpu_ms = 0;  // the main thread's CPU time in it
    double longest_wait_ms = 0; // its wait for a core in it
    double longest_at_s = 0;    // when it began, on CLOCK_MONOTONIC as perf's -k
};

// Three curls at once, as our three workers run.
bool run_curls(const std::vector<std::string> &urls, const fs::path &folder, Round &round)
{
    double before = cpu_seconds(RUSAGE_CHILDREN);
    gint64 start = g_get_monotonic_time();
    std::vector<pid_t> children;
    for (size_t i = 0; i < urls.size(); ++i) {
        fs::path out = folder / ("curl-" + std::to_string(i) + ".mkv");
        pid_t child = fork();
        if (child == 0) {
            execlp("curl", "curl", "-s", "-o", out.c_str(), urls[i].c_str(), nullptr);
            _exit(127);
        }
        children.push_back(child);
    }
    bool ok = true;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    round.curl_seconds = double(g_get_monotonic_time() - start) / 1e6;
    round.curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
    for (size_t i = 0; i < urls.size(); ++i)
        fs::remove(folder / ("curl-" + std::to_string(i) + ".mkv"));
    return ok;
}

bool run_ours(WindowImpl &window, const std::vector<std::string> &urls, Round &round)
{
    DownloadsController &downloads = window.downloads();
    DownloadManager &manager = downloads.manager();
    std::vector<Channel> films;
    for (size_t i = 0; i < urls.size(); ++i) {
        Channel film;
        film.name = "Rápida " + std::to_string(i);
        film.url = urls[i];
        film.content_type = "movie";
        films.push_back(film);
    }
    Watch watch;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    gulong begun =
        g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock *, Watch *watch) {
                             watch->phase_begun();
                             ++watch->in_gap.count;
                         }),
                         &watch);
    gulong layout = g_signal_connect(
        clock, "layout", G_CALLBACK(+[](GdkFrameClock *, Watch *watch) {
            if (!watch->frame_start)
                watch->frame_start = g_get_monotonic_time();
            watch->phase_done(watch->in_gap.layout_us, watch->in_gap.layout_cpu_us);
        }),
        &watch);
    gulong paint =
        g_signal_connect(clock, "paint", G_CALLBACK(+[](GdkFrameClock *, Watch *watch) {
                             watch->phase_done(watch->in_gap.paint_us, watch->in_gap.paint_cpu_us);
                         }),
                         &watch);
    gulong painted = g_signal_connect(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, Watch *watch) {
            if (watch->frame_start)
                watch->longest_frame =
                    std::max(watch->longest_frame, g_get_monotonic_time() - watch->frame_start);
            watch->frame_start = 0;
            ++watch->frames;
        }),
        &watch);
    MachineProbe probe;
    uint64_t idles_before = downloads.change_idles();
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    gint64 start = g_get_monotonic_time();
    for (const auto &film : films)
        manager.enqueue(request_for(film));
    guint tick = g_timeout_add(1, on_tick, &watch);
    bool ok = run_main_loop_until(
        [&] {
            for (const auto &film : films) {
                auto item = manager.find(film.id());
                if (!item || item->status != STATUS_DONE)
                    return false;
            }
            return true;
        },
        600000);
    round.seconds = double(g_get_monotonic_time() - start) / 1e6;
    round.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    g_source_remove(tick);
    g_signal_handler_disconnect(clock, begun);
    g_signal_handler_disconnect(clock, layout);
    g_signal_handler_disconnect(clock, paint);
    g_signal_handler_disconnect(clock, painted);
    round.stall_ms = double(watch.longest_gap) / 1000.0;
    round.stall_cpu_ms = double(watch.most_cpu) / 1000.0;
    for (auto [start, end] : watch.gaps)
        round.own_stall_ms = std::max(
            round.own_stall_ms, double(end - start - probe.paused_within(start, end)) / 1000.0);
    round.frame_ms = double(watch.longest_frame) / 1000.0;
    round.worst = watch.in_longest;
    round.longest_cpu_ms = double(watch.longest_cpu) / 1000.0;
    round.longest_wait_ms = double(watch.longest_wait) / 1000.0;
    round.longest_at_s = double(watch.longest_at) / 1e6;
    round.frames = watch.frames;
    round.change_ms = downloads.longest_change_ms();
    round.change_cpu_ms = downloads.longest_change_cpu_ms();
    round.idles_per_second = double(downloads.change_idles() - idles_before) / round.seconds;
    for (const auto &film : films)
        manager.remove(film.id(), true);
    test::iterate_until([] { return false; }, 300);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    limit_kept_free_memory(); // as the program's own main does
    bench::keep_shader_cache();
    uint64_t mib = argc > 1 ? std::max(1, atoi(argv[1])) : 256;
    int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    uint64_t bytes = mib << 20;
    // Before any thread: the server forks.
    bench::ChildServer server(
        [bytes](test::HttpServer &http) {
            auto piece = std::make_shared<std::string>(size_t(1) << 20, '\0');
            for (size_t i = 0; i < piece->size(); ++i)
                (*piece)[i] = char(i * 2654435761u >> 13);
            http.route("/film/", [piece, bytes](const test::Request &) {
                test::Response response;
                response.generated_length = bytes;
                response.generate = [piece, bytes](uint64_t offset) {
                    if (offset >= bytes)
                        return std::string();
                    return piece->substr(0,
                                         size_t(std::min<uint64_t>(piece->size(), bytes - offset)));
                };
                return response;
            });
        },
        SERVER_NICE);
    if (!server.port()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    std::vector<std::string> urls;
    for (const char *name : {"a", "b", "c"})
        urls.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/film/" + name +
                       ".mkv");

    fs::path folder = std::getenv("ORVALIS_BENCH_DIR")
                          ? fs::path(std::getenv("ORVALIS_BENCH_DIR"))
                          : fs::read_symlink("/proc/self/exe").parent_path() / "bench-page-out";
    fs::remove_all(folder);
    fs::create_directories(folder / "files");
    for (const auto &[variable, private_folder] : bench::private_folders(folder))
        g_setenv(variable.c_str(), private_folder.c_str(), true);
    g_setenv("LANGUAGE", "es", true);

    gtk_init();
    adw_init();
    auto *app_object = adw_application_new("org.orvalis.DownloadsBench", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app_object), nullptr, nullptr);
    OrvalisApplication app(app_object);
    WindowImpl *window = app.create_window({});
    window->present();
    test::iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); });
    window->library().download_concurrency = 3;
    window->downloads().manager().set_concurrency(3);
    window->downloads().manager().set_root(folder / "files");
    window->downloads().open_view();
    test::iterate_until([] { return false; }, 500);

    std::vector<Round> done;
    for (int i = 0; i < rounds; ++i) {
        Round round;
        if (!run_curls(urls, folder, round) || !run_ours(*window, urls, round)) {
            std::fprintf(stderr, "round %d failed (is curl installed?)\n", i);
            return 1;
        }
        std::printf("round %d: 3 × %llu MiB in %.2f s; longest stall %.1f ms (%.1f ms less the "
                    "machine's, at most %.1f ms of main-thread CPU in one gap; change idle %.1f "
                    "ms, %.1f ms of its CPU; frame %.1f ms, %zu frames); %.1f change idles/s; cpu "
                    "%.2f s, curl -o %.2f s in %.2f s (×%.2f)\n",
                    i, (unsigned long long)mib, round.seconds, round.stall_ms, round.own_stall_ms,
                    round.stall_cpu_ms, round.change_ms, round.change_cpu_ms, round.frame_ms,
                    round.frames, round.idles_per_second, round.cpu, round.curl_cpu,
                    round.curl_seconds, round.cpu / round.curl_cpu);
        std::printf(
            "  the longest stall (from %.6f s): %.1f ms of main-thread CPU, %.1f ms "
            "waiting for a core, %d frames: layout %.1f ms (%.1f ms CPU), snapshot and "
            "render %.1f ms (%.1f ms CPU)\n",
            round.longest_at_s, round.longest_cpu_ms, round.longest_wait_ms, round.worst.count,
            double(round.worst.layout_us) / 1000.0, double(round.worst.layout_cpu_us) / 1000.0,
            double(round.worst.paint_us) / 1000.0, double(round.worst.paint_cpu_us) / 1000.0);
        done.push_back(round);
    }
    auto med = [&](double Round::*field) {
        std::vector<double> values;
        for (const auto &round : done)
            values.push_back(round.*field);
        return median(values);
    };
    std::vector<double> ratios;
    for (const auto &round : done)
        ratios.push_back(round.cpu / round.curl_cpu);
    std::printf("medians: longest stall %.1f ms (%.1f ms less the machine's, %.1f ms of CPU), "
                "change idle %.1f ms (%.1f ms CPU), frame %.1f ms, %.1f change idles/s, cpu %.2f "
                "s against curl -o %.2f s, ratio %.2f\n",
                med(&Round::stall_ms), med(&Round::own_stall_ms), med(&Round::stall_cpu_ms),
                med(&Round::change_ms), med(&Round::change_cpu_ms), med(&Round::frame_ms),
                med(&Round::idles_per_second), med(&Round::cpu), med(&Round::curl_cpu),
                median(ratios));
    window->teardown();
    window->destroy();
    test::iterate_until([] { return false; }, 200);
    fs::remove_all(folder);
    return 0;
}
