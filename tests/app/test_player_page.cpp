// The player page in a real window with the real engine, on media the tests
// make and serve on 127.0.0.1; the screen saver and the desktop's media
// controls on a private session bus.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <adwaita.h>
#include <csignal>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/catalog/catalog_page.h"
#include "app/catalog/channel_card.h"
#include "app/player/idle_guard.h"
#include "app/player/mpris.h"
#include "app/player/player_controller.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/timing.h"
#include "catalog/catalog.h"
#include "state/paths.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/screensaver_service.h"
#include "tests/player/player_media.h"
#include "tests/providers/secret_service_session.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::iterate_until;

namespace {

// Binary mode keeps media bytes as they are. A file that cannot be opened gives an empty string,
// not an error; the HLS route turns that into a 404.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Depth first, parent before children, so the outermost match in tree order wins. Hidden widgets
// are visited too: a caller that needs a visible one has to test that in `match`. The pointer is
// borrowed from the tree.
GtkWidget *find_widget(GtkWidget *root, const std::function<bool(GtkWidget *)> &match)
{
    if (match(root))
        return root;
    for (GtkWidget *child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        if (GtkWidget *found = find_widget(child, match))
            return found;
    return nullptr;
}

// The whole tooltip must match, and it is translated text, so the Spanish strings in the tests
// depend on the language set in SetUp. Widgets without a tooltip give null and are passed over.
GtkWidget *with_tooltip(WindowImpl *window, const std::string &tooltip)
{
    return find_widget(GTK_WIDGET(window->gobj()), [&](GtkWidget *widget) {
        const char *text = gtk_widget_get_tooltip_text(widget);
        return text && tooltip == text;
    });
}

// Finds the widget even while it is hidden, which is what lets tests ask whether the loading
// overlay or the timeline is visible.
GtkWidget *with_class(WindowImpl *window, const char *css_class)
{
    return find_widget(GTK_WIDGET(window->gobj()), [&](GtkWidget *widget) {
        return gtk_widget_has_css_class(widget, css_class);
    });
}

// A label or button text the user can see.
bool shows(WindowImpl *window, const std::string &needle)
{
    // Drawable means visible and mapped, so labels on the stack page that is not showing do not
    // count. A button's text is found through the label inside it. The needle may be part of the
    // text, as with "Continuando desde", which a time can follow.
    return find_widget(GTK_WIDGET(window->gobj()), [&](GtkWidget *widget) {
               return GTK_IS_LABEL(widget) && gtk_widget_is_drawable(widget) &&
                      std::string(gtk_label_get_text(GTK_LABEL(widget))).find(needle) !=
                          std::string::npos;
           }) != nullptr;
}

// The page's parent has to be the stack that switches between "library" and "player". A stack with
// no visible child gives an empty string.
std::string visible_page(WindowImpl *window)
{
    GtkWidget *stack = with_class(window, "player-page");
    const char *name = gtk_stack_get_visible_child_name(GTK_STACK(gtk_widget_get_parent(stack)));
    return name ? name : "";
}

// The key as the window's capture-phase key handlers see it.
bool press_key(WindowImpl *window, guint keyval)
{
    // The list model is a new reference, released below, and each item taken from it is one too,
    // hence the adopt in the loop.
    GListModel *controllers = gtk_widget_observe_controllers(GTK_WIDGET(window->gobj()));
    bool handled = false;
    // Stops at the first handler that takes the key, as GTK does with a real event. False
    // therefore means that no capture-phase key handler wanted it.
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !handled; ++i) {
        auto controller = adopt(GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i)));
        if (!GTK_IS_EVENT_CONTROLLER_KEY(controller.get()) ||
            gtk_event_controller_get_propagation_phase(controller.get()) != GTK_PHASE_CAPTURE)
            continue;
        gboolean result = false;
        g_signal_emit_by_name(controller.get(), "key-pressed", keyval, 0u, GdkModifierType(0),
                              &result);
        handled = result;
    }
    g_object_unref(controllers);
    return handled;
}

// Emitting the signal runs the handlers without a pointer event, whether or not the button is
// visible. The assertion leaves this helper alone on a null button; the calling test is marked
// failed but carries on.
void click(GtkWidget *button)
{
    ASSERT_TRUE(button);
    g_signal_emit_by_name(button, "clicked");
}

// With ORVALIS_PLAYER_SCREENSHOT set, a picture of the window goes there.
void save_screenshot(WindowImpl *window)
{
    const char *path = g_getenv("ORVALIS_PLAYER_SCREENSHOT");
    if (!path)
        return;
    GtkWidget *widget = GTK_WIDGET(window->gobj());
    auto paintable = adopt(gtk_widget_paintable_new(widget));
    int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    GtkSnapshot *snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(GDK_PAINTABLE(paintable.get()), snapshot, width, height);
    // This call consumes the snapshot, so there is nothing else to free, and it returns null when
    // nothing was drawn.
    GskRenderNode *node = gtk_snapshot_free_to_node(snapshot);
    if (!node)
        return;
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    // The window's own renderer is used, so the window has to be realized by now; open_window
    // waits until it is mapped.
    auto texture = adopt(
        gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(widget)), node, &bounds));
    gdk_texture_save_to_png(texture.get(), path);
    gsk_render_node_unref(node);
}

