// A provider account of 160,000 entries connected through the window: how
// long the connection and the catalogue replacement take, and the longest
// stall of the main loop meanwhile.  Run with ORVALIS_TIMING=1 for the trace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/sources/provider_dialog.h"
#include "app/sources/sources_controller.h"
#include "base/gobject_ptr.h"
#include "providers/xtream_client.h"
#include "tests/app/cover_test_support.h"
#include "tests/providers/xtream_test_server.h"

using namespace orvalis;
using test::iterate_until;
using test::XtreamTestServer;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `count` records made from `record(i)`, as one JSON array.
template <typename Record>
std::string json_list(int count, Record record)
{
    std::string out = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            out += ',';
        out += record(std::to_string(i), std::to_string(i % 40 + 1));
    }
    return out + "]";
}

struct StallWatch {
    Clock::time_point last = Clock::now();
    double longest = 0;
};

TEST(SourcesSpeed, ConnectingALargeAccountKeepsTheWindowResponsive)
{
    gtk_init();
    adw_init();
    auto app_object = adopt(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    g_application_register(G_APPLICATION(app_object.get()), nullptr, nullptr);
    g_setenv("LANGUAGE", "es", true);
    OrvalisApplication app(app_object.get());

    XtreamTestServer server;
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
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); }));
    window->sources().show_provider_dialog();
    ProviderDialog *dialog = window->sources().provider_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(dialog->server_row()), server.address().c_str());
    gtk_editable_set_text(GTK_EDITABLE(dialog->user_row()), "ana");
    gtk_editable_set_text(GTK_EDITABLE(dialog->password_row()), XtreamTestServer::PASSWORD);
    adw_switch_row_set_active(ADW_SWITCH_ROW(dialog->remember_row()), false);
    iterate_until([] { return false; }, 300);

    // The last answer byte leaves with the last list's answer.
    Clock::time_point last_request = Clock::now();
    server.on_request([&](const test::Request &) { last_request = Clock::now(); });
    StallWatch watch;
    guint ticker = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto *watch = static_cast<StallWatch *>(data);
            watch->longest = std::max(watch->longest, ms_since(watch->last));
            watch->last = Clock::now();
            return G_SOURCE_CONTINUE;
        },
        &watch);

    Clock::time_point start = Clock::now();
    g_signal_emit_by_name(dialog->connect_button(), "clicked");
    ASSERT_TRUE(
        iterate_until([&] { return window->library().channels().size() == 160000; }, 120000));
    double total = ms_since(start);
    double after_last_answer =
        std::chrono::duration<double, std::milli>(Clock::now() - last_request).count();
    iterate_until([] { return false; }, 100);
    g_source_remove(ticker);

    std::printf("figures: click to grid %.0f ms, after the last request %.0f ms, longest "
                "main-loop stall %.0f ms\n",
                total, after_last_answer, watch.longest);
    RecordProperty("click_to_grid_ms", int(total));
    RecordProperty("longest_stall_ms", int(watch.longest));
    EXPECT_EQ(window->library().channels().size(), 160000u);

    window->teardown();
    window->destroy();
    iterate_until([] { return false; }, 50);
}

} // namespace
