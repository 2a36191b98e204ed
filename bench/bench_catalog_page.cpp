// The catalogue page on a 200,000-entry library, as a user meets it: the
// real program's window on the tests' display, covers from a local server.
// It drives the page (start-up, searches, view switches, sort and filter
// changes, a full-speed scroll) while the timing trace (ORVALIS_TIMING=1)
// writes each event; at the end it prints the medians of the trace's
// events, the scroll's figures and the program's resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <adwaita.h>
#include <unistd.h>

#include "app/catalog/catalog_grid.h"
#include "app/catalog/catalog_page.h"
#include "app/catalog/filter_bar.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "base/free_memory.h"
#include "base/timing.h"
#include "bench/large_catalogue.h"
#include "bench/private_folders.h"
#include "fuzz/growth.h"
#include "tests/app/cover_test_support.h"
#include "tests/support/http_server.h"

using namespace orvalis;

namespace {

// A frame later than one refresh at 60 Hz, with a millisecond of slack.
constexpr double LATE_FRAME_MS = 1000.0 / 60 + 1;

// " index:ms" for each value over `limit`, with `share`'s value beside it
// when given: where in a scroll the slow frames fell.
std::string listed_over(const std::vector<double> &ms, double limit,
                        const std::vector<double> *share = nullptr, const char *share_name = "")
{
    std::string listed;
    for (size_t i = 0; i < ms.size(); ++i) {
        if (ms[i] <= limit)
            continue;
        listed += " " + std::to_string(i) + ":" + std::to_string(int(ms[i]));
        if (share && i < share->size())
            listed += std::string("(") + share_name + " " + std::to_string(int((*share)[i])) + ")";
    }
    return listed;
}

void wait(int ms)
{
    test::iterate_until([] { return false; }, ms);
}

// Runs the main loop for as long as it has work ready: a view switch goes
// on filling the grid for a few frames, and a scroll measured over that
// would time the switch.
void settle()
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && g_main_context_iteration(nullptr, false)) {
    }
}

struct ScrollFigures {
    double longest_frame_ms = 0;
    std::vector<double> frame_ms;
    // From the frame clock's before-paint to its after-paint: the main
    // thread's share of each frame (update, layout, snapshot, render).
    std::vector<double> work_ms;
    std::vector<double> layout_ms; // its update and layout phases
    size_t frames = 0;
    size_t cards_built = 0;
};

// Moves the grid down one screen per frame, as a flung scroll does, and
// reports the longest frame and the cards built on the way.
ScrollFigures scroll_to_bottom(CatalogPage &page, GtkWidget *grid)
{
    GtkAdjustment *adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(grid));
    struct State {
        GtkAdjustment *adjustment;
        gint64 last = 0;
        ScrollFigures figures;
        bool done = false;
    } state{adjustment, 0, {}, false};
    size_t built = page.grid().cards_built();
    GdkFrameClock *clock = gtk_widget_get_frame_clock(grid);
    struct Work {
        gint64 started = 0;
        std::vector<double> *ms;
        std::vector<double> *layout_ms;
    } work{0, &state.figures.work_ms, &state.figures.layout_ms};
    gulong laid_out = g_signal_connect_data(
        clock, "layout", G_CALLBACK(+[](GdkFrameClock *, Work *w) {
            if (w->started)
                w->layout_ms->push_back((g_get_monotonic_time() - w->started) / 1000.0);
        }),
        &work, nullptr, G_CONNECT_AFTER);
    gulong before = g_signal_connect_swapped(
        clock, "before-paint", G_CALLBACK(+[](Work *w) { w->started = g_get_monotonic_time(); }),
        &work);
    gulong after = g_signal_connect_swapped(
        clock, "after-paint", G_CALLBACK(+[](Work *w) {
            if (w->started)
                w->ms->push_back((g_get_monotonic_time() - w->started) / 1000.0);
        }),
        &work);
    gtk_widget_add_tick_callback(
        grid,
        [](GtkWidget *, GdkFrameClock *clock, gpointer data) -> gboolean {
            auto *s = static_cast<State *>(data);
            gint64 now = gdk_frame_clock_get_frame_time(clock);
            if (s->last) {
                double frame = double(now - s->last) / 1000.0;
                s->figures.longest_frame_ms = std::max(s->figures.longest_frame_ms, frame);
                s->figures.frame_ms.push_back(frame);
            }
            s->last = now;
            ++s->figures.frames;
            double value = gtk_adjustment_get_value(s->adjustment);
            double top = gtk_adjustment_get_upper(s->adjustment) -
                         gtk_adjustment_get_page_size(s->adjustment);
            if (value >= top) {
                s->done = true;
                return G_SOURCE_REMOVE;
            }
            gtk_adjustment_set_value(s->adjustment,
                                     value + gtk_adjustment_get_page_size(s->adjustment));
            return G_SOURCE_CONTINUE;
        },
        &state, nullptr);
    test::iterate_until([&] { return state.done; }, 600000);
    g_signal_handler_disconnect(clock, before);
    g_signal_handler_disconnect(clock, laid_out);
    g_signal_handler_disconnect(clock, after);
    state.figures.cards_built = page.grid().cards_built() - built;
    return state.figures;
}

} // namespace