// GDK reads the clipboard asynchronously, so the main loop is run until the callback has stored
// the text. A failed read gives an empty string.
std::string clipboard_text(WindowImpl *window)
{
    GdkClipboard *clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window->gobj()));
    struct Read {
        bool done = false;
        std::string text;
    } read;
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *read = static_cast<Read *>(data);
            char *text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            read->text = text ? text : "";
            g_free(text);
            read->done = true;
        },
        &read);
    iterate_until([&] { return read.done; });
    return read.text;
}

// An MPRIS client on a connection of its own, called without blocking the
// main loop that serves the window's side.
class MprisClient
{
  public:
    MprisClient()
    {
        // A connection made from the address, not the shared one that g_bus_get would return, so
        // that calls travel through the bus daemon as those of another program do. The message-bus
        // flag makes GDBus say hello to the daemon and receive a unique name.
        _connection = adopt(g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }

    // Returns the reply tuple, owned by the caller, or nullptr on an error or after 5 s without an
    // answer. A floating `arguments` is consumed by the call, so callers can pass g_variant_new
    // directly; null means no arguments.
    GVariant *call(const char *interface, const char *method, GVariant *arguments)
    {
        struct Answer {
            bool done = false;
            GVariant *value = nullptr;
        } answer;
        g_dbus_connection_call(
            _connection.get(), MPRIS_BUS_NAME, MPRIS_PATH, interface, method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *answer = static_cast<Answer *>(data);
                answer->value =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                answer->done = true;
            },
            &answer);
        iterate_until([&] { return answer.done; });
        return answer.value;
    }

    // The property's value, owned by the caller; nullptr on failure.
    GVariant *property(const char *name)
    {
        GVariant *reply = call("org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", name));
        if (!reply)
            return nullptr;
        // Get answers with a tuple holding one variant. Unpacking it takes a new reference on the
        // inner value, so the reply can be released before the value is returned.
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    // A failed call looks the same as an empty string, which lets a test poll until the service is
    // on the bus. The string belongs to the variant, so it is copied before the release.
    std::string text(const char *name)
    {
        GVariant *value = property(name);
        std::string out = value ? g_variant_get_string(value, nullptr) : "";
        if (value)
            g_variant_unref(value);
        return out;
    }

    // False can mean that the property is off or that the call failed, so this suits waiting for
    // true better than proving false.
    bool flag(const char *name)
    {
        GVariant *value = property(name);
        bool on = value && g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        return on;
    }

    // True says that the method was answered without a D-Bus error, not that the page did
    // anything; the tests check the effect separately.
    bool player(const char *method, GVariant *arguments = nullptr)
    {
        GVariant *reply = call("org.mpris.MediaPlayer2.Player", method, arguments);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

  private:
    GObjectPtr<GDBusConnection> _connection;
};

// The bus, the GTK application object and the screen saver service last for the whole suite, since
// toolkit setup happens once per process. Each test gets its own OrvalisApplication and opens its
// own window on top of them.
class PlayerPageTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The bus comes first: nothing in the process may have reached the
        // user's session bus before.
        bus = new test::SecretServiceSession(false);
        gtk_init();
        adw_init();
        gst_init(nullptr, nullptr);
        // Non-unique and without an id, so the object neither claims a bus name nor hands over to
        // a running instance. Registering it runs the startup step that g_application_run would
        // otherwise do, as these tests drive the main loop themselves.
        app_object = adopt(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
        g_application_register(G_APPLICATION(app_object.get()), nullptr, nullptr);
        saver = new test::ScreenSaverService();
    }

    // The bus daemon must go with the process: it holds the test's output open.
    static void TearDownTestSuite()
    {
        // The service goes before the bus it lives on, and the exchange leaves both pointers null.
        delete std::exchange(saver, nullptr);
        delete std::exchange(bus, nullptr);
    }

    void SetUp() override
    {
        ASSERT_EQ(bus->failure(), "");
        ASSERT_TRUE(saver->ready());
        // Records of earlier tests are dropped, so that the first recorded call belongs to the
        // test that reads it.
        saver->forget();
        // Both are set because the tests look widgets up by their Spanish text: the variable
        // serves gettext, the call serves the program's own texts.
        g_setenv("LANGUAGE", "es", true);
        set_language("es");
        app = std::make_unique<OrvalisApplication>(app_object.get());
    }

    void TearDown() override
    {
        if (app->window) {
            // The window's own teardown runs while the GTK window still exists; destroying it
            // comes second.
            app->window->teardown();
            app->window->destroy();
        }
        // A condition that is never true turns iterate_until into a plain wait that keeps the main
        // loop running. Here it lets work queued by the closing window finish before the next
        // test; elsewhere it gives timers and transitions time to pass.
        iterate_until([] { return false; }, 50);
    }

