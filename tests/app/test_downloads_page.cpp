// The downloads area in a real window under Xvfb: downloads from a local
// server through the page's rows, the local library, completion notices on
// a private D-Bus session, links, the preferences and the question before
// closing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "app/downloads/download_strip.h"
#include "app/downloads/downloads_controller.h"
#include "app/downloads/library_row.h"
#include "app/downloads/local_library_view.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/sources/provider_dialog.h"
#include "app/sources/sources_controller.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "downloads/download_manager.h"
#include "downloads/download_naming.h"
#include "downloads/download_notice.h"
#include "providers/credential_store.h"
#include "providers/xtream_client.h"
#include "state/paths.h"
#include "tests/app/cover_test_support.h"
#include "tests/providers/secret_service_session.h"
#include "tests/providers/xtream_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using namespace std::chrono_literals;
using test::iterate_until;

namespace {

// ---- Looking at widgets ----

void walk(GtkWidget *widget, const std::function<void(GtkWidget *)> &visit)
{
    // Visits a widget before its children, depth first, so helpers that keep the first match
    // return the outermost and earliest one in tree order. The next sibling is read after a child
    // has been visited, so a visitor must not remove widgets from the tree.
    visit(widget);
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        walk(child, visit);
}

// Collects labels in tree order. gtk_widget_is_visible tests the visible flag of the label and of
// its ancestors, not whether the label is mapped, so text on a page that a stack is not showing
// can still be returned.
std::vector<std::string> texts_in(GtkWidget *root)
{
    std::vector<std::string> texts;
    walk(root, [&](GtkWidget *w) {
        if (GTK_IS_LABEL(w) && gtk_widget_is_visible(w))
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    });
    return texts;
}

// Matches a substring of a single label, so words split over two labels are not found. A needle
// that ends in a number also matches longer text: "EN TU EQUIPO · 3" is found in "EN TU EQUIPO ·
// 3800" too.
bool has_text(GtkWidget *root, const std::string &needle)
{
    for (const auto &text : texts_in(root))
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

// The visible button with this tooltip inside `root`, or nullptr.
GtkWidget *button_with_tooltip(GtkWidget *root, const std::string &tooltip)
{
    GtkWidget *found = nullptr;
    walk(root, [&](GtkWidget *w) {
        // The tooltip is null for widgets without one, so it is tested before the comparison with
        // a std::string, which must not be given a null pointer.
        const char *tip = gtk_widget_get_tooltip_text(w);
        if (!found && GTK_IS_BUTTON(w) && gtk_widget_is_visible(w) && tip && tooltip == tip)
            found = w;
    });
    return found;
}

// The first text of each row a list view shows, top to bottom.
std::vector<std::string> row_titles(GtkWidget *list)
{
    // A list view recycles its row widgets, so their order as children need not be their order on
    // screen. Each title is kept with its vertical position and the pairs are sorted by it; two
    // rows at the same height would fall back to title order.
    std::vector<std::pair<double, std::string>> rows;
    for (GtkWidget *row = gtk_widget_get_first_child(list); row;
         row = gtk_widget_get_next_sibling(row)) {
        graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), at;
        auto texts = texts_in(row);
        // Skips widgets the list keeps but does not show, rows with no visible label, and rows
        // whose position cannot be expressed in the list's coordinates.
        if (!gtk_widget_get_child_visible(row) || texts.empty() ||
            !gtk_widget_compute_point(row, list, &origin, &at))
            continue;
        rows.emplace_back(at.y, texts.front());
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> titles;
    for (auto &[y, title] : rows)
        titles.push_back(std::move(title));
    return titles;
}

// The row of a list view whose first text is `title`.
GtkWidget *row_titled(GtkWidget *list, const std::string &title)
{
    // Returns the list's direct child, which wraps the row's content, so a search for a button
    // inside it stays within that one row. Rows not shown are passed over as in row_titles.
    for (GtkWidget *row = gtk_widget_get_first_child(list); row;
         row = gtk_widget_get_next_sibling(row)) {
        auto texts = texts_in(row);
        if (gtk_widget_get_child_visible(row) && !texts.empty() && texts.front() == title)
            return row;
    }
    return nullptr;
}

// The mapped list view whose rows include `title`.
GtkWidget *list_showing(GtkWidget *root, const std::string &title)
{
    GtkWidget *found = nullptr;
    walk(root, [&](GtkWidget *w) {
        // Requiring a mapped list matters when several lists exist at once, such as the main
        // library list and the page of one series: the one on a hidden page is ignored even if it
        // holds the title.
        if (found || !GTK_IS_LIST_VIEW(w) || !gtk_widget_get_mapped(w))
            return;
        auto titles = row_titles(w);
        if (std::find(titles.begin(), titles.end(), title) != titles.end())
            found = w;
    });
    return found;
}

void click(GtkWidget *button)
{
    // A fatal assertion leaves this helper alone: for a null button the failure is recorded,
    // nothing is emitted, and the calling test goes on to its next line.
    ASSERT_NE(button, nullptr);
    // Emission runs the handlers before it returns, so a test may check their direct effects, such
    // as an opened dialog, on the next line.
    g_signal_emit_by_name(button, "clicked");
}

// The predicate receives every widget until one matches, so it has to test the type before using a
// type's own calls. The result is null when nothing matches.
template <typename Is>
GtkWidget *first_of(GtkWidget *root, Is is)
{
    GtkWidget *found = nullptr;
    walk(root, [&](GtkWidget *w) {
        if (!found && is(w))
            found = w;
    });
    return found;
}

// The library's search box (each dropdown holds a hidden one of its own).
GtkWidget *library_search(GtkWidget *root)
{
    return first_of(
        root, [](GtkWidget *w) { return GTK_IS_SEARCH_ENTRY(w) && gtk_widget_get_mapped(w); });
}

// The user picking a response; the dialog then closes as a click closes it.
void respond(AdwDialog *dialog, const char *response)
{
    // Emitted without a detail, so it reaches handlers connected to plain "response" and not ones
    // connected to a detailed form such as "response::disk". The handlers finish before the dialog
    // is closed.
    g_signal_emit_by_name(dialog, "response", response);
    adw_dialog_force_close(dialog);
}

AdwDialog *visible_dialog(WindowImpl *window)
{
    return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
}

// Comparing digests instead of contents keeps the message of a failed expectation to two strings
// of 64 hex digits rather than megabytes of binary data.
std::string checksum(const std::string &bytes)
{
    GCharPtr hex(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size()));
    return hex.get();
}

// Repeatable content whose pattern depends on position. Byte 1 is 131, byte 2 is 262 & 255 = 6,
// byte 7 is (917 + 1) & 255 = 150. The i / 7 term stretches the period from 256 to 1792 bytes, and
// neither 8 KiB nor 16 KiB is a multiple of that, so a transfer that repeats or drops one such
// piece gives another checksum.
std::string movie_bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
}

// Builds a catalogue entry that belongs to no provider account: the url is a plain address on the
// test's own server. The tests look its download up again through id().
Channel movie(const std::string &name, const std::string &url)
{
    Channel channel;
    channel.name = name;
    channel.url = url;
    channel.content_type = "movie";
    channel.group = "Cine";
    return channel;
}

// ---- A notification service on the private session bus ----

const char *NOTIFICATIONS_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// One received Notify call. The id is what the sender got back, and it is also what
// CloseNotification and ActionInvoked carry later.
struct Notice {
    uint32_t id;
    std::string summary;
    std::string body;
    std::vector<std::string> actions; // key, label, key, label…
};