int main(int argc, char **argv)
{
    limit_kept_free_memory(); // as the program's own main does
    bench::keep_shader_cache();
    // A number of rounds, or --screenshot=PATH: the window with its covers.
    std::string screenshot;
    if (argc > 1 && std::string(argv[1]).rfind("--screenshot=", 0) == 0)
        screenshot = std::string(argv[1]).substr(13);
    int rounds = argc > 1 && screenshot.empty() ? std::max(1, atoi(argv[1])) : 7;
    g_setenv("ORVALIS_TIMING", "1", true);
    g_setenv("LANGUAGE", "es", true);
    test::HttpServer covers;
    std::string poster = test::make_image("jpeg", 300, 450, true);
    std::string logo = test::make_image("png", 320, 180);
    covers.route("/posters/", [&](const test::Request &) {
        test::Response response;
        response.body = poster;
        response.headers["Content-Type"] = "image/jpeg";
        return response;
    });
    covers.route("/images/", [&](const test::Request &) {
        test::Response response;
        response.body = logo;
        response.headers["Content-Type"] = "image/png";
        return response;
    });
    // Folders of its own: never the user's library, cache or covers.
    char *root_text = g_dir_make_tmp("orvalis-page-bench-XXXXXX", nullptr);
    std::filesystem::path root = root_text;
    g_free(root_text);
    for (const auto &[variable, folder] : bench::private_folders(root))
        g_setenv(variable.c_str(), folder.c_str(), true);
    bench::store_large_library(root / "data/orvalis", 120000, 60000, 20000, covers.url(""));

    gtk_init();
    adw_init();
    auto *app_object = adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app_object), nullptr, nullptr);
    OrvalisApplication app(app_object);
    WindowImpl *window = app.create_window({});
    window->present();
    CatalogPage &page = window->catalog();
    test::iterate_until([&] { return page.ready() && page.grid().size() > 0; }, 60000);
    wait(1500); // covers of the first screen
    if (!screenshot.empty()) {
        bool saved = window->save_picture(screenshot);
        std::fprintf(stderr, "%s %s\n", saved ? "screenshot:" : "could not save",
                     screenshot.c_str());
        window->teardown();
        window->destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        return saved ? 0 : 1;
    }

    std::fprintf(stderr,
                 "figure: resident memory before the rounds %ld KiB now, %ld KiB at the peak\n",
                 fuzz::memory_status_kib("VmRSS:"), fuzz::memory_status_kib("VmHWM:"));
    const char *queries[] = {"a", "am", "amo", "amor", "amor en", "amor en la"};
    const char *views[] = {"kind:movie", "kind:series", "favorites", "recent", "kind:live"};
    GtkWidget *grid = GTK_WIDGET(page.grid().grid_view());
    for (int round = 0; round < rounds; ++round) {
        for (const char *query : queries) {
            gtk_editable_set_text(GTK_EDITABLE(page.search_entry()), query);
            wait(SEARCH_DEBOUNCE_MS + 120);
        }
        gtk_editable_set_text(GTK_EDITABLE(page.search_entry()), "");
        wait(SEARCH_DEBOUNCE_MS + 120);
        for (const char *view : views) {
            gtk_toggle_button_set_active(page.navigation_button(view), true);
            wait(150);
        }
        gtk_toggle_button_set_active(page.navigation_button("kind:movie"), true);
        wait(150);
        std::vector<GtkDropDown *> dropdowns;
        std::function<void(GtkWidget *)> walk = [&](GtkWidget *widget) {
            if (GTK_IS_DROP_DOWN(widget))
                dropdowns.push_back(GTK_DROP_DOWN(widget));
            for (GtkWidget *c = gtk_widget_get_first_child(widget); c;
                 c = gtk_widget_get_next_sibling(c))
                walk(c);
        };
        walk(page.filter_bar().widget());
        for (guint order : {1u, 2u, 3u, 0u}) {
            gtk_drop_down_set_selected(dropdowns[4], order);
            wait(150);
        }
        for (guint rating : {3u, 0u}) {
            gtk_drop_down_set_selected(dropdowns[3], rating);
            wait(150);
        }
        gtk_toggle_button_set_active(page.navigation_button("kind:live"), true);
        wait(150);
    }
    settle();
    std::fprintf(stderr,
                 "figure: resident memory after the rounds %ld KiB now, %ld KiB at the peak\n",
                 fuzz::memory_status_kib("VmRSS:"), fuzz::memory_status_kib("VmHWM:"));
    ScrollFigures scroll = scroll_to_bottom(page, grid);
    wait(1000);
    std::fprintf(stderr, "timing: scroll longest frame %.1f\n", scroll.longest_frame_ms);
    std::string late_at = listed_over(scroll.frame_ms, LATE_FRAME_MS);
    if (!late_at.empty())
        std::fprintf(stderr, "figure: late scroll frames (index:ms)%s\n", late_at.c_str());
    std::vector<double> work = scroll.work_ms;
    std::sort(work.begin(), work.end());
    if (!work.empty())
        std::fprintf(stderr,
                     "figure: scroll frame work median %.1f ms, 95th %.1f ms, longest %.1f ms\n",
                     work[work.size() / 2], work[work.size() * 95 / 100], work.back());
    std::string slow = listed_over(scroll.work_ms, 12, &scroll.layout_ms, "layout");
    if (!slow.empty())
        std::fprintf(stderr, "figure: scroll frames over 12 ms of work (index:ms)%s\n",
                     slow.c_str());
    std::vector<double> frames = scroll.frame_ms;
    std::sort(frames.begin(), frames.end());
    size_t late = size_t(
        std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > LATE_FRAME_MS; }));
    if (!frames.empty())
        std::fprintf(stderr, "figure: scroll frame median %.1f ms, 95th %.1f ms, %zu of %zu late\n",
                     frames[frames.size() / 2], frames[frames.size() * 95 / 100], late,
                     frames.size());
    std::fprintf(stderr, "figure: scroll frames %zu, cards built while scrolling %zu\n",
                 scroll.frames, scroll.cards_built);
    std::fprintf(stderr, "figure: resident memory %ld KiB now, %ld KiB at the peak\n",
                 fuzz::memory_status_kib("VmRSS:"), fuzz::memory_status_kib("VmHWM:"));
    window->teardown();
    window->destroy();
    wait(100);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