    WindowImpl *open_window()
    {
        WindowImpl *window = app->create_window({});
        window->present();
        // Mapping matters to what follows: drawable checks, the frame clock and the renderer all
        // need a window that is really up.
        iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); });
        return window;
    }

    static Channel entry(const std::string &name, const std::string &url, const char *kind)
    {
        Channel channel;
        channel.name = name;
        channel.url = url;
        channel.content_type = kind;
        channel.group = "Pruebas";
        return channel;
    }

    // Both conditions are needed: the engine may be ready while the loading overlay still covers
    // the picture. The result is false on a timeout, so callers assert it.
    static bool wait_for_picture(WindowImpl *window, int timeout_ms = 20000)
    {
        GStreamerPlayer *engine = window->player().engine_for_tests();
        return iterate_until(
            [&] {
                return engine->ready() &&
                       !gtk_widget_get_visible(with_class(window, "player-loading"));
            },
            timeout_ms);
    }

    static double position(WindowImpl *window)
    {
        return window->player().engine_for_tests()->position().first;
    }

    static inline test::SecretServiceSession *bus = nullptr;
    static inline test::ScreenSaverService *saver = nullptr;
    static inline GObjectPtr<AdwApplication> app_object;
    // Built anew in SetUp around the shared application object, so no page or library object
    // carries over from one test to the next.
    std::unique_ptr<OrvalisApplication> app;
};

// One film goes through its whole life: start, pause, seek, leave, resume and end. The order
// matters, as each stage uses the state left by the one before: the seek to 20 s gives the
// position that is saved, and the second start has to pick that up before the run to the end
// clears it.
TEST_F(PlayerPageTest, AMoviePlaysPausesSeeksResumesAndForgetsItsPositionAtTheEnd)
{
    test::HttpServer server;
    server.serve_bytes("/cine/movie.mp4", read_file(test::movie_clip(30)));
    WindowImpl *window = open_window();
    Channel movie = entry("Película secreta", server.url("/cine/movie.mp4"), "movie");

    window->play(movie);
    EXPECT_EQ(visible_page(window), "player");
    EXPECT_TRUE(shows(window, "Película secreta"));
    ASSERT_TRUE(wait_for_picture(window));

    // Any key brings the hidden controls back, and is not taken.
    EXPECT_FALSE(press_key(window, GDK_KEY_Shift_L));
    // The opacity is compared with exactly 1.0 below, so a fade still under way would fail; half a
    // second lets it end.
    iterate_until([] { return false; }, 500);
    EXPECT_EQ(gtk_widget_get_opacity(with_class(window, "player-bottombar")), 1.0);
    save_screenshot(window);

    // The screen stays on while it plays, with a reason that names nothing.
    ASSERT_TRUE(iterate_until([&] { return saver->held() == 1; }));
    auto calls = saver->calls();
    EXPECT_EQ(calls[0].application, "Orvalis");
    EXPECT_EQ(calls[0].reason, "Reproduciendo un vídeo");
    EXPECT_EQ(calls[0].reason.find("secreta"), std::string::npos);

    // Space pauses (the guard lets go within a tick) and plays again.
    EXPECT_TRUE(press_key(window, GDK_KEY_space));
    EXPECT_FALSE(window->player().playing());
    EXPECT_TRUE(with_tooltip(window, "Reproducir (Espacio)"));
    EXPECT_TRUE(iterate_until([&] { return saver->held() == 0; }, 1500));
    EXPECT_TRUE(press_key(window, GDK_KEY_space));
    EXPECT_TRUE(window->player().playing());
    EXPECT_TRUE(iterate_until([&] { return saver->held() == 1; }, 1500));

    // A click on the timeline: committed after a short delay, shown at once.
    GtkWidget *timeline = with_class(window, "player-progress");
    // The range's upper end follows the duration, which is known some time after the first
    // picture. Setting 20 before then would be clamped to the smaller upper end and seek to the
    // wrong place.
    ASSERT_TRUE(iterate_until([&] {
        return gtk_range_get_adjustment(GTK_RANGE(timeline)) &&
               gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(timeline))) > 20;
    }));
    int64_t seek_started = timing_now_ns();
    gtk_range_set_value(GTK_RANGE(timeline), 20);
    EXPECT_TRUE(shows(window, "0:20"));
    // The label above showed the target before the pipeline moved; this waits for the engine
    // itself. Half a second of slack allows for a landing just short of 20.
    ASSERT_TRUE(iterate_until([&] { return position(window) >= 19.5; }, 8000));
    double seek_ms = double(timing_now_ns() - seek_started) / 1e6;
    if (timing_enabled())
        report_timing("player-seek-to-position", seek_ms);

    // Leaving keeps the position and lets the screen sleep at once.
    iterate_until([] { return false; }, 600);
    click(with_tooltip(window, "Volver (Escape)"));
    EXPECT_EQ(visible_page(window), "library");
    EXPECT_EQ(saver->held(), 0);
    // The film ran on for a while after reaching about 20 s, so the saved value is checked as a
    // range: a little slack below, and 4 s above for a slow machine.
    double saved = window->library().playback_position(movie.id());
    EXPECT_GE(saved, 19.0);
    EXPECT_LE(saved, 24.0);
    // The test does not wait between leaving and this read, so the position has to be written as
    // part of leaving, not by a later timer.
    EXPECT_NE(read_file((test::test_root() / "data/orvalis/state.json").string()).find(movie.id()),
              std::string::npos);

    // The next start continues there.
    window->play(movie);
    ASSERT_TRUE(wait_for_picture(window));
    // The resumed start may land somewhat before the saved position, hence 1.5 s of slack. A start
    // from zero would have to play for many seconds to get here and would run into the timeout.
    ASSERT_TRUE(iterate_until([&] { return position(window) >= saved - 1.5; }, 10000));
    EXPECT_TRUE(shows(window, "Continuando desde"));

    // Running to the end clears the saved position on disk.
    iterate_until([] { return false; }, 600);
    // Close enough to the end of the clip that it runs out by itself soon. The end is recognised
    // by the play button's tooltip, which changes back once playback has stopped.
    ASSERT_TRUE(window->player().seek_to(28.5));
    ASSERT_TRUE(iterate_until([&] { return with_tooltip(window, "Reproducir (Espacio)"); }, 15000));
    EXPECT_EQ(window->library().playback_position(movie.id()), 0);
    EXPECT_EQ(read_file((test::test_root() / "data/orvalis/state.json").string()).find(movie.id()),
              std::string::npos);
    EXPECT_TRUE(iterate_until([&] { return saver->held() == 0; }, 1500));
}