// Stands in for the desktop's notification daemon. It has a bus connection of its own, separate
// from the application's, and GDBus dispatches its calls on the main context that was current at
// construction. Calls are therefore answered while the test runs the main loop, and shown and
// closed need no lock.
class NotificationService
{
  public:
    NotificationService()
    {
        // Without a session bus address, or without a connection to it, construction stops early
        // with _bus and _info still null; the destructor allows for that.
        GError *error = nullptr;
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!address) {
            g_clear_error(&error);
            return;
        }
        // The message bus flag makes GDBus send the initial Hello, which gives this connection its
        // unique name; without it the daemon would refuse the calls that follow.
        _bus = adopt(g_dbus_connection_new_for_address_sync(
            address.get(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        g_clear_error(&error);
        if (!_bus)
            return;
        _info = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {method, nullptr, nullptr, {}};
        // The object is registered before the name is requested. As soon as the name has an owner
        // a client may call it, and the path has to answer by then.
        g_dbus_connection_register_object(_bus.get(), "/org/freedesktop/Notifications",
                                          _info->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant *reply = g_dbus_connection_call_sync(
            _bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // The call returns a new reference on success and null on failure, so it is dropped only
        // when there is one.
        if (reply)
            g_variant_unref(reply);
    }
    ~NotificationService()
    {
        if (_info)
            g_dbus_node_info_unref(_info);
    }

    // The user pressing a notice's button.
    void invoke(uint32_t id, const std::string &key)
    {
        // A null destination broadcasts the signal to whoever subscribed to it. Emitting merely
        // queues the message; the flush waits until it is written, after which the test still has
        // to run the main loop for the application to receive it.
        g_dbus_connection_emit_signal(_bus.get(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, key.c_str()), nullptr);
        g_dbus_connection_flush_sync(_bus.get(), nullptr, nullptr);
    }

    // In order of arrival. Nothing is removed when a notice is closed, so the entry at index n
    // keeps id n + 1 and the size counts every notice sent so far.
    std::vector<Notice> shown;
    std::vector<uint32_t> closed;

  private:
    static void method(GDBusConnection *, const char *, const char *, const char *,
                       const char *name, GVariant *parameters, GDBusMethodInvocation *invocation,
                       gpointer data)
    {
        // The service pointer comes back as the user data given at registration. One handler
        // serves all four declared methods and tells them apart by name.
        auto *self = static_cast<NotificationService *>(data);
        std::string call = name;
        if (call == "Notify") {
            const char *summary, *body;
            GVariantIter *actions;
            // The & forms borrow strings that point into the parameters, so they are copied into
            // the Notice before returning. The null arguments skip the application name, replaced
            // id, icon, hints and timeout; a call that replaces an earlier notice is thus recorded
            // as a new one.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary,
                          &body, &actions, nullptr, nullptr);
            // Ids follow the count: the first notice gets 1 and the second 2. Starting from 1
            // matters because the notification standard does not allow an id of zero.
            Notice notice{uint32_t(self->shown.size() + 1), summary, body, {}};
            const char *action;
            while (g_variant_iter_next(actions, "&s", &action))
                notice.actions.emplace_back(action);
            // The array iterator was allocated by g_variant_get and belongs to this function,
            // unlike the borrowed strings.
            g_variant_iter_free(actions);
            self->shown.push_back(notice);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
        } else if (call == "CloseNotification") {
            uint32_t id;
            g_variant_get(parameters, "(u)", &id);
            self->closed.push_back(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (call == "GetCapabilities") {
            // A client may ask for this list before it sends buttons, so "actions" has to be in it
            // for the play button to be testable.
            const char *caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            // GetServerInformation is the one declared method left here, and it has to answer with
            // four strings to match the signature in the XML.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "test", "orvalis", "1", "1.2"));
        }
    }

    GObjectPtr<GDBusConnection> _bus;
    // Owned, and null until a connection was made. The interface description registered on the bus
    // is part of it.
    GDBusNodeInfo *_info = nullptr;
};

// ---- The fixture ----

class DownloadsPageTest : public ::testing::Test
{
  protected:
    // GoogleTest calls the static function found in the fixture class itself, so a derived fixture
    // that declares its own replaces this one and can start the session with a keyring.
    static void SetUpTestSuite() { start(false); }

    static void start(bool with_keyring)
    {
        // The bus first: the application registers on it, and its
        // notifications go through it.
        session = new test::SecretServiceSession(with_keyring);
        gtk_init();
        adw_init();
        // Non-unique means that registering neither claims the application id on the bus nor
        // forwards to an instance that holds it, so other processes with the same id do not
        // interfere. The test of the second start needs the opposite and makes its own
        // application.
        app_object =
            adopt(adw_application_new("org.orvalis.DownloadsTest", G_APPLICATION_NON_UNIQUE));
        g_application_register(G_APPLICATION(app_object.get()), nullptr, nullptr);
    }

    // The pointer is cleared as the session is deleted, so nothing stale remains for the next
    // suite that calls start.
    static void TearDownTestSuite() { delete std::exchange(session, nullptr); }

    void SetUp() override
    {
        // A session that could not start skips the tests instead of failing them. The skip returns
        // from this function alone: app stays null, and the SetUp of a derived fixture continues
        // after its call to this one.
        if (!session->failure().empty())
            GTEST_SKIP() << session->failure();
        // The expected texts in these tests are Spanish. Both the environment variable and the
        // program's own setting are set again for each test, because one of them switches the
        // language.
        g_setenv("LANGUAGE", "es", true);
        set_language("es");
        app = std::make_unique<OrvalisApplication>(app_object.get());
    }

    void TearDown() override
    {
        // app is null after a skipped SetUp, and its window is null when a test has closed it
        // already. Where a window is left, teardown comes before destroy.
        if (app && app->window) {
            app->window->teardown();
            app->window->destroy();
        }
        // A condition that is never true keeps the main loop running up to the limit, which gives
        // work deferred by the destruction a chance to run before the fixture's members go.
        iterate_until([] { return false; }, 50);
    }

    // Opens the window through the application as a normal start would. Stored downloads have to
    // be on disk before this call, and the wait until it is mapped matters to the helpers that
    // ignore unmapped widgets.
    WindowImpl *open_window()
    {
        WindowImpl *window = app->create_window({});
        watch(window);
        window->present();
        iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); });
        return window;
    }

    // Every window gets fast retries and a recorder in place of the player.
    void watch(WindowImpl *window)
    {
        // The three waits between attempts add up to 300 ms, so a download that keeps failing
        // reaches its error state well within a test's time limit.
        TransferTimings timings;
        timings.connect_timeout = 2s;
        timings.retry_delays = {50ms, 100ms, 150ms};
        window->downloads().manager().set_transfer_timings(timings);
        // Playback ends in the played vector instead of a media player. The callback holds a
        // pointer to the fixture, and the second argument is not recorded.
        window->downloads().set_player(
            [this](const Channel &entry, const std::string &) { played.push_back(entry); });
    }

    // More than a getter: it switches the window to the downloads view, and entering that view has
    // effects of its own, such as withdrawing pending notices.
    GtkWidget *page(WindowImpl *window)
    {
        window->downloads().open_view();
        return window->downloads().widget();
    }

    // A movie served in small paced pieces, with Range support for resumes.
    void serve_movie(const std::string &path, const std::string &bytes, size_t chunk = 16 * 1024,
                     std::chrono::milliseconds pause = 10ms)
    {
        // The handler keeps its own copy of the bytes, so the caller's string may go away while
        // the route is still in use. The piece size and the pause set how long a transfer lasts at
        // the least, which is what lets a test act in the middle of it.
        server.route(path, [bytes, chunk, pause](const test::Request &request) {
            auto response = test::HttpServer::ranged(request, bytes);
            response.chunk = chunk;
            response.chunk_pause = pause;
            return response;
        });
    }

    // Returns a snapshot by value, so a waiting loop has to call it again on each turn to see
    // progress. It is empty once the download has been cancelled and removed.
    std::optional<DownloadItem> item_of(WindowImpl *window, const Channel &entry)
    {
        return window->downloads().manager().find(entry.id());
    }

    // Also false when the item does not exist, so a wait for a status cannot succeed on a removed
    // download.
    bool status_is(WindowImpl *window, const Channel &entry, const char *status)
    {
        auto item = item_of(window, entry);
        return item && item->status == status;
    }

    // Shared by the tests of a suite, and the same variables serve the derived fixture. The
    // session is a raw pointer so that it ends with the suite and not at program exit; the
    // application stays until the next suite replaces it.
    static inline test::SecretServiceSession *session = nullptr;
    static inline GObjectPtr<AdwApplication> app_object;
    // Made anew for each test around the shared AdwApplication, so windows and their state do not
    // carry over.
    std::unique_ptr<OrvalisApplication> app;
    test::HttpServer server;
    // Filled by the callback that watch installs, one entry for each playback request, in order.
    std::vector<Channel> played;
};

// Takes one download through queue, progress, pause, resume and cancel by way of the row's
// buttons, and checks both the stored item and the texts on the page after each step.
TEST_F(DownloadsPageTest, QueuedMovieMovesPausesResumesAndCancels)
{
    // 3 MiB in pieces of 8 KiB is 384 pieces, and with 10 ms between them the transfer lasts at
    // least about 3.8 seconds. A much smaller file could finish before the pause button is
    // pressed.
    const std::string bytes = movie_bytes(3 * 1024 * 1024);
    serve_movie("/movie/", bytes, 8 * 1024, 10ms);
    WindowImpl *window = open_window();
    GtkWidget *root = page(window);
    EXPECT_TRUE(has_text(root, "Tu biblioteca local está vacía"));
    Channel film = movie("Película lenta (2020)", server.url("/movie/lenta.mp4"));

    window->queue_download(film);
    EXPECT_TRUE(has_text(GTK_WIDGET(window->gobj()), "Descarga en cola"));
    EXPECT_EQ(window->download_states()[film.id()].empty(), false);
    // Speed and remaining time need bytes to have arrived, so this text shows that the transfer is
    // moving and not merely queued.
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "/s · faltan"); }, 10000))
        << "no speed shown";
    {
        // Reports change texts, never a tooltip: setting one, even to the
        // same text, makes GTK ask the display server where the pointer is
        // and wait for the answer.
        size_t tooltip_sets = 0;
        // The references keep each widget valid until its handler is disconnected below, even if
        // the page drops the widget during the reports.
        std::vector<GObjectPtr<GtkWidget>> watched;
        walk(GTK_WIDGET(window->gobj()), [&](GtkWidget *w) {
            // The unary plus turns the lambda into a plain function pointer, which is what a C
            // callback macro needs. The counter travels as the user data.
            g_signal_connect(w, "notify::tooltip-text",
                             G_CALLBACK(+[](GObject *, GParamSpec *, size_t *sets) { ++*sets; }),
                             &tooltip_sets);
            watched.push_back(retain(w));
        });
        // Waiting for three more change idles lets several progress reports pass through the page
        // while the tooltips are counted. Requiring the running state confirms that the download
        // was still under way at the end of the wait.
        uint64_t idles = window->downloads().change_idles();
        ASSERT_TRUE(iterate_until([&] {
            auto item = item_of(window, film);
            return window->downloads().change_idles() >= idles + 3 && item &&
                   item->status == "running";
        }));
        // The counter is local to this block, and the clicks further down may well set tooltips,
        // so the handlers must be gone before it goes out of scope.
        for (const auto &w : watched)
            g_signal_handlers_disconnect_by_data(w.get(), &tooltip_sets);
        EXPECT_EQ(tooltip_sets, 0u);
    }
    EXPECT_TRUE(has_text(root, "EN CURSO · 1"));
    EXPECT_EQ(window->downloads().active_count(), 1u);
    EXPECT_EQ(window->downloads().badge_tooltip(), "1 descarga en curso");
    EXPECT_FALSE(has_text(root, "Tu biblioteca local está vacía"));

    click(button_with_tooltip(root, "Pausar la descarga"));
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "En pausa · "); }));
    // A paused download is kept in the list but does not count as active.
    EXPECT_EQ(window->downloads().active_count(), 0u);
    // The byte count at the pause is the baseline for the resume: the wait below asks for more
    // than this, so a row that merely says it is running does not satisfy it.
    int64_t paused_at = item_of(window, film)->downloaded_bytes;
    EXPECT_GT(paused_at, 0);

    click(button_with_tooltip(root, "Reanudar la descarga"));
    ASSERT_TRUE(iterate_until([&] {
        auto item = item_of(window, film);
        return item && item->status == "running" && item->downloaded_bytes > paused_at;
    }));
    // Read while the item exists, since cancelling removes the item and its path could not be
    // asked for afterwards.
    std::string partial = item_of(window, film)->partial_path();
    EXPECT_TRUE(fs::exists(partial));

    click(button_with_tooltip(root, "Cancelar la descarga"));
    // The item and its partial file need not disappear in the same turn, so each has its own wait,
    // as has the empty page that follows.
    ASSERT_TRUE(iterate_until([&] { return !item_of(window, film); }));
    EXPECT_TRUE(iterate_until([&] { return !fs::exists(partial); }));
    EXPECT_TRUE(iterate_until([&] { return has_text(root, "Tu biblioteca local está vacía"); }));
    EXPECT_EQ(visible_dialog(window), nullptr); // cancelling never asks
}

