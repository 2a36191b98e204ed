// A provider account of 160,000 entries connected through the window: from
// the click to cards on the grid, and the main loop's stalls meanwhile, with
// the part of each stall spent drawing frames apart.  Run with
// ORVALIS_TIMING=1 for the trace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/catalog_page.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/sources/provider_dialog.h"
#include "app/sources/sources_controller.h"
#include "base/gobject_ptr.h"
#include "base/timing.h"
#include "providers/xtream_client.h"
#include "tests/app/cover_test_support.h"
#include "tests/providers/xtream_test_server.h"

using namespace orvalis;
using test::iterate_until;
using test::XtreamTestServer;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during the run can't bend a figure.
double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `count` records made from `record(i)`, as one JSON array.
template <typename Record>
std::string json_list(int count, Record record)
{
    // Numbering starts at 1 and both arguments reach `record` as text. The second one cycles
    // through 1 to 40: record 1 gets 2, record 39 gets 40, record 40 gets 1. A count of zero gives
    // "[]".
    std::string out = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            out += ',';
        out += record(std::to_string(i), std::to_string(i % 40 + 1));
    }
    return out + "]";
}

// The gaps between two turns of the main loop, and how much of each gap
// went to drawing frames (from the frame clock's before-paint to its
// after-paint: update, layout and paint).
struct StallWatch {
    // Where the current gap starts: the construction of the watch at first, then the end of the
    // latest tick().
    Clock::time_point last = Clock::now();
    Clock::time_point frame_start;
    // Ends of the frame clock's phases in the frame being drawn.
    Clock::time_point update_end, layout_end, paint_end;
    // Processor time at the latest tick(); the difference from the next reading is the work done
    // in the gap.
    int64_t last_cpu = thread_cpu_ns();
    // One piece of text per frame finished since the latest tick(), added by frame_done() and
    // emptied by tick().
    std::string frames_in_gap;
    double painting_in_gap = 0;
    double longest = 0;
    double longest_outside_painting = 0;
    double longest_frame = 0;
    int frames = 0;
    int frames_over_50 = 0;

    // Counts only the calling thread, so it must be called on the main thread, as tick() does from
    // its timer.
    static int64_t thread_cpu_ns()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // Every mark starts at the frame's own start. If update ends at 4 ms and layout does not run,
    // the layout mark is still at 0 and the difference of -4 becomes 0.
    static double between(Clock::time_point from, Clock::time_point to)
    {
        // A phase that did not run in a frame takes no time.
        return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
    }
    // Closes the gap that began at the latest tick and opens the next one. The timer's own wait is
    // part of the gap, so an idle loop shows about 5 ms rather than zero.
    void tick()
    {
        double gap = ms_since(last);
        int64_t cpu = thread_cpu_ns();
        // A long gap is written with the main thread's processor time in it
        // (on a loaded machine the rest is other threads' turn) and the
        // phases of the frames drawn in it.
        if (gap > 50 && timing_enabled())
            std::fprintf(stderr,
                         "stall at %.3f s, %.1f ms: main thread working %.1f ms, outside painting "
                         "%.1f ms%s\n",
                         std::chrono::duration<double>(last.time_since_epoch()).count(), gap,
                         double(cpu - last_cpu) / 1e6, gap - painting_in_gap,
                         frames_in_gap.c_str());
        // Everything above reads the totals of the gap just ended, so they may be reset only from
        // here on.
        last_cpu = cpu;
        frames_in_gap.clear();
        longest = std::max(longest, gap);
        // A gap of 80 ms with 60 ms of frames in it counts as 20 ms here. This maximum may come
        // from a different gap than the one in `longest`.
        longest_outside_painting = std::max(longest_outside_painting, gap - painting_in_gap);
        painting_in_gap = 0;
        // The clock is read again instead of reusing the earlier reading, so the time spent
        // writing the trace line is not charged to the next gap.
        last = Clock::now();
    }
    // Runs at after-paint and charges the frame to the open gap. It needs the marks that
    // before-paint and the phase handlers have set for this same frame.
    void frame_done()
    {
        double frame = ms_since(frame_start);
        painting_in_gap += frame;
        // snprintf cuts the text at this size, so an unusually long line loses its end but never
        // overruns the buffer.
        char phases[160];
        std::snprintf(phases, sizeof phases,
                      "; frame %.1f ms (update %.1f, layout %.1f, paint %.1f, after %.1f)", frame,
                      between(frame_start, update_end), between(update_end, layout_end),
                      between(layout_end, paint_end), ms_since(paint_end));
        frames_in_gap += phases;
        longest_frame = std::max(longest_frame, frame);
        ++frames;
        // The comparison adds 0 or 1; a frame of exactly 50 ms is not counted.
        frames_over_50 += frame > 50;
    }
};