TEST_F(PlayerPageTest, AClickOnACatalogueCardPlaysItsEntryInTheWindow)
{
    test::HttpServer server;
    server.serve_bytes("/cine/movie.mp4", read_file(test::movie_clip(10)));
    WindowImpl *window = open_window();
    std::vector<Channel> channels{
        entry("Película del catálogo", server.url("/cine/movie.mp4"), "movie")};
    // The library is filled first and the page refreshed after, since the refresh is what makes
    // the catalogue take up the new entries. Activating the film section then brings the single
    // entry into view.
    window->library().replace(Playlist{"Prueba", "test", make_catalog(channels), {}});
    window->catalog().refresh_library(true);
    gtk_toggle_button_set_active(window->catalog().navigation_button("kind:movie"), true);

    // The card appears once its cell has stayed on screen a moment.
    GtkWidget *card = nullptr;
    // The card does not exist until the grid has built it, so the whole tree is searched again on
    // each pass. The pointer found last is kept for the click.
    ASSERT_TRUE(iterate_until([&] {
        card = find_widget(GTK_WIDGET(window->gobj()),
                           [](GtkWidget *w) { return ORVALIS_IS_CHANNEL_CARD(w); });
        return card != nullptr;
    }));
    g_signal_emit_by_name(card, "clicked");
    EXPECT_EQ(visible_page(window), "player");
    ASSERT_TRUE(wait_for_picture(window));
    EXPECT_TRUE(shows(window, "Película del catálogo"));
    window->show_library();
    EXPECT_EQ(visible_page(window), "library");
}

TEST_F(PlayerPageTest, ALiveStreamThatKeepsEndingIsReconnectedWithinItsBudget)
{
    // The part served below is a third of this stream, cut down to whole transport packets of 188
    // bytes: for 1,000,000 bytes, a third is 333,333, which holds 1773 packets, so 333,324 bytes
    // are sent. A cut inside a packet would add a damaged packet to what should be a plain end of
    // stream.
    std::string stream = read_file(test::ts_stream());
    test::HttpServer server;
    // Two seconds of a channel that then stops.
    server.serve_bytes("/live/uno.ts", stream.substr(0, stream.size() / 3 / 188 * 188));
    WindowImpl *window = open_window();
    window->player().set_test_settings({{0.2}});
    window->play(entry("Canal Uno", server.url("/live/uno.ts"), "live"));
    EXPECT_TRUE(shows(window, "EN VIVO"));
    EXPECT_FALSE(gtk_widget_get_visible(with_class(window, "player-progress")));

    // A status may be replaced before a polling loop looks at it, so a handler on the label
    // records every change for the checks afterwards.
    std::vector<std::string> statuses;
    GtkWidget *status = with_class(window, "player-buffer-status");
    g_signal_connect(status, "notify::label",
                     G_CALLBACK(+[](GtkLabel *label, GParamSpec *, std::vector<std::string> *seen) {
                         seen->emplace_back(gtk_label_get_text(label));
                     }),
                     &statuses);
    // The error text comes after the four attempts have been used up, and each of them has to
    // connect, play and end again, hence the long limit.
    ASSERT_TRUE(
        iterate_until([&] { return shows(window, "No se pudo reproducir el canal"); }, 90000));
    // The handler writes into the local vector, so it is removed by that pointer before the vector
    // is read and goes away.
    g_signal_handlers_disconnect_by_data(status, &statuses);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        std::string expected =
            "Reconectando con el proveedor · intento " + std::to_string(attempt) + " de 4";
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end())
            << expected << " among " << testing::PrintToString(statuses);
    }
    // A fifth attempt would announce itself with this text; its absence shows that the budget is a
    // hard limit.
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(),
                        "Reconectando con el proveedor · intento 5 de 4"),
              statuses.end());
    EXPECT_FALSE(gtk_widget_get_visible(with_class(window, "player-loading")));

    // The diagnostic copy, read back from the clipboard.
    GtkWidget *error_panel = with_class(window, "player-error");
    // The search starts at the error panel, so a button with the same label elsewhere in the
    // window could not be taken by mistake.
    GtkWidget *copy = find_widget(error_panel, [](GtkWidget *widget) {
        return GTK_IS_BUTTON(widget) &&
               g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), "Copiar diagnóstico") == 0;
    });
    click(copy);
    std::string text = clipboard_text(window);
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Splitting with getline means that a closing line break adds no fifth line.
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_TRUE(lines[0].starts_with("Orvalis ORV-")) << lines[0];
    // "Orvalis " is 8 characters long, so the rest of the line is the code, which must be the one
    // the user sees on the page.
    EXPECT_EQ(lines[0].substr(8),
              gtk_label_get_text(GTK_LABEL(with_class(window, "player-diagnostic-code"))));
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[3], "Tipo de contenido: live");
    // The server's address is part of the stream's URL, so finding it here would mean that the
    // copied text gives away where the channel comes from.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