TEST_F(DownloadsPageTest, FailuresShowTheirCodeAndRetryFinishesIntoTheLibrary)
{
    const std::string bytes = movie_bytes(200 * 1024);
    // Atomic because the test changes it while the server's handler may be reading it for a
    // request.
    std::atomic<bool> broken{true};
    server.route("/movie/", [&](const test::Request &request) {
        if (broken) {
            test::Response response;
            response.status = 500;
            return response;
        }
        return test::HttpServer::ranged(request, bytes);
    });
    WindowImpl *window = open_window();
    GtkWidget *root = page(window);
    Channel film = movie("Estreno (2021)", server.url("/movie/estreno.mp4"));
    window->queue_download(film);
    // The error state comes after the configured retries are used up, not with the first refused
    // request.
    ASSERT_TRUE(iterate_until([&] { return status_is(window, film, "error"); }, 15000));
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "ORV-D"); }));
    EXPECT_TRUE(has_text(root, "PENDIENTES · 1"));
    EXPECT_NE(button_with_tooltip(root, "Quitar de las descargas"), nullptr);

    // The server is mended before the click, so the manual retry meets a working route.
    broken = false;
    click(button_with_tooltip(root, "Intentar de nuevo"));
    ASSERT_TRUE(iterate_until([&] { return status_is(window, film, "done"); }, 15000));
    // The finished file leaves the strip and is in the library in one change.
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "EN TU EQUIPO · 1"); }));
    EXPECT_FALSE(has_text(root, "PENDIENTES"));
    EXPECT_TRUE(iterate_until([&] { return has_text(root, "Estreno"); }));
    auto file = window->downloaded_file(film.id());
    ASSERT_TRUE(file);
    // Compares the whole file, so leftovers from the failed attempts would show as a different
    // checksum.
    EXPECT_EQ(checksum(test::read_file(*file)), checksum(bytes));

    // Queueing it again is refused: it is there already.
    window->queue_download(film);
    EXPECT_EQ(window->downloads().manager().items().size(), 1u);

    // Playing from the library plays the file on disk.
    GtkWidget *play = button_with_tooltip(root, "Reproducir");
    click(play);
    // The recorder runs inside the click's emission, so no turn of the main loop is needed before
    // looking at what was played.
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].url, file_uri(*file));
    // The url now names the local file, but the entry still carries the id it had as a remote
    // film, so whatever is keyed by that id continues to match.
    EXPECT_EQ(played[0].id(), film.id());
}

TEST_F(DownloadsPageTest, AnUnwritableFolderFailsWithADiskCode)
{
    WindowImpl *window = open_window();
    // A file where the download folder should be: nothing can be created.
    fs::path blocked = test::test_root() / "bloqueada";
    // A regular file in the place of a directory makes creation fail for every user. Taking away
    // permission bits would not stop a process that runs as root.
    test::write_file(blocked, "not a folder");
    window->library().remember_download_dir(blocked.string());
    // The folder is set twice: the library holds the remembered setting, and the manager that is
    // already running has to be told its new root.
    window->downloads().manager().set_root(blocked);
    serve_movie("/movie/", movie_bytes(1024));
    GtkWidget *root = page(window);
    Channel film = movie("Sin sitio", server.url("/movie/sitio.mp4"));
    window->queue_download(film);
    ASSERT_TRUE(iterate_until([&] { return status_is(window, film, "error"); }, 15000));
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "ORV-D4"); }));
}

// Finished files written as downloads.json holds them, with files on disk.
void write_done_items(const std::vector<std::tuple<std::string, std::string, std::string,
                                                   std::string, std::string, int>> &rows)
{
    // Each row becomes one finished item. Values are put into the JSON without escaping, so ids
    // and titles must hold no quotes or backslashes. The store is read when a window is created,
    // so this has to be called before that.
    std::string json = "{\"items\": [";
    bool first = true;
    for (const auto &[id, title, kind, series, season, added] : rows) {
        fs::path file = test::test_root() / "Vídeos" / (id + ".mp4");
        // One number gives size and age. With added = 1 the file is 1024 * 2 = 2048 bytes, the
        // same total is stored in the item, and added_at is 1001; a larger number thus means a
        // newer and bigger file.
        test::write_file(file, std::string(size_t(1024 * (added + 1)), 'x'));
        json += std::string(first ? "" : ",") + "{\"id\":\"" + id + "\",\"title\":\"" + title +
                "\",\"source\":\"http://127.0.0.1/" + id + ".mp4\",\"path\":\"" + file.string() +
                "\",\"kind\":\"" + kind + "\",\"series\":\"" + series + "\",\"season\":\"" +
                season + "\",\"total_bytes\":" + std::to_string(1024 * (added + 1)) +
                ",\"downloaded_bytes\":" + std::to_string(1024 * (added + 1)) +
                ",\"status\":\"done\",\"added_at\":" + std::to_string(1000 + added) + "}";
        first = false;
    }
    test::write_file(test::test_root() / "data/orvalis/downloads.json", json + "]}");
}

