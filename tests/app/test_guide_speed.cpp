// A large generated guide (900 channels over ORVALIS_GUIDE_DAYS days, 1 by
// default; 14 make the 1 GB guide) served gzip-compressed by a local server
// and read while the window shows a playlist of 120,000 live channels: the
// main loop's longest gap from the first byte served to the pages showing the
// new guide.  The server holds its answer until the catalogue is on screen,
// so that only the guide's reading is measured.  Run with ORVALIS_TIMING=1
// for the controller's own trace of each gap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <time.h>

#include <gtest/gtest.h>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/catalog_page.h"
#include "app/guide/guide_controller.h"
#include "app/shell/window.h"
#include "app/sources/sources_controller.h"
#include "base/timing.h"
#include "bench/xmltv_generator.h"
#include "fuzz/growth.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/window_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::iterate_until;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int GUIDE_CHANNELS = 900;
constexpr int LIVE_ENTRIES = 120000;

int guide_days()
{
    const char *days = std::getenv("ORVALIS_GUIDE_DAYS");
    int value = days ? std::atoi(days) : 0;
    return value > 0 ? value : 1;
}

// The calling thread's processor time, in milliseconds.
double thread_cpu_ms()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// The gaps between two turns of the main loop while it runs; each one over
// a frame is written with when it began and the main thread's own processor
// time in it (the rest went to other threads and processes).
struct GapWatch {
    Clock::time_point started = Clock::now();
    Clock::time_point last = started;
    double last_cpu_ms = thread_cpu_ms();
    double longest_ms = 0;
    double longest_work_ms = 0; // the main thread's own time in the longest gap
    int over_frame = 0;
    // Frames in the current gap: how many, their layout and their painting
    // (snapshot and render), in wall time and in the main thread's processor
    // time.  GTK's own handlers of each phase run before ours, so a phase
    // ends when ours is called.
    struct Span {
        double wall_ms = 0, cpu_ms = 0;
    };
    Clock::time_point frame_start, phase_start;
    double frame_cpu_ms = 0, phase_cpu_ms = 0;
    int frames = 0;
    Span layout, paint, drawing;
    double longest_frame_ms = 0;

    static double since(Clock::time_point from)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    }
    void frame_begun()
    {
        frame_start = phase_start = Clock::now();
        frame_cpu_ms = phase_cpu_ms = thread_cpu_ms();
    }
    void phase_done(Span &span)
    {
        double cpu = thread_cpu_ms();
        span.wall_ms += since(phase_start);
        span.cpu_ms += cpu - phase_cpu_ms;
        phase_start = Clock::now();
        phase_cpu_ms = cpu;
    }
    void frame_done()
    {
        double frame = since(frame_start);
        drawing.wall_ms += frame;
        drawing.cpu_ms += thread_cpu_ms() - frame_cpu_ms;
        longest_frame_ms = std::max(longest_frame_ms, frame);
        ++frames;
    }
    void tick()
    {
        Clock::time_point at = Clock::now();
        double cpu = thread_cpu_ms();
        double gap = std::chrono::duration<double, std::milli>(at - last).count();
        if (gap > 16) {
            ++over_frame;
            std::printf("gap of %.1f ms at +%.2f s, %.1f ms of it working; %d frames in %.1f ms "
                        "(%.1f working): layout %.1f ms (%.1f), snapshot and render %.1f ms "
                        "(%.1f)\n",
                        gap, std::chrono::duration<double>(last - started).count(),
                        cpu - last_cpu_ms, frames, drawing.wall_ms, drawing.cpu_ms, layout.wall_ms,
                        layout.cpu_ms, paint.wall_ms, paint.cpu_ms);
        }
        if (gap > longest_ms) {
            longest_ms = gap;
            longest_work_ms = cpu - last_cpu_ms;
        }
        frames = 0;
        layout = paint = drawing = Span();
        last = at;
        last_cpu_ms = cpu;
    }
};

class GuideSpeed : public test::WindowTestBase
{
};