TEST_F(PlayerPageTest, DesktopMediaControlsDriveThePage)
{
    test::HttpServer server;
    server.serve_bytes("/cine/movie.mp4", read_file(test::movie_clip(30)));
    WindowImpl *window = open_window();
    Channel movie = entry("Película de prueba", server.url("/cine/movie.mp4"), "movie");
    MprisClient client;
    // The player's name may not be on the bus yet. The failed calls then read as an empty string,
    // and the loop asks again until the idle page answers.
    ASSERT_TRUE(iterate_until([&] { return client.text("PlaybackStatus") == "Stopped"; }));

    window->play(movie);
    ASSERT_TRUE(wait_for_picture(window));
    EXPECT_EQ(client.text("PlaybackStatus"), "Playing");
    GVariant *metadata = client.property("Metadata");
    ASSERT_TRUE(metadata);
    const char *title = nullptr;
    // "&s" borrows the string from the metadata, so the title has to be compared before the
    // variant is released. If the key is missing, the pointer stays null and the comparison
    // reports it.
    EXPECT_TRUE(g_variant_lookup(metadata, "xesam:title", "&s", &title));
    EXPECT_STREQ(title, "Película de prueba");
    g_variant_unref(metadata);
    // Seeking may become possible later than the first picture, and the relative seek below
    // depends on it.
    ASSERT_TRUE(iterate_until([&] { return client.flag("CanSeek"); }));

    // The page's state is checked straight after the reply without waiting, so the method has to
    // take effect before it answers.
    EXPECT_TRUE(client.player("PlayPause"));
    EXPECT_FALSE(window->player().playing());
    EXPECT_EQ(client.text("PlaybackStatus"), "Paused");
    EXPECT_TRUE(client.player("Play"));
    EXPECT_TRUE(window->player().playing());

    double before = position(window);
    // MPRIS counts in microseconds as a signed 64-bit number, and Seek is relative: 10,000,000 is
    // 10 s forward. Asking for 8 s leaves room for an early landing.
    EXPECT_TRUE(client.player("Seek", g_variant_new("(x)", gint64(10000000))));
    EXPECT_TRUE(iterate_until([&] { return position(window) >= before + 8; }, 8000));

    EXPECT_TRUE(client.player("Stop"));
    EXPECT_EQ(visible_page(window), "library");
    EXPECT_EQ(client.text("PlaybackStatus"), "Stopped");
}

TEST_F(PlayerPageTest, ALocalVideoHasAValidTrackThatSetPositionSeeks)
{
    WindowImpl *window = open_window();
    Channel video = entry("Vídeo local", file_uri(test::movie_clip(30)), "movie");
    // The hyphen is the point of this id: a D-Bus object path allows letters, digits and
    // underscores between its slashes, so the id cannot be used in one unchanged.
    video.set_id("local-0123456789abcdef");
    MprisClient client;
    window->play(video);
    ASSERT_TRUE(wait_for_picture(window));
    ASSERT_TRUE(iterate_until([&] { return client.flag("CanSeek"); }));

    GVariant *metadata = client.property("Metadata");
    ASSERT_TRUE(metadata);
    const char *track = nullptr;
    ASSERT_TRUE(g_variant_lookup(metadata, "mpris:trackid", "&o", &track));
    // The lookup borrowed the path from the metadata, so it is copied before the release; it is
    // needed again for SetPosition.
    std::string track_id = track;
    g_variant_unref(metadata);
    EXPECT_TRUE(g_variant_is_object_path(track_id.c_str()));
    // Turning the hyphen into an underscore would give a valid path too, but two different ids
    // would then share one track. This rules that out.
    EXPECT_NE(track_id, mpris_track_path("local_0123456789abcdef"));

    // Another track's position is ignored; this one's is taken.
    EXPECT_TRUE(client.player("SetPosition",
                              g_variant_new("(ox)", "/org/orvalis/Track/other", gint64(20000000))));
    // Nothing signals that a request was ignored, so the test gives a seek time to happen and then
    // looks. Had it been taken, the position would be near 20 s; playing on from the start stays
    // well below 15.
    iterate_until([] { return false; }, 500);
    EXPECT_LT(position(window), 15);
    // Unlike Seek, SetPosition is absolute, so 20,000,000 microseconds is the 20 s mark itself,
    // whatever the position was.
    EXPECT_TRUE(
        client.player("SetPosition", g_variant_new("(ox)", track_id.c_str(), gint64(20000000))));
    EXPECT_TRUE(iterate_until([&] { return position(window) >= 19.5; }, 8000));
}