// A 2 MiB tmpfs mounted for one test.  The test process already runs in a
// private mount namespace of its own (tools/env), which this checks by
// making the mount private too; elsewhere (no right to mount) it is absent.
class SmallDisk
{
  public:
    explicit SmallDisk(fs::path where) : _where(std::move(where))
    {
        // The mount point has to exist before anything can be mounted on it.
        fs::create_directories(_where);
        // mount returns zero on success. Without the privilege to mount it fails, and the object
        // then reports itself as not mounted instead of ending the test.
        _mounted = mount("tmpfs", _where.c_str(), "tmpfs", 0, "size=2m") == 0;
        // If the mount cannot be made private it is undone at once, so that no mount is kept that
        // might spread to other namespaces.
        if (_mounted && mount(nullptr, _where.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
            umount2(_where.c_str(), MNT_DETACH);
            _mounted = false;
        }
    }
    ~SmallDisk()
    {
        // A lazy unmount detaches the file system even while files on it are open. That is needed
        // here because the object dies with the test body, before TearDown closes the window and
        // its download manager.
        if (_mounted)
            umount2(_where.c_str(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }

  private:
    fs::path _where;
    bool _mounted = false;
};

TEST_F(DownloadsPageTest, AFullDiskFailsWithItsCodeInTheRow)
{
    // The disk holds 2 MiB and the film has 3 MiB, so writing runs out of room about two thirds of
    // the way through.
    SmallDisk disk(test::test_root() / "pequeño");
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here; the unwritable folder case stands in";
    WindowImpl *window = open_window();
    window->library().remember_download_dir((test::test_root() / "pequeño").string());
    window->downloads().manager().set_root(test::test_root() / "pequeño");
    server.route("/movie/", [bytes = movie_bytes(3 * 1024 * 1024)](const test::Request &request) {
        auto response = test::HttpServer::ranged(request, bytes);
        // No size announced: the disk fills while the bytes arrive.
        response.send_content_length = false;
        return response;
    });
    GtkWidget *root = page(window);
    Channel film = movie("Demasiado grande", server.url("/movie/grande.mp4"));
    window->queue_download(film);
    ASSERT_TRUE(iterate_until([&] { return status_is(window, film, "error"); }, 20000));
    // Asks for the exact code, whereas the unwritable folder case accepts any code that begins
    // with ORV-D4.
    EXPECT_EQ(item_of(window, film)->code, "ORV-D401");
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "ORV-D401 · "); }));
    EXPECT_NE(button_with_tooltip(root, "Intentar de nuevo"), nullptr);
}

// The real program started a second time with a link: GApplication hands
// the link over the private session bus to the running instance, which
// plays the file it names.
TEST_F(DownloadsPageTest, ASecondStartHandsItsLinkToTheRunningInstance)
{
    // Stored before the window exists, so the running instance knows the token that the second
    // process sends.
    write_done_items({{"m1", "Enlace", "movie", "", "", 1}});
    // Uses the program's real id and is unique, unlike the fixture's application; otherwise the
    // second process would not find it on the bus. The open flag is what lets GApplication pass
    // links on.
    auto primary = adopt(adw_application_new(APP_ID, G_APPLICATION_HANDLES_OPEN));
    OrvalisApplication running(primary.get());
    // Handlers are installed before registration, since messages from other processes can arrive
    // as soon as the id is owned.
    running.install();
    GError *error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(primary.get()), nullptr, &error))
        << (error ? error->message : "");
    // A remote result would mean that another process already owns the id and that the link would
    // be delivered there instead of here.
    ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(primary.get())));
    WindowImpl *window = running.create_window({});
    watch(window);
    window->present();
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); }));

    std::string link = "orvalis://play/" + notice_token("m1");
    auto second = adopt(
        g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, ORVALIS_PROGRAM, link.c_str(), nullptr));
    ASSERT_TRUE(second) << (error ? error->message : "");
    // Written by the callback once the process ends, so it has to outlive the wait below.
    bool ended = false;
    g_subprocess_wait_async(
        second.get(), nullptr,
        +[](GObject *, GAsyncResult *, gpointer ended) { *static_cast<bool *>(ended) = true; },
        &ended);
    // The exit of the second process and the arrival of its link may come in either order, so both
    // are awaited together. A clean exit is then checked in two steps, because the exit status has
    // meaning only for a process that ended normally.
    ASSERT_TRUE(iterate_until([&] { return ended && !played.empty(); }, 20000));
    EXPECT_TRUE(g_subprocess_get_if_exited(second.get()));
    EXPECT_EQ(g_subprocess_get_exit_status(second.get()), 0);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].name, "Enlace");
    EXPECT_EQ(played[0].url, file_uri((test::test_root() / "Vídeos" / "m1.mp4").string()));
    // This window belongs to the local application and not to the fixture's, so TearDown does not
    // see it. It has to be closed, and the pointer seen to clear, before the local objects go out
    // of scope.
    window->teardown();
    window->destroy();
    iterate_until([&] { return running.window == nullptr; });
}

TEST_F(DownloadsPageTest, LocalLibraryGroupsSortsAndRemoves)
{
    // Four files make three entries, because the two episodes share one series row.
    write_done_items({
        {"m1", "Ágata", "movie", "", "", 1},
        {"e1", "Norte 1x01", "episode", "Norte", "Temporada 1", 2},
        {"e2", "Norte 1x02", "episode", "Norte", "Temporada 1", 3},
        {"m2", "Zeta", "movie", "", "", 4},
    });
    WindowImpl *window = open_window();
    GtkWidget *root = page(window);
    ASSERT_TRUE(has_text(root, "EN TU EQUIPO · 3"));
    EXPECT_TRUE(iterate_until([&] { return has_text(root, "Serie · 2 episodios"); }));

    // Name order puts Ágata first; the series page lists both episodes.
    GtkWidget *list = list_showing(root, "Norte");
    ASSERT_NE(list, nullptr);
    // The list starts with the newest first: Zeta was added at 4, the episodes at 2 and 3, and
    // Ágata at 1.
    EXPECT_TRUE(iterate_until([&] {
        return row_titles(list) == std::vector<std::string>{"Zeta", "Norte", "Ágata"};
    })) << testing::PrintToString(row_titles(list));
    // Found by its tooltip because the page has more than one dropdown. button_with_tooltip does
    // not help here, as a GtkDropDown is not a GtkButton.
    GtkWidget *sort = nullptr;
    walk(root, [&](GtkWidget *w) {
        const char *tip = gtk_widget_get_tooltip_text(w);
        if (GTK_IS_DROP_DOWN(w) && tip && std::string(tip) == "Ordenar")
            sort = w;
    });
    ASSERT_NE(sort, nullptr);
    gtk_drop_down_set_selected(GTK_DROP_DOWN(sort), 1);
    ASSERT_TRUE(iterate_until([&] {
        // Ágata in first place shows that names are compared by language rules. By bytes, an
        // accented capital would sort after Zeta.
        return row_titles(list) == std::vector<std::string>{"Ágata", "Norte", "Zeta"};
    })) << testing::PrintToString(row_titles(list));

    // Typing in the search box narrows the list as the words come.
    GtkWidget *search = library_search(root);
    ASSERT_NE(search, nullptr);
    int position = 0;
    for (const char *typed : {"n", "o", "r"}) {
        // The call moves position past the inserted text, so the three letters land one after
        // another and spell "nor".
        gtk_editable_insert_text(GTK_EDITABLE(search), typed, -1, &position);
        iterate_until([] { return false; }, 40);
    }
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "EN TU EQUIPO · 1 de 3"); }));
    EXPECT_EQ(row_titles(list), std::vector<std::string>{"Norte"});
    EXPECT_TRUE(gtk_widget_has_css_class(search, "filter-active"));
    // Neither title contains this word, yet both films match: the search covers more than the
    // title, and it finds the accented "Película" from unaccented typing.
    gtk_editable_set_text(GTK_EDITABLE(search), "pelicula");
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "EN TU EQUIPO · 2 de 3"); }));
    EXPECT_EQ(row_titles(list), (std::vector<std::string>{"Ágata", "Zeta"}));
    // Blanks alone count as no search: the full count returns and the field loses its active
    // style.
    gtk_editable_set_text(GTK_EDITABLE(search), "  ");
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "EN TU EQUIPO · 3"); }));
    EXPECT_FALSE(gtk_widget_has_css_class(search, "filter-active"));

    // Position 1 is Norte in name order, between Ágata at 0 and Zeta at 2. This depends on the
    // sort chosen above and on the search being cleared.
    g_signal_emit_by_name(list, "activate", 1u);
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "Norte 1x02"); }));
    EXPECT_TRUE(has_text(root, "Norte 1x01"));

    // Removing one episode closes the series page; the other stays a row.
    GtkWidget *series_list = list_showing(root, "Norte 1x01");
    ASSERT_NE(series_list, nullptr);
    EXPECT_EQ(row_titles(series_list), (std::vector<std::string>{"Norte 1x01", "Norte 1x02"}));
    // Both episode rows have a remove button with the same tooltip, so the row is found first and
    // the button is looked up inside it.
    GtkWidget *first_episode = row_titled(series_list, "Norte 1x01");
    ASSERT_NE(first_episode, nullptr);
    click(button_with_tooltip(first_episode, "Quitar de las descargas"));
    AdwDialog *ask = visible_dialog(window);
    ASSERT_TRUE(ask && ADW_IS_ALERT_DIALOG(ask));
    // This response removes the file as well as the entry, which the check on e1.mp4 below
    // confirms.
    respond(ask, "disk");
    // The count remains three: Ágata, Zeta and the episode that is left. With one episode there is
    // no group, so it appears under its own title instead of as a series row.
    ASSERT_TRUE(iterate_until([&] { return has_text(root, "EN TU EQUIPO · 3"); }));
    EXPECT_FALSE(fs::exists(test::test_root() / "Vídeos/e1.mp4"));
    EXPECT_TRUE(iterate_until([&] { return has_text(root, "Norte 1x02"); }));
    EXPECT_FALSE(has_text(root, "2 episodios"));

    // A finished file deleted behind the program's back goes without asking.
    fs::remove(test::test_root() / "Vídeos/m2.mp4");
    // There is no file left to decide about, so no dialog opens and the entry simply goes.
    window->downloads().remove_download("m2");
    EXPECT_EQ(visible_dialog(window), nullptr);
    ASSERT_TRUE(iterate_until([&] { return !window->downloads().manager().find("m2"); }));
}