TEST_F(GuideSpeed, ReadingALargeGuideKeepsTheWindowResponsive)
{
    const int64_t now = g_get_real_time() / G_USEC_PER_SEC;
    uint64_t xml_bytes = 0;
    auto body = std::make_shared<const std::string>(
        bench::XmltvGenerator::gzipped(GUIDE_CHANNELS, guide_days(), now - 12 * 3600, xml_bytes));

    std::mutex mutex;
    std::condition_variable opened;
    bool go = false;
    std::atomic<bool> asked = false;
    test::HttpServer server;
    server.route("/guide.xml.gz", [&, body](const test::Request &) {
        asked = true;
        {
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [&] { return go; });
        }
        test::Response response;
        response.generated_length = body->size();
        response.generate = [body](uint64_t offset) {
            constexpr size_t PIECE = 256 * 1024;
            return offset >= body->size() ? std::string() : body->substr(offset, PIECE);
        };
        return response;
    });
    // A test that stops early still lets the server's answer go.
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        opened.notify_all();
    };
    std::unique_ptr<void, std::function<void(void *)>> released(&server,
                                                                [&](void *) { release(); });

    // Every guide channel under many entries, as providers list a channel
    // in several qualities and groups.
    fs::path playlist = test::test_root() / "large.m3u";
    {
        std::ofstream out(playlist);
        out << "#EXTM3U x-tvg-url=\"" << server.url("/guide.xml.gz") << "\"\n";
        for (int i = 0; i < LIVE_ENTRIES; ++i) {
            int channel = i % GUIDE_CHANNELS;
            out << "#EXTINF:-1 tvg-id=\"canal" << channel << ".es\" group-title=\"Grupo " << i % 40
                << "\",Canal " << channel << " HD " << i << "\n"
                << "http://127.0.0.1:9/live/" << i << ".ts\n";
        }
    }

    WindowImpl *window = open_window();
    window->sources().import_file(playlist.string());
    CatalogPage &page = window->catalog();
    ASSERT_TRUE(iterate_until(
        [&] { return asked.load() && page.ready() && page.grid().cards_built() > 0; }, 120000));
    iterate_until([] { return false; }, 3000);

    GapWatch watch;
    guint ticker = g_timeout_add(
        2,
        [](gpointer data) -> gboolean {
            static_cast<GapWatch *>(data)->tick();
            return G_SOURCE_CONTINUE;
        },
        &watch);
    GdkFrameClock *frames = gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj()));
    ASSERT_NE(frames, nullptr);
    gulong before_paint = g_signal_connect(
        frames, "before-paint",
        G_CALLBACK(+[](GdkFrameClock *, GapWatch *watch) { watch->frame_begun(); }), &watch);
    gulong layout = g_signal_connect(
        frames, "layout",
        G_CALLBACK(+[](GdkFrameClock *, GapWatch *watch) { watch->phase_done(watch->layout); }),
        &watch);
    gulong paint = g_signal_connect(
        frames, "paint",
        G_CALLBACK(+[](GdkFrameClock *, GapWatch *watch) { watch->phase_done(watch->paint); }),
        &watch);
    gulong after_paint = g_signal_connect(
        frames, "after-paint",
        G_CALLBACK(+[](GdkFrameClock *, GapWatch *watch) { watch->frame_done(); }), &watch);
    // The generated answer is held already: what grows from here is the
    // program's reading and storing, and the window drawing meanwhile.
    long resting_kib = fuzz::memory_status_kib("VmRSS:");
    bool peak_known = fuzz::reset_peak_memory();
    Clock::time_point began = Clock::now();
    release();
    GuideController &guide = window->guide();
    ASSERT_TRUE(iterate_until(
        [&] { return !guide.refreshing() && guide.matched() && guide.available(); }, 1800000));
    // The pages follow the new guide a turn later.
    iterate_until([] { return false; }, 300);
    g_source_remove(ticker);
    g_signal_handler_disconnect(frames, before_paint);
    g_signal_handler_disconnect(frames, layout);
    g_signal_handler_disconnect(frames, paint);
    g_signal_handler_disconnect(frames, after_paint);
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    double growth_mib = double(fuzz::memory_status_kib("VmHWM:") - resting_kib) / 1024.0;

    report_timing("guide read with the window open, longest main-loop gap", watch.longest_ms);
    std::printf("figures: %.0f MB of XML read and stored in %.1f s with %d live entries on "
                "screen; longest main-loop gap %.1f ms (%.1f ms of it working), longest frame "
                "%.1f ms, %d gaps over 16 ms\n",
                double(xml_bytes) / 1e6, seconds, LIVE_ENTRIES, watch.longest_ms,
                watch.longest_work_ms, watch.longest_frame_ms, watch.over_frame);
    if (peak_known)
        std::printf("figures: %.1f MB/s of XML; peak resident size %.1f MiB above resting\n",
                    double(xml_bytes) / 1e6 / seconds, growth_mib);
    RecordProperty("longest_gap_ms", int(watch.longest_ms));
    EXPECT_TRUE(guide.has_guide(0));
}

} // namespace