TEST_F(PlayerPageTest, TrackMenusFollowTheStreamsOfAMovieAndStayHiddenForLive)
{
    test::HttpServer server;
    server.serve_bytes("/cine/tracks.mkv", read_file(test::tracks_mkv()));
    WindowImpl *window = open_window();
    window->play(entry("Pistas", server.url("/cine/tracks.mkv"), "movie"));
    // This is the whole top bar, and the searches below look for menu buttons inside it.
    GtkWidget *audio = with_class(window, "player-topbar");
    ASSERT_TRUE(audio);
    // The streams become known after playback has started, so the button is polled. Its tooltip
    // names the chosen track, and a prefix is enough because more text may follow.
    ASSERT_TRUE(iterate_until([&] {
        return find_widget(audio, [](GtkWidget *w) {
            const char *tip = gtk_widget_get_tooltip_text(w);
            return GTK_IS_MENU_BUTTON(w) && gtk_widget_get_visible(w) && tip &&
                   g_str_has_prefix(tip, "Audio: Español");
        });
    }));
    EXPECT_TRUE(find_widget(audio, [](GtkWidget *w) {
        const char *tip = gtk_widget_get_tooltip_text(w);
        return GTK_IS_MENU_BUTTON(w) && gtk_widget_get_visible(w) && tip &&
               g_str_has_prefix(tip, "Subtítulos: ");
    }));

    // A live channel never shows them, whatever its streams.
    window->play(entry("Directo", server.url("/cine/tracks.mkv"), "live"));
    // Absence can be checked only after the streams had time to be found; looking at once would
    // pass even if the menus were about to appear.
    iterate_until([] { return false; }, 1500);
    EXPECT_FALSE(find_widget(audio, [](GtkWidget *w) {
        return GTK_IS_MENU_BUTTON(w) && gtk_widget_get_visible(w) &&
               (gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(w)) ==
                    std::string("media-view-subtitles-symbolic") ||
                gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(w)) ==
                    std::string("audio-volume-high-symbolic"));
    }));
}

TEST_F(PlayerPageTest, MuteAndVolumeFollowTheKeysAndTheSavedLevel)
{
    WindowImpl *window = open_window();
    // The keys act on the player page only.
    EXPECT_FALSE(press_key(window, GDK_KEY_m));
    // This test starts no server. The volume controls need the player page to be open, not a
    // picture.
    window->play(entry("Nada", "http://127.0.0.1:9/nada.mp4", "movie"));
    GtkWidget *slider = with_class(window, "player-volume");
    GtkAdjustment *volume = gtk_range_get_adjustment(GTK_RANGE(slider));
    // The slider counts from 0 to 100 while the saved level and the icon rules use 0 to 1. So 33
    // is stored as 0.33, just inside the low icon's range.
    gtk_adjustment_set_value(volume, 33);
    EXPECT_TRUE(with_tooltip(window, "Silenciar · 33% (M)"));
    // The pointer is kept because the tooltip used to find the button changes with the first
    // click.
    GtkWidget *button = with_tooltip(window, "Silenciar · 33% (M)");
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(button)), "audio-volume-low-symbolic");
    click(button);
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(button)), "audio-volume-muted-symbolic");
    EXPECT_EQ(gtk_widget_get_tooltip_text(button), std::string("Activar sonido (M)"));
    click(button);
    // At 0 the mute button brings back the last audible level.
    gtk_adjustment_set_value(volume, 0);
    click(button);
    EXPECT_EQ(gtk_adjustment_get_value(volume), 33);
    // Saved after the short delay.
    ASSERT_TRUE(iterate_until([&] {
        return read_file((test::test_root() / "data/orvalis/state.json").string())
                   .find("\"volume\": 0.33") != std::string::npos;
    }));
}

} // namespace

namespace {

// Takes a copy, as sorting would reorder the caller's samples. With an even count it gives the
// upper of the two middle values: for ten samples, the sixth smallest. No samples give 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// CPU seconds (user and system) of a process from /proc.
double cpu_seconds(pid_t pid)
{
    // The second field is the program's name in parentheses, and it may itself hold spaces or
    // parentheses. Reading therefore starts after the last closing one; skipping that and a space
    // lands on field 3.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // A process that is gone has no stat file, which reads as empty text and counts as 0.
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks, summed over the threads of the
    // process. With 100 ticks per second, 200 and 50 make 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Milliseconds from `start` to the end of the first frame `widget`'s window
// draws once `ready` holds: the first picture is on screen then.  Waiting
// for `ready` alone would also count the rest of a page transition, whose
// frames the main loop runs before it looks again.
double ms_to_first_picture(GtkWidget *widget, int64_t start, std::function<bool()> ready)
{
    struct Watch {
        std::function<bool()> ready;
        int64_t shown = -1;
    } watch{std::move(ready)};
    // A widget that is not realized has no frame clock. That gives -1, as a timeout does, so
    // callers check for a result of at least 0.
    GdkFrameClock *clock = gtk_widget_get_frame_clock(widget);
    if (!clock)
        return -1;
    // The condition is tested right after a frame has been painted, and the first time it holds is
    // kept; later frames leave it alone.
    gulong handler =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, Watch *watch) {
                             if (watch->shown < 0 && watch->ready())
                                 watch->shown = timing_now_ns();
                         }),
                         &watch);
    bool shown = iterate_until([&] { return watch.shown >= 0; }, 20000);
    // The handler points at the local `watch`, so it has to go before the function returns.
    g_signal_handler_disconnect(clock, handler);
    return shown ? double(watch.shown - start) / 1e6 : -1;
}

// CPU milliseconds per second of wall time that `pid` spends while `run` runs.
double cpu_ms_per_s(pid_t pid, const std::function<void()> &run)
{
    // The result is the difference between two readings: half a CPU second over 10 s gives 50.
    // Readings move in whole clock ticks, so `run` should last for seconds. Several busy threads
    // can push the figure above 1000.
    double cpu = cpu_seconds(pid);
    int64_t start = timing_now_ns();
    run();
    double wall = double(timing_now_ns() - start) / 1e9;
    return (cpu_seconds(pid) - cpu) * 1000 / wall;
}