TEST_F(DownloadsPageTest, FinishedDownloadsAreAnnouncedWithdrawnAndPlayedFromTheNotice)
{
    // Created before the window so that the notification name has an owner by the time the first
    // download finishes.
    NotificationService notices;
    serve_movie("/movie/", movie_bytes(64 * 1024));
    WindowImpl *window = open_window();
    auto finish = [&](const char *title, const char *file) {
        Channel film = movie(title, server.url(std::string("/movie/") + file));
        window->queue_download(film);
        // An EXPECT and not an ASSERT, because this lambda returns a value and a fatal assertion
        // can only be used in a function that returns void.
        EXPECT_TRUE(iterate_until([&] { return status_is(window, film, "done"); }, 15000));
        // The notice travels over the bus after the item is done, so the main loop runs on for a
        // while. The same wait gives an unwanted notice time to arrive, which the last check of
        // this test relies on.
        iterate_until([] { return false; }, 300);
        return film;
    };
    finish("Primera (2022)", "primera.mp4");
    ASSERT_EQ(notices.shown.size(), 1u);
    EXPECT_EQ(notices.shown[0].summary, "Descarga completada");
    EXPECT_EQ(notices.shown[0].body, "Primera (2022)");
    // Entering the downloads view takes every pending notice back.
    page(window);
    ASSERT_TRUE(iterate_until([&] { return notices.closed.size() == 1; }));
    EXPECT_EQ(notices.closed[0], notices.shown[0].id);

    // Leaves the downloads view, so the second film finishes while the user is looking at
    // something else.
    window->show_library();
    Channel second = finish("Segunda (2022)", "segunda.mp4");
    ASSERT_EQ(notices.shown.size(), 2u);
    // A reference into the vector, valid until another notice is recorded; it is not used after
    // the third download starts.
    const Notice &notice = notices.shown[1];
    std::string key;
    // Keys sit at even positions with their labels right after them. The bound i + 1 keeps the
    // label in range even if the list had an odd length.
    for (size_t i = 0; i + 1 < notice.actions.size(); i += 2)
        if (notice.actions[i + 1] == "Reproducir")
            key = notice.actions[i];
    ASSERT_FALSE(key.empty());
    notices.invoke(notice.id, key);
    ASSERT_TRUE(iterate_until([&] { return !played.empty(); }));
    EXPECT_EQ(played[0].id(), second.id());
    EXPECT_EQ(played[0].url, file_uri(*window->downloaded_file(second.id())));

    // With notices off nothing is shown.
    window->library().download_notify = false;
    finish("Callada (2022)", "callada.mp4");
    EXPECT_EQ(notices.shown.size(), 2u);
}

TEST_F(DownloadsPageTest, LinksPlayAKnownTokenAndOtherwiseOpenTheLibrary)
{
    write_done_items({{"m1", "Enlace", "movie", "", "", 1}});
    WindowImpl *window = open_window();
    // The slash at the end is part of the case: the token has to be recognised with it.
    window->open_link("orvalis://play/" + notice_token("m1") + "/");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].name, "Enlace");

    window->show_library();
    window->open_link("orvalis://play/0000000000000000");
    // The count stays at one, so the unknown token played nothing; what it did was bring the
    // downloads page to the front.
    EXPECT_EQ(played.size(), 1u);
    GtkStack *stack = GTK_STACK(gtk_widget_get_parent(window->downloads().widget()));
    EXPECT_EQ(gtk_stack_get_visible_child(stack), window->downloads().widget());

    // Another scheme changes nothing.
    GtkWidget *before = gtk_stack_get_visible_child(stack);
    // The token is a valid one, so the scheme is the one thing that can make this link be ignored.
    window->open_link("https://play/" + notice_token("m1"));
    EXPECT_EQ(gtk_stack_get_visible_child(stack), before);
    EXPECT_EQ(played.size(), 1u);
}

TEST_F(DownloadsPageTest, LanguageChangeRebuildsTheWindowAndTheDownloadGoesOn)
{
    // 2 MiB in pieces of 16 KiB is 128 pieces, and at 15 ms each that is at least about 1.9
    // seconds, during which the window is replaced.
    const std::string bytes = movie_bytes(2 * 1024 * 1024);
    serve_movie("/movie/", bytes, 16 * 1024, 15ms);
    WindowImpl *window = open_window();
    Channel film = movie("Sigue (2020)", server.url("/movie/sigue.mp4"));
    window->queue_download(film);
    ASSERT_TRUE(iterate_until([&] {
        auto item = item_of(window, film);
        return item && item->downloaded_bytes > 100 * 1024;
    }));

    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.preferences", nullptr);
    AdwDialog *dialog = visible_dialog(window);
    ASSERT_TRUE(dialog && ADW_IS_PREFERENCES_DIALOG(dialog));
    // Relies on the language row being the first combo row in the preferences dialog.
    GtkWidget *language =
        first_of(GTK_WIDGET(dialog), [](GtkWidget *w) { return ADW_IS_COMBO_ROW(w); });
    ASSERT_NE(language, nullptr);
    adw_combo_row_set_selected(ADW_COMBO_ROW(language), 2); // English

    // The old window may be gone by now. Its pointer is compared here but not followed, and the
    // rest of the test works with the new one.
    ASSERT_TRUE(iterate_until([&] { return app->window && app->window != window; }, 10000));
    WindowImpl *fresh = app->window;
    // The recorder and the short timings were given to the old window's controller, so the new one
    // needs them again.
    watch(fresh);
    ASSERT_TRUE(iterate_until([&] {
        AdwDialog *again = visible_dialog(fresh);
        return again && ADW_IS_PREFERENCES_DIALOG(again);
    }));
    EXPECT_TRUE(has_text(GTK_WIDGET(visible_dialog(fresh)), "Language"));
    EXPECT_EQ(fresh->library().language, "en");

    // The same entry id is found through the new window, so the download was carried over and not
    // queued a second time.
    ASSERT_TRUE(iterate_until([&] { return status_is(fresh, film, "done"); }, 20000));
    auto file = fresh->downloaded_file(film.id());
    ASSERT_TRUE(file);
    EXPECT_EQ(checksum(test::read_file(*file)), checksum(bytes));
    set_language("es");
}