// Nearly everything measured shares the main loop: the timer closes gaps, the frame clock's
// signals fill in the frames, and after-paint decides when the wait is over. The handlers point at
// local variables, so they are removed before the test ends.
TEST(SourcesSpeed, ConnectingALargeAccountKeepsTheWindowResponsive)
{
    gtk_init();
    adw_init();
    auto app_object = adopt(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    // GTK accepts windows for an application only after its startup, which registering brings
    // about; no g_application_run() does it here.
    g_application_register(G_APPLICATION(app_object.get()), nullptr, nullptr);
    g_setenv("LANGUAGE", "es", true);
    OrvalisApplication app(app_object.get());

    XtreamTestServer server;
    // 100,000 channels, 50,000 films and 10,000 series add up to the 160,000 entries expected at
    // the end. Change a count here and that check must follow.
    server.answer_json("get_live_streams",
                       json_list(100000, [](const std::string &n, const std::string &c) {
                           return R"({"num":)" + n + R"(,"name":"Canal )" + n +
                                  R"( HD","stream_type":"live","stream_id":)" + n +
                                  R"(,"stream_icon":"https://example-iptv.com/images/c)" + n +
                                  R"(.png","epg_channel_id":"c)" + n +
                                  R"(.example.org","category_id":")" + c + R"("})";
                       }));
    server.answer_json(
        "get_vod_streams", json_list(50000, [](const std::string &n, const std::string &c) {
            // The title holds a parenthesis followed by a quote, which would end a plain raw
            // string; that piece therefore has the delimiter j. The series below need the same.
            return R"({"num":)" + n + R"(,"name":"Película )" + n +
                   R"j( (2024)","stream_type":"movie","stream_id":)j" + n +
                   R"(,"stream_icon":"https://example-iptv.com/images/m)" + n +
                   R"(.jpg","rating":7.5,"plot":"Cuatro amigos recorren la costa durante su último )"
                   R"(verano juntos.","genre":"Aventura","release_date":"2024-06-15",)"
                   R"("category_id":")" +
                   c + R"(","container_extension":"mkv"})";
        }));
    server.answer_json(
        "get_series", json_list(10000, [](const std::string &n, const std::string &c) {
            return R"({"num":)" + n + R"(,"name":"Serie )" + n + R"j( (2022)","series_id":)j" + n +
                   R"(,"cover":"https://example-iptv.com/images/s)" + n +
                   R"(.jpg","plot":"La vida de un hospital.","rating":"7","release_date":)"
                   R"("2022-03-15","category_id":")" +
                   c + R"("})";
        }));

    WindowImpl *window = app.create_window({});
    window->present();
    // The frame clock asked for further down belongs to a realized widget, so the window has to be
    // on screen first.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); }));
    window->sources().show_provider_dialog();
    ProviderDialog *dialog = window->sources().provider_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(dialog->server_row()), server.address().c_str());
    gtk_editable_set_text(GTK_EDITABLE(dialog->user_row()), "ana");
    gtk_editable_set_text(GTK_EDITABLE(dialog->password_row()), XtreamTestServer::PASSWORD);
    adw_switch_row_set_active(ADW_SWITCH_ROW(dialog->remember_row()), false);
    // The condition is never true, so this only turns the loop for a while. The dialog's opening
    // work happens here, before the watch exists, and stays out of the figures.
    iterate_until([] { return false; }, 300);

    // The last answer byte leaves with the last list's answer.
    Clock::time_point last_request = Clock::now();
    // Each request overwrites the time, so the one left at the end is that of the latest request.
    server.on_request([&](const test::Request &) { last_request = Clock::now(); });
    StallWatch watch;
    // The source keeps the address of `watch` and repeats until it is removed, so it must go
    // before `watch` does.
    guint ticker = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            static_cast<StallWatch *>(data)->tick();
            return G_SOURCE_CONTINUE;
        },
        &watch);
    GdkFrameClock *clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj()));
    ASSERT_NE(clock, nullptr);
    gulong before_paint =
        g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock *, StallWatch *watch) {
                             // All marks are set to one instant, so that none keeps a time from
                             // the previous frame when its phase is skipped in this one.
                             watch->frame_start = watch->update_end = watch->layout_end =
                                 watch->paint_end = Clock::now();
                         }),
                         &watch);
    // Connected after GTK's own handlers: each runs as its phase ends.
    auto phase_end = [&](const char *signal, Clock::time_point StallWatch::*end) {
        // A C callback can capture nothing, so what it needs travels in this record: the watch and
        // which of its marks to set. One handler body then serves the three signals.
        struct Mark {
            StallWatch *watch;
            Clock::time_point StallWatch::*end;
        };
        // Each connection owns its Mark; GLib calls the last function when the handler is
        // disconnected, and that frees it.
        return g_signal_connect_data(
            clock, signal, G_CALLBACK(+[](GdkFrameClock *, Mark *mark) {
                mark->watch->*mark->end = Clock::now();
            }),
            new Mark{&watch, end},
            [](gpointer data, GClosure *) { delete static_cast<Mark *>(data); }, GConnectFlags(0));
    };
    gulong phases[] = {phase_end("update", &StallWatch::update_end),
                       phase_end("layout", &StallWatch::layout_end),
                       phase_end("paint", &StallWatch::paint_end)};
    // The grid is usable at the first frame drawn with cards on it.
    struct Usable {
        CatalogPage *page;
        StallWatch *watch;
        // Empty until the condition is first met, then never overwritten, so later frames don't
        // move the time.
        std::optional<Clock::time_point> at;
    } usable{&window->catalog(), &watch, {}};
    gulong after_paint =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, Usable *usable) {
                             // Comes before the check and runs for every frame, including those
                             // after the grid became usable, so the frame figures cover the whole
                             // watch.
                             usable->watch->frame_done();
                             CatalogPage &page = *usable->page;
                             if (!usable->at && page.ready() && page.grid().size() > 0 &&
                                 page.grid().cards_built() > 0)
                                 usable->at = Clock::now();
                         }),
                         &usable);
    // With no card built before the click, any card seen by the after-paint handler comes from the
    // account being connected.
    size_t cards_before = window->catalog().grid().cards_built();
    ASSERT_EQ(cards_before, 0u);

    Clock::time_point start = Clock::now();
    // Emitting the signal runs the button's handlers before returning, so whatever they do on this
    // thread falls inside both the total and the first gap.
    g_signal_emit_by_name(dialog->connect_button(), "clicked");
    ASSERT_TRUE(iterate_until([&] { return usable.at.has_value(); }, 120000));
    // Taken up to the moment stored by the handler, not up to now, so the delay until the wait
    // above notices it is not included.
    double total = std::chrono::duration<double, std::milli>(*usable.at - start).count();
    double after_last_answer =
        std::chrono::duration<double, std::milli>(*usable.at - last_request).count();
    // A gap is recorded only by the tick that follows it. These extra turns let the stall around
    // the first usable frame be counted.
    iterate_until([] { return false; }, 100);
    g_source_remove(ticker);
    g_signal_handler_disconnect(clock, before_paint);
    g_signal_handler_disconnect(clock, after_paint);
    // Disconnecting also frees the Mark of each phase.
    for (gulong phase : phases)
        g_signal_handler_disconnect(clock, phase);

    report_timing("click to usable grid", total);
    report_timing("usable grid after the last request", after_last_answer);
    report_timing("longest main-loop stall", watch.longest);
    report_timing("longest main-loop stall outside painting", watch.longest_outside_painting);
    report_timing("longest frame", watch.longest_frame);
    std::printf("figures: click to usable grid %.0f ms, after the last request %.0f ms, longest "
                "main-loop stall %.0f ms (outside painting %.0f ms), longest frame %.0f ms, "
                "%d of %d frames over 50 ms, %zu cards built\n",
                total, after_last_answer, watch.longest, watch.longest_outside_painting,
                watch.longest_frame, watch.frames_over_50, watch.frames,
                window->catalog().grid().cards_built());
    // These go into the test's result file as whole numbers; the fraction is dropped, so 812.9 is
    // kept as 812.
    RecordProperty("click_to_grid_ms", int(total));
    RecordProperty("longest_stall_ms", int(watch.longest));
    RecordProperty("longest_stall_outside_painting_ms", int(watch.longest_outside_painting));
    // The durations are reported without a limit. Apart from the two minutes allowed for the wait,
    // only the contents can fail the test.
    EXPECT_EQ(window->library().channels().size(), 160000u);
    EXPECT_GT(window->catalog().grid().size(), 0u);

    // The window is taken down while the application and the server still exist, and the loop then
    // turns briefly for what the closing left queued.
    window->teardown();
    window->destroy();
    iterate_until([] { return false; }, 50);
}

} // namespace