// Frames the engine's video sink has handed to the picture so far.
int rendered_frames(GStreamerPlayer *engine)
{
    // Looking the sink up by name returns a new reference, hence the adopt. The name has to be the
    // one the engine gives its sink.
    auto sink =
        adopt(gst_bin_get_by_name(GST_BIN(engine->pipeline_for_tests()), "orvalis-video-sink"));
    GstStructure *stats = nullptr;
    // The sink hands out its own copy of the statistics, freed below. The count is a running
    // total, so a rate needs the difference between two calls.
    g_object_get(sink.get(), "stats", &stats, nullptr);
    guint64 rendered = 0;
    if (stats) {
        gst_structure_get_uint64(stats, "rendered", &rendered);
        gst_structure_free(stats);
    }
    return int(rendered);
}

// A click on the timeline at `seconds`, as its gesture reports it.
void click_timeline(GtkWidget *timeline, double seconds)
{
    GListModel *controllers = gtk_widget_observe_controllers(timeline);
    GtkGesture *click = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !click; ++i) {
        auto controller = adopt(GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i)));
        // The range can have click gestures of its own; the capture phase picks out the one wanted
        // here. The pointer stays valid after the list is released, because the widget owns its
        // controllers.
        if (GTK_IS_GESTURE_CLICK(controller.get()) &&
            gtk_event_controller_get_propagation_phase(controller.get()) == GTK_PHASE_CAPTURE)
            click = GTK_GESTURE(controller.get());
    }
    g_object_unref(controllers);
    ASSERT_TRUE(click);
    // The value changes between press and release, as in a real click. The coordinates are mere
    // filler: gtk_range_set_value decides the position.
    g_signal_emit_by_name(click, "pressed", 1, 10.0, 5.0);
    gtk_range_set_value(GTK_RANGE(timeline), seconds);
    g_signal_emit_by_name(click, "released", 1, 10.0, 5.0);
}

void route_hls(test::HttpServer &server, const std::string &folder)
{
    // The folder is captured by copy because the server calls the handler long after this function
    // has returned. Only the last part of the request path is used, so playlist and segments come
    // from that one folder.
    server.route("/hls/", [folder](const test::Request &request) {
        const std::string name = fs::path(request.path).filename().string();
        test::Response response;
        response.body = read_file(folder + "/" + name);
        if (response.body.empty())
            response.status = 404;
        // Without the end marker a player treats the playlist as live and keeps asking for it
        // again. A recorded folder can so stand in for a channel; the marker and whatever follows
        // it are cut off.
        if (name.ends_with(".m3u8")) {
            if (auto at = response.body.find("#EXT-X-ENDLIST"); at != std::string::npos)
                response.body.erase(at);
            response.headers["Content-Type"] = "application/vnd.apple.mpegurl";
        }
        return response;
    });
}

} // namespace