TEST_F(DownloadsPageTest, ClosingWhileDownloadingAsksThenKeepsThePartialFile)
{
    // 4 MiB in pieces of 8 KiB is 512 pieces; at 20 ms each the transfer takes at least about ten
    // seconds, so it is still running through both attempts to close.
    const std::string bytes = movie_bytes(4 * 1024 * 1024);
    serve_movie("/movie/", bytes, 8 * 1024, 20ms);
    WindowImpl *window = open_window();
    Channel film = movie("Cierre (2020)", server.url("/movie/cierre.mp4"));
    window->queue_download(film);
    ASSERT_TRUE(iterate_until([&] {
        auto item = item_of(window, film);
        return item && item->downloaded_bytes > 0;
    }));
    std::string partial = item_of(window, film)->partial_path();

    gtk_window_close(window->gobj());
    // The close request is handled before gtk_window_close returns, so the question can be looked
    // up without running the main loop.
    AdwDialog *ask = visible_dialog(window);
    ASSERT_TRUE(ask && ADW_IS_ALERT_DIALOG(ask));
    EXPECT_STREQ(adw_alert_dialog_get_heading(ADW_ALERT_DIALOG(ask)), "Hay descargas en curso");
    EXPECT_NE(
        std::string(adw_alert_dialog_get_body(ADW_ALERT_DIALOG(ask))).find("1 descarga se pausará"),
        std::string::npos);
    respond(ask, "cancel");
    // Gives a mistaken close time to happen, so that finding the window and the running download
    // afterwards means something.
    iterate_until([] { return false; }, 100);
    EXPECT_EQ(app->window, window);
    EXPECT_TRUE(status_is(window, film, "running"));

    gtk_window_close(window->gobj());
    ask = visible_dialog(window);
    ASSERT_TRUE(ask && ADW_IS_ALERT_DIALOG(ask));
    respond(ask, "close");
    ASSERT_TRUE(iterate_until([&] { return app->window == nullptr; }));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0u);
    // Read after the window has gone, when the final state has been saved. The interrupted item is
    // stored as queued and not as paused, so it can go on at the next start.
    std::string stored = test::read_file(test::test_root() / "data/orvalis/downloads.json");
    EXPECT_NE(stored.find("\"queued\""), std::string::npos) << stored;
}

} // namespace

namespace {

// The figures the change path and the library are held to: idles scheduled
// for progress, the main loop's longest stall with three downloads at full
// speed, and the time a library of 5,000 files takes to show.
TEST_F(DownloadsPageTest, Figures)
{
    const std::string bytes = movie_bytes(24 * 1024 * 1024);
    // Served without the pacing used in the other tests, so the transfers run as fast as both ends
    // allow.
    server.serve_bytes("/fast/a.mp4", bytes);
    server.serve_bytes("/fast/b.mp4", bytes);
    server.serve_bytes("/fast/c.mp4", bytes);
    WindowImpl *window = open_window();
    window->library().download_concurrency = 3;
    // As with the download folder, the stored setting and the running manager are set separately.
    // With three slots no film waits for another.
    window->downloads().manager().set_concurrency(3);
    page(window);

    // Measures how late a 1 ms timer fires. If two calls come 18 ms apart, something held the main
    // loop for about that long, and longest becomes 18,000 microseconds.
    struct Stall {
        gint64 last = g_get_monotonic_time();
        gint64 longest = 0;
    } stall;
    guint tick = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
            auto *s = static_cast<Stall *>(data);
            gint64 now = g_get_monotonic_time();
            s->longest = std::max(s->longest, now - s->last);
            s->last = now;
            return G_SOURCE_CONTINUE;
        },
        &stall);
    std::vector<Channel> films;
    for (const char *name : {"a", "b", "c"})
        films.push_back(movie(std::string("Rápida ") + name,
                              server.url(std::string("/fast/") + name + ".mp4")));
    // Taken before anything is queued, so the difference at the end covers the three downloads
    // from first report to last.
    uint64_t idles_before = window->downloads().change_idles();
    gint64 start = g_get_monotonic_time();
    for (const auto &film : films)
        window->downloads().manager().enqueue(request_for(film));
    // Starts the measurement afresh, so the time spent queueing the films is not taken for a
    // stall.
    stall.last = g_get_monotonic_time();
    stall.longest = 0;
    ASSERT_TRUE(iterate_until(
        [&] {
            for (const auto &film : films)
                if (!status_is(window, film, "done"))
                    return false;
            return true;
        },
        60000));
    double seconds = double(g_get_monotonic_time() - start) / 1e6;
    g_source_remove(tick);
    uint64_t idles = window->downloads().change_idles() - idles_before;
    // Each download may report four times a second, plus four extra reports of its own. A run of 2
    // seconds allows 3 * 8 + 12 = 36 idles.
    double allowed = 3 * (seconds / 0.25) + 3 * 4; // plus the start and end reports
    // The stall is printed for reading but has no limit of its own; the number of idles is what
    // the test enforces.
    std::printf("figures: 3 downloads of 24 MiB in %.2f s, %llu change idles (%.1f/s), longest "
                "main-loop stall %.1f ms\n",
                seconds, (unsigned long long)idles, double(idles) / seconds,
                double(stall.longest) / 1000.0);
    EXPECT_LE(double(idles), allowed);
}

// Waits for the next frame `widget`'s window paints; the milliseconds since
// `start`.
double until_painted(GtkWidget *widget, gint64 start)
{
    // The widget has to be in a realized window, since it has no frame clock before that.
    GdkFrameClock *clock = gtk_widget_get_frame_clock(widget);
    gint64 painted = 0;
    // Later frames leave the recorded time alone, so extra turns of the main loop do not lengthen
    // the measurement.
    gulong handler =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, gint64 *painted) {
                             if (!*painted)
                                 *painted = g_get_monotonic_time();
                         }),
                         &painted);
    // Asks for a frame even if nothing is waiting to be drawn; without it an idle window might not
    // paint and the wait would run to its limit.
    gtk_widget_queue_draw(widget);
    iterate_until([&] { return painted != 0; }, 10000);
    g_signal_handler_disconnect(clock, handler);
    return double(painted - start) / 1000.0;
}

// A window of its own showing the library's bar and lists.
GtkWidget *library_window(LocalLibraryView &view, int width, int height)
{
    // Shows the view outside the application's own window, so nothing else is on screen. GTK keeps
    // the toplevel alive until it is destroyed; the tests dispose of the view first and then
    // destroy the window.
    GtkWidget *window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), view.bar());
    gtk_box_append(GTK_BOX(box), view.stack());
    gtk_window_set_child(GTK_WINDOW(window), box);
    gtk_window_present(GTK_WINDOW(window));
    return window;
}

// A download that finishes adds its row to the library; the rows around it
// stay bound to what they showed, and only an entry that changed is bound
// again.
TEST_F(DownloadsPageTest, LibraryFillSplicesOnlyWhatChanged)
{
    auto film = [](const std::string &id, const std::string &title, double added, int mib) {
        DownloadItem item;
        item.id = id;
        item.title = title;
        item.kind = "movie";
        item.status = STATUS_DONE;
        // Both sizes are set alike, as for a completed file, and are given in MiB for readable
        // test data.
        item.total_bytes = item.downloaded_bytes = int64_t(mib) * 1024 * 1024;
        item.added_at = added;
        return item;
    };
    LocalLibraryView view(LibraryRowActions{[](const LibraryEntry &) {}, [](const std::string &) {},
                                            [](const std::string &) {}});
    GtkWidget *window = library_window(view, 900, 600);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window); }));
    auto no_watch = [](const std::string &) { return 0.0; };
    // The entry each shown row is bound to, by title.
    auto bound = [&] {
        // The pointers serve as identities: the same address for a title means the row was left
        // alone, and another one means it was bound again. The parent's child-visible flag leaves
        // out spare rows that the list keeps for reuse.
        std::map<std::string, const LibraryEntry *> rows;
        walk(window, [&](GtkWidget *w) {
            if (GTK_IS_BOX(w) && gtk_widget_has_css_class(w, "library-row") &&
                gtk_widget_get_child_visible(gtk_widget_get_parent(w)))
                if (const LibraryEntry *entry = library_row_entry(w))
                    rows[entry->title] = entry;
        });
        return rows;
    };

    std::vector<DownloadItem> ready{film("a", "Alba", 1, 700), film("b", "Bruma", 2, 800)};
    view.fill(ready, no_watch);
    ASSERT_TRUE(iterate_until([&] { return bound().size() == 2; }));
    auto before = bound();

    // The newest of the three, so it is inserted above the two existing rows and moves them down
    // without a reason to rebind them.
    ready.push_back(film("c", "Cierzo", 3, 900));
    view.fill(ready, no_watch);
    ASSERT_TRUE(iterate_until([&] { return bound().size() == 3; }));
    auto after = bound();
    EXPECT_EQ(after["Alba"], before["Alba"]) << "a row that did not change was bound again";
    EXPECT_EQ(after["Bruma"], before["Bruma"]) << "a row that did not change was bound again";
    GtkWidget *list = list_showing(window, "Cierzo");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(iterate_until([&] {
        return row_titles(list) == std::vector<std::string>{"Cierzo", "Bruma", "Alba"};
    })) << testing::PrintToString(row_titles(list));

    // A changed size is a changed detail: that row shows it, the others stay.
    ready[1].total_bytes = 2048LL * 1024 * 1024;
    // The expected text comes from the same function that describes a file for the list, so the
    // test does not depend on how sizes are worded.
    std::string detail = file_entry(ready[1], no_watch).detail;
    view.fill(ready, no_watch);
    EXPECT_TRUE(iterate_until([&] { return has_text(window, detail); }))
        << detail << " in " << testing::PrintToString(texts_in(window));
    after = bound();
    // Entries are replaced and not edited in place: the changed film has a new address, while its
    // neighbour keeps the old one.
    EXPECT_NE(after["Bruma"], before["Bruma"]);
    EXPECT_EQ(after["Alba"], before["Alba"]);

    // One gone from the middle; the list reads as the new one.
    ready.erase(ready.begin() + 1);
    view.fill(ready, no_watch);
    EXPECT_TRUE(iterate_until([&] {
        return row_titles(list) == std::vector<std::string>{"Cierzo", "Alba"};
    })) << testing::PrintToString(row_titles(list));
    EXPECT_TRUE(has_text(window, "EN TU EQUIPO · 2"));
    view.dispose();
    gtk_window_destroy(GTK_WINDOW(window));
}

// Rows of new downloads arrive one per main-loop turn; a new list given
// while they arrive is the one shown in the end, and a strip disposed with
// rows still to come leaves nothing behind.
TEST_F(DownloadsPageTest, StripRowsArriveOneAtATimeAndFollowTheNewestList)
{
    auto pending = [](const std::string &id, const std::string &title) {
        DownloadItem item;
        item.id = id;
        item.title = title;
        item.status = STATUS_QUEUED;
        return item;
    };
    auto noop = [](const std::string &) {};
    DownloadStrip strip(DownloadRowActions{noop, noop, noop, noop});
    GtkWidget *window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 700, 500);
    gtk_window_set_child(GTK_WINDOW(window), strip.widget());
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window); }));
    GtkListView *list = nullptr;
    walk(window, [&](GtkWidget *w) {
        if (GTK_IS_LIST_VIEW(w))
            list = GTK_LIST_VIEW(w);
    });
    ASSERT_NE(list, nullptr);
    // Borrowed from the list view. Its length is the number of rows created so far, which can lag
    // behind the items the strip was given.
    GListModel *model = G_LIST_MODEL(gtk_list_view_get_model(list));
    auto titles = [&] { return row_titles(GTK_WIDGET(list)); };

    strip.show({pending("a", "Alba"), pending("b", "Bruma"), pending("c", "Cierzo")}, false);
    // The main loop has not run since show, so the single row is the one added at once; the other
    // two are still to come.
    EXPECT_EQ(g_list_model_get_n_items(model), 1u);
    EXPECT_TRUE(strip.contains("c")) << "the strip lists every item at once";
    // Given while Bruma and Cierzo are still waiting. Bruma is not in the new list, so a row added
    // from the old one would show in the comparison below.
    strip.show({pending("d", "Duna"), pending("a", "Alba"), pending("c", "Cierzo")}, false);
    EXPECT_TRUE(iterate_until([&] {
        return titles() == std::vector<std::string>{"Duna", "Alba", "Cierzo"};
    })) << testing::PrintToString(titles());
    EXPECT_EQ(g_list_model_get_n_items(model), 3u);

    strip.show({pending("e", "Estela"), pending("f", "Fresno"), pending("g", "Gárgola")}, false);
    // Disposed in the same turn as show, with rows outstanding. Running the loop afterwards gives
    // a leftover callback its chance to add one, and the empty model shows that none did.
    strip.dispose();
    iterate_until([] { return false; }, 50);
    EXPECT_EQ(g_list_model_get_n_items(model), 0u);
    gtk_window_destroy(GTK_WINDOW(window));
}

// The library page on 5,000 finished files (the download list itself keeps
// 300, so the page is given them directly): the first frame that shows them,
// and a search typed over them, each to the frame that shows the result.
TEST_F(DownloadsPageTest, LibraryOfFiveThousandFiles)
{
    std::vector<DownloadItem> ready;
    for (int i = 0; i < 5000; ++i) {
        DownloadItem item;
        item.id = "f" + std::to_string(i);
        // Every fourth file is an episode, 1,250 in all. Their numbers modulo 200 take the values
        // 0, 4, up to 196, which gives 50 series of 25 episodes, and with the 3,750 films that
        // makes 3,800 entries.
        bool episode = i % 4 == 0;
        item.title = (episode ? "Capítulo " : "Película ") + std::to_string(i);
        item.kind = episode ? "episode" : "movie";
        item.series = episode ? "Serie " + std::to_string(i % 200) : "";
        item.season = episode ? "Temporada 1" : "";
        item.status = STATUS_DONE;
        item.total_bytes = item.downloaded_bytes = int64_t(700 + i) * 1024 * 1024;
        item.added_at = 1000 + i;
        ready.push_back(item);
    }
    size_t opened = 0;
    LocalLibraryView view(LibraryRowActions{[&](const LibraryEntry &) { ++opened; },
                                            [](const std::string &) {},
                                            [](const std::string &) {}});
    GtkWidget *window = library_window(view, 1280, 800);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window); }));
    iterate_until([] { return false; }, 100);

    gint64 start = g_get_monotonic_time();
    // Film f7 is reported as half watched, so the fill handles an entry with progress among
    // thousands without any.
    view.fill(ready, [](const std::string &id) { return id == "f7" ? 0.5 : 0.0; });
    // The time includes building the list as well as drawing it, because the start was taken
    // before the fill.
    double shown_ms = until_painted(window, start);
    EXPECT_TRUE(has_text(window, "EN TU EQUIPO · 3800"));
    // 3,750 films and 50 series of 25 episodes.
    EXPECT_TRUE(has_text(window, "Película 4999"));
    EXPECT_EQ(view.shown(), 3800u);
    size_t rows = 0;
    walk(window, [&](GtkWidget *w) {
        // The condition counts as one or zero. Spare rows are included, since the aim is to count
        // widgets and not visible entries.
        rows += GTK_IS_BOX(w) && gtk_widget_has_css_class(w, "library-row");
    });
    // GTK keeps a bounded window of rows around what is on screen.
    EXPECT_LT(rows, 300u) << "rows are made for the screen only";

    GtkWidget *search = library_search(window);
    ASSERT_NE(search, nullptr);
    start = g_get_monotonic_time();
    // Typed without the accent. 4321 % 4 is 1, so it is a film, and no other title contains this
    // number.
    gtk_editable_set_text(GTK_EDITABLE(search), "pelicula 4321");
    // The search entry waits for typing to pause before it tells.
    ASSERT_TRUE(iterate_until([&] { return view.shown() == 1; }));
    double search_ms = until_painted(window, start);
    EXPECT_TRUE(has_text(window, "EN TU EQUIPO · 1 de 3800"));
    EXPECT_TRUE(iterate_until([&] { return has_text(window, "Película 4321"); }));
    std::printf("figures: local library of 5000 files shown in %.1f ms (%zu row widgets); a "
                "search to its frame in %.1f ms, with the entry's own pause\n",
                shown_ms, rows, search_ms);
    // Filling to first frame has a limit of one second; the search time is just printed, since it
    // includes the entry's own delay.
    EXPECT_LT(shown_ms, 1000.0);
    view.dispose();
    gtk_window_destroy(GTK_WINDOW(window));
}