// The figures of the closing notes, with ORVALIS_TIMING=1 only: the page's
// start (play to the first frame drawn with a picture) against the engine's
// own in a window of the same size, the CPU of playing 1080p beside
// gst-launch, and a timeline click to the picture at the new position.
TEST_F(PlayerPageTest, TimingOfThePageBesideTheEngine)
{
    if (!timing_enabled())
        GTEST_SKIP() << "ORVALIS_TIMING=1 measures";
    test::HttpServer server;
    route_hls(server, test::hls_folder());
    WindowImpl *window = open_window();
    GStreamerPlayer *engine = window->player().engine_for_tests();
    const std::pair<std::string, Channel> media[] = {
        {"file", entry("Archivo", "file://" + test::mp4_clip(), "movie")},
        {"hls", entry("HLS", server.url("/hls/playlist.m3u8"), "live")},
    };
    // File and HLS are each started ten times on the page and ten times on a bare engine. The two
    // medians differ by what the page adds.
    for (const auto &[name, channel] : media) {
        std::vector<double> page, bare;
        for (int i = 0; i < 10; ++i) {
            // The clock starts before play, so the page's own work in building and showing the
            // player counts as well.
            int64_t start = timing_now_ns();
            window->play(channel);
            page.push_back(ms_to_first_picture(GTK_WIDGET(window->gobj()), start,
                                               [&] { return engine->ready(); }));
            ASSERT_GE(page.back(), 0);
            window->show_library();
            iterate_until([] { return false; }, 300); // the transition back ends
        }
        // The engine alone, on a picture of its own in a window of the same
        // size, the same way: drawing a larger window costs more.
        GtkWidget *other = gtk_window_new();
        GtkWidget *picture = gtk_picture_new();
        gtk_window_set_child(GTK_WINDOW(other), picture);
        gtk_window_set_default_size(GTK_WINDOW(other),
                                    gtk_widget_get_width(GTK_WIDGET(window->gobj())),
                                    gtk_widget_get_height(GTK_WIDGET(window->gobj())));
        gtk_window_present(GTK_WINDOW(other));
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(other); }));
        bool ready = false;
        // A second engine with callbacks that do nothing, apart from the first, which sets the
        // flag the measurement waits for.
        GStreamerPlayer alone(
            GTK_PICTURE(picture), [&] { ready = true; }, [](const PlaybackIssue &) {}, [] {},
            [](const auto &, const auto &, const auto &, const auto &) {}, [](bool, int) {},
            [](const std::optional<PlaybackIssue> &) {},
            [](const PlaybackIssue &) { return false; });
        for (int i = 0; i < 10; ++i) {
            // Cleared before each start; a flag left over from the last run would end the
            // measurement at the first frame drawn.
            ready = false;
            int64_t start = timing_now_ns();
            alone.play(channel.url, channel.content_type);
            bare.push_back(ms_to_first_picture(other, start, [&] { return ready; }));
            ASSERT_GE(bare.back(), 0);
            alone.stop();
        }
        gtk_window_destroy(GTK_WINDOW(other));
        report_timing("player-page-start-" + name + "-median", median(page));
        report_timing("player-engine-start-" + name + "-median", median(bare));
    }

    // 1080p30 with the controls hidden, beside playbin3 alone.
    std::string clip = test::full_hd_clip(20);
    window->play(entry("Full HD", "file://" + clip, "movie"));
    ASSERT_TRUE(iterate_until([&] { return engine->ready(); }, 20000));
    iterate_until([] { return false; }, 4000); // the controls hide
    int paints = 0;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj()));
    gulong counter = g_signal_connect_swapped(clock, "after-paint",
                                              G_CALLBACK(+[](int *count) { ++*count; }), &paints);
    // Both counts are taken as close to the measured stretch as possible: sink frames as a
    // difference of totals, paints through a handler that is connected just before and removed
    // just after.
    int rendered = rendered_frames(engine);
    int64_t started = timing_now_ns();
    // The measured process is this one, so the main loop has to keep running for the 10 s;
    // sleeping would stop the very drawing that is being measured.
    double page_cpu = cpu_ms_per_s(getpid(), [] { iterate_until([] { return false; }, 10000); });
    double seconds = double(timing_now_ns() - started) / 1e9;
    g_signal_handler_disconnect(clock, counter);
    rendered = rendered_frames(engine) - rendered;
    report_timing("player-page-1080p-cpu-ms-per-s", page_cpu);
    report_timing("player-page-1080p-sink-frames-per-s", rendered / seconds);
    report_timing("player-page-1080p-paints-per-s", paints / seconds);
    // The pictures reach the screen.
    EXPECT_GT(rendered, 10);
    EXPECT_GT(paints, 10);

    // A click on the timeline to the picture at the new position, drawn.
    GtkWidget *timeline = with_class(window, "player-progress");
    GtkPicture *picture = GTK_PICTURE(with_class(window, "video-frame"));
    // The old picture is still in place at the click, so a paintable alone proves nothing. The new
    // one counts once the paintable has been empty in between, which the handler below notes.
    bool cleared = false;
    gulong watch =
        g_signal_connect(picture, "notify::paintable",
                         G_CALLBACK(+[](GtkPicture *picture, GParamSpec *, bool *cleared) {
                             if (!gtk_picture_get_paintable(picture))
                                 *cleared = true;
                         }),
                         &cleared);
    std::vector<double> seeks;
    // The targets jump forwards and backwards over different distances, all inside the clip, so
    // that the median does not stand for a single kind of seek.
    for (double target : {3.0, 9.0, 5.0, 15.0, 1.0, 11.0, 7.0, 13.0, 2.0, 8.0}) {
        cleared = false;
        int64_t start = timing_now_ns();
        click_timeline(timeline, target);
        seeks.push_back(ms_to_first_picture(GTK_WIDGET(window->gobj()), start, [&] {
            return cleared && gtk_picture_get_paintable(picture);
        }));
        ASSERT_GE(seeks.back(), 0);
        iterate_until([] { return false; }, 300);
    }
    g_signal_handler_disconnect(picture, watch);
    report_timing("player-page-seek-median", median(seeks));
    int width = gtk_widget_get_width(GTK_WIDGET(window->gobj()));
    int height = gtk_widget_get_height(GTK_WIDGET(window->gobj()));
    // The page stops first, so that it does not compete with the other player for the CPU. The
    // window's size was read before that, for the command line below.
    window->show_library();

    // gst-launch's own window, of the same size, under the same display and
    // renderer.
    std::string uri = "uri=file://" + clip;
    // Sink and size go in as one argument, so that width and height are read as the sink's
    // properties and not as playbin3's.
    std::string sink = "video-sink=gtk4paintablesink window-width=" + std::to_string(width) +
                       " window-height=" + std::to_string(height);
    const char *argv[] = {"gst-launch-1.0", "playbin3", uri.c_str(), sink.c_str(), nullptr};
    GPid pid = 0;
    // The child must not be reaped by GLib, because its pid is read from /proc and waited for
    // below.
    ASSERT_TRUE(g_spawn_async(
        nullptr, const_cast<char **>(argv), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
        nullptr, nullptr, &pid, nullptr));
    // Four seconds let start-up pass uncounted, as the page was also given four before its own
    // measurement.
    g_usleep(4 * G_USEC_PER_SEC);
    report_timing("gst-launch-1080p-cpu-ms-per-s",
                  cpu_ms_per_s(pid, [] { g_usleep(10 * G_USEC_PER_SEC); }));
    // The signal asks the player to quit; the wait then collects it, so that no zombie process
    // stays behind.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
}