// ---- Provider downloads, with a real keyring on the private bus ----

class ProviderDownloadsTest : public DownloadsPageTest
{
  protected:
    // Hides the function of the base fixture, so this suite starts its session with a keyring
    // while the tear-down is shared.
    static void SetUpTestSuite() { start(true); }

    void SetUp() override
    {
        // The base fixture comes first, as it creates the application. The handler below captures
        // this object and uses its film, password and path list.
        DownloadsPageTest::SetUp();
        provider.set_password(FIRST_PASSWORD);
        // The provider's films go only to the password it takes now; the
        // first bytes come at once, the rest slowly while `slow` holds.
        provider.http().route("/movie/", [this](const test::Request &request) {
            // Guards movie_paths and accepted, which the test body also uses. The slow flag is
            // atomic and needs no lock.
            std::lock_guard lock(mutex);
            movie_paths.push_back(request.path);
            // The user and password are parts of the requested path, so the recorded paths show
            // which password a download sent. Anything else gets a 401, as from a real account
            // with the wrong password.
            if (request.path.find("/ana/" + accepted + "/") == std::string::npos) {
                test::Response refused;
                refused.status = 401;
                return refused;
            }
            auto response = test::HttpServer::ranged(request, film);
            if (slow) {
                response.chunk = 16 * 1024;
                response.chunk_pause = 200ms;
            }
            return response;
        });
    }

    WindowImpl *open_provider_window()
    {
        WindowImpl *window = open_window();
        // A client with a short timeout is put in place before any account is connected, so an
        // unanswered request ends quickly.
        auto client = std::make_shared<XtreamClient>();
        client->set_timeout_for_testing(3000);
        window->sources().set_client(client);
        return window;
    }

    // The user connecting the account in the provider dialog.
    void connect(WindowImpl *window, const std::string &password, bool remember)
    {
        // The dialog may be open already, as after the row's reconnect button, and it is then used
        // as it stands.
        if (!window->sources().provider_dialog())
            window->sources().show_provider_dialog();
        ProviderDialog *dialog = window->sources().provider_dialog();
        ASSERT_NE(dialog, nullptr);
        gtk_editable_set_text(GTK_EDITABLE(dialog->server_row()), provider.address().c_str());
        gtk_editable_set_text(GTK_EDITABLE(dialog->user_row()), "ana");
        gtk_editable_set_text(GTK_EDITABLE(dialog->password_row()), password.c_str());
        adw_switch_row_set_active(ADW_SWITCH_ROW(dialog->remember_row()), remember);
        g_signal_emit_by_name(dialog->connect_button(), "clicked");
        // The dialog closes by itself once the account is connected. The catalogue is awaited
        // separately, because the tests take their films from it right after this call.
        ASSERT_TRUE(
            iterate_until([&] { return window->sources().provider_dialog() == nullptr; }, 20000));
        ASSERT_TRUE(iterate_until([&] { return !movies(window).empty(); }, 20000));
    }

    std::vector<Channel> movies(WindowImpl *window)
    {
        std::vector<Channel> found;
        // Films of the provider are told from other entries by their address scheme. The results
        // are copies, so they remain usable after the window and its library are gone.
        const Catalog &catalog = window->library().channels();
        for (size_t i = 0; i < catalog.size(); ++i) {
            Channel entry = catalog[Catalog::Index(i)].channel();
            if (entry.content_type == "movie" && entry.url.starts_with("xtream://"))
                found.push_back(entry);
        }
        return found;
    }

    bool downloaded(WindowImpl *window, const Channel &entry)
    {
        return iterate_until([&] { return status_is(window, entry, "done"); }, 20000);
    }

    // Changes the password for the provider's interface and for the film route together, so from
    // here on the old one is refused by both.
    void accept(const std::string &password)
    {
        provider.set_password(password);
        std::lock_guard lock(mutex);
        accepted = password;
    }

    static constexpr const char *FIRST_PASSWORD = "primera-clave";
    static constexpr const char *SECOND_PASSWORD = "segunda-clave";
    test::XtreamTestServer provider;
    // In slow mode this is 16 pieces of 16 KiB with 200 ms between them, about three seconds,
    // which is long enough to stop a download midway.
    const std::string film = movie_bytes(256 * 1024);
    std::mutex mutex;
    // The password the film route takes at the moment; it has to agree with the one set on the
    // provider, which accept sees to.
    std::string accepted = FIRST_PASSWORD;
    std::vector<std::string> movie_paths;
    std::atomic<bool> slow{false};
};

// The password the user typed in this run is the one downloads send, whether
// or not it was remembered, and whatever the keyring still holds.
TEST_F(ProviderDownloadsTest, DownloadsSendThePasswordTheUserGaveLast)
{
    WindowImpl *window = open_provider_window();
    connect(window, FIRST_PASSWORD, false);
    // Confirms that nothing was stored, so the download below can only work with the password held
    // in memory from this run.
    EXPECT_EQ(CredentialStore().lookup(provider.address(), "ana"), "");
    std::vector<Channel> films = movies(window);
    // Two films are needed because a finished one is refused when it is queued again.
    ASSERT_GE(films.size(), 2u);
    window->queue_download(films[0]);
    ASSERT_TRUE(downloaded(window, films[0])) << item_of(window, films[0])->code;

    // An older password stays in the keyring; the account's password changed
    // and the user typed the new one, again without remembering it.
    ASSERT_TRUE(CredentialStore().store(provider.address(), "ana", FIRST_PASSWORD, true));
    accept(SECOND_PASSWORD);
    connect(window, SECOND_PASSWORD, false);
    window->queue_download(films[1]);
    ASSERT_TRUE(downloaded(window, films[1])) << item_of(window, films[1])->code;
    // Held to the end of the test, since movie_paths is also written by the server's handler.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(movie_paths.empty());
    // The last request is the one that matters: it has to carry the new password although the
    // keyring still offers the old one.
    EXPECT_NE(movie_paths.back().find(SECOND_PASSWORD), std::string::npos);
    EXPECT_EQ(test::read_file(item_of(window, films[1])->path), film);
}

// A download resumed at start whose password lived only in the last run
// waits for the account, and goes on once the user connects it again.
TEST_F(ProviderDownloadsTest, ADownloadWithoutItsPasswordWaitsForTheAccount)
{
    WindowImpl *window = open_provider_window();
    connect(window, FIRST_PASSWORD, false);
    // A copy, which is used again after the first window has been destroyed.
    Channel film_entry = movies(window).at(0);
    slow = true;
    window->queue_download(film_entry);
    // Some bytes have to be on disk first, so that the next window finds a download to resume and
    // not just a queued one.
    ASSERT_TRUE(iterate_until([&] {
        auto item = item_of(window, film_entry);
        return item && item->status == "running" && item->downloaded_bytes > 0;
    }));
    window->teardown();
    window->destroy();
    iterate_until([] { return false; }, 50);
    // Back to full speed, so the resumed transfer finishes well within the limit.
    slow = false;

    window = open_provider_window();
    GtkWidget *root = page(window);
    // The missing password leads to a pause and not to an error: the item keeps its place and
    // waits for the account.
    ASSERT_TRUE(iterate_until([&] { return status_is(window, film_entry, "paused"); }, 20000))
        << item_of(window, film_entry)->code;
    EXPECT_EQ(item_of(window, film_entry)->code, "ORV-D304");
    ASSERT_TRUE(iterate_until(
        [&] { return has_text(root, "Vuelve a conectar la cuenta para continuar la descarga."); }));
    GtkWidget *reconnect = button_with_tooltip(root, "Conectar de nuevo la cuenta del proveedor");
    ASSERT_NE(reconnect, nullptr);
    // Returns null when the label matches and otherwise an allocated text with the actual value.
    // An icon button needs this label for screen readers, which do not see the picture.
    char *mismatch =
        gtk_test_accessible_check_property(GTK_ACCESSIBLE(reconnect), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           "Conectar de nuevo la cuenta del proveedor");
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    g_free(mismatch);

    click(reconnect);
    ASSERT_NE(window->sources().provider_dialog(), nullptr);
    connect(window, FIRST_PASSWORD, false);
    // Nothing in the row is pressed after connecting; the waiting download has to go on by itself.
    ASSERT_TRUE(downloaded(window, film_entry)) << item_of(window, film_entry)->code;
    // The file was begun under one window and finished under another, so equal content shows that
    // the two parts fit together.
    EXPECT_EQ(test::read_file(item_of(window, film_entry)->path), film);
}

} // namespace
