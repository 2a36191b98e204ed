// Adding sources through the real window: the provider dialog against a local
// Xtream server, the Secret Service on a private bus, refresh, the address
// dialog, drops and the series view.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/downloads/downloads_controller.h"
#include "app/player/player_controller.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/sources/provider_dialog.h"
#include "app/sources/series_view.h"
#include "app/sources/sources_controller.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "downloads/download_manager.h"
#include "providers/credential_store.h"
#include "providers/stream_url.h"
#include "providers/xtream_address.h"
#include "providers/xtream_client.h"
#include "providers/xtream_text.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/window_test_support.h"
#include "tests/player/player_media.h"
#include "tests/providers/secret_service_session.h"
#include "tests/providers/xtream_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::iterate_until;
using test::read_toasts;
using test::XtreamTestServer;

namespace {

// The one private Secret Service session of the run, shared by all tests. KeyringEnvironment owns
// it, so the pointer is null before its SetUp and again after its TearDown.
test::SecretServiceSession *keyring = nullptr;

// Googletest calls SetUp once before the first test and TearDown once after the last, so a single
// session serves the whole run and is not started again for each test.
class KeyringEnvironment : public ::testing::Environment
{
    void SetUp() override { keyring = new test::SecretServiceSession(true); }
    void TearDown() override
    {
        delete keyring;
        keyring = nullptr;
    }
};

// The call has to run during static initialisation, before the tests start, and a variable at
// namespace scope makes that happen. Googletest takes ownership of the environment, so the pointer
// must not be deleted here, and nothing else reads it.
[[maybe_unused]] auto *const keyring_environment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// Walks the tree depth first and puts a parent before its children and siblings in their order;
// episode_rows depends on that order. With mapped_only an unmapped widget is left out of the
// result, but its children are still visited. Results are appended, so out is not cleared first.
void collect(GtkWidget *widget, std::vector<GtkWidget *> &out, bool mapped_only = true)
{
    if (!mapped_only || gtk_widget_get_mapped(widget))
        out.push_back(widget);
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        collect(child, out, mapped_only);
}

// Only labels count, and only mapped ones: text typed into an entry is not part of the result.
// gtk_label_get_text gives the text without markup or mnemonic marks.
std::vector<std::string> visible_texts(GtkWidget *root)
{
    std::vector<GtkWidget *> widgets;
    collect(root, widgets);
    std::vector<std::string> texts;
    for (GtkWidget *w : widgets)
        if (GTK_IS_LABEL(w))
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    return texts;
}

// The needle must lie whole within one label, with the same case; words spread over two labels do
// not match. It looks once and does not run the main loop, so a caller waiting for a change wraps
// it in iterate_until.
bool shows(WindowImpl *window, const std::string &needle)
{
    for (const auto &text : visible_texts(GTK_WIDGET(window->gobj())))
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

// The series listed by the sample provider, with the series placeholder.
const char *SERIES_INFO = R"({
  "info": {"name": "Orden", "plot": "Una serie"},
  "episodes": {
    "2": [
      {"id": "21", "episode_num": "2", "title": "Vuelta", "container_extension": "mkv",
       "info": {"release_date": "2021-01-08", "rating": "11"}},
      {"id": "20", "episode_num": "1", "title": "Ida", "container_extension": "mkv"}
    ],
    "1": [
      {"id": "13", "episode_num": "3", "title": "Pilot", "container_extension": "mkv",
       "info": {"release_date": "2020-05-01", "rating": "8", "plot": "El comienzo"}},
      {"id": "19", "title": "Especial", "container_extension": "mkv"},
      {"id": "11", "episode_num": "1", "title": "Uno", "container_extension": "mkv",
       "info": {"rating": "0"}}
    ],
    "3": []
  }
})";

// Googletest builds a new fixture object for each test, so the server, the kept entry and the list
// of toasts start afresh every time. Most tests follow one path: open_window, fill_and_connect,
// then toast_seen to wait for the result.
class SourcesTest : public test::WindowTestBase
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // keyring that did not start.
        ASSERT_TRUE(keyring->failure().empty()) << keyring->failure();
        WindowTestBase::SetUp();
    }

    // Whether a toast holding `needle` came up (now or earlier in the test).
    bool toast_seen(WindowImpl *window, const std::string &needle, int timeout_ms = 20000)
    {
        // Searches all toasts gathered so far, so one that has already left the screen still
        // counts. For the same reason a second wait for the same words can be met by the first
        // toast and does not prove that a new one came.
        auto seen = [&] {
            for (const auto &text : toasts)
                if (text.find(needle) != std::string::npos)
                    return true;
            return false;
        };
        return iterate_until(
            [&] {
                // The toasts are read on each turn of the loop, because one that came and went
                // between two reads would be missed.
                read_toasts(window, toasts);
                return seen();
            },
            timeout_ms);
    }

    // Opens a window whose provider client has a short time limit, three seconds unless the test
    // asks for another. The client is set before any dialog is shown, so every connection a test
    // starts goes through it.
    WindowImpl *open_window(long client_timeout_ms = 3000)
    {
        WindowImpl *window = app->create_window({});
        auto client = std::make_shared<XtreamClient>();
        client->set_timeout_for_testing(client_timeout_ms);
        window->sources().set_client(client);
        window->present();
        // visible_texts and shows skip unmapped widgets, so the window must be mapped before a
        // test looks at it.
        iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); });
        return window;
    }

    // Fills the provider dialog and presses its button.
    ProviderDialog *fill_and_connect(WindowImpl *window, const std::string &password,
                                     bool remember = true)
    {
        window->sources().show_provider_dialog();
        // The dialog is borrowed, not owned. After a successful connection provider_dialog()
        // becomes null, so the returned pointer is for tests in which the attempt fails or is
        // still running.
        ProviderDialog *dialog = window->sources().provider_dialog();
        EXPECT_NE(dialog, nullptr);
        gtk_editable_set_text(GTK_EDITABLE(dialog->server_row()), server.address().c_str());
        // The blanks around the name are deliberate input: the saved profile and the keyring are
        // later asked for plain "ana", so each connection also checks the trimming.
        gtk_editable_set_text(GTK_EDITABLE(dialog->user_row()), " ana ");
        gtk_editable_set_text(GTK_EDITABLE(dialog->password_row()), password.c_str());
        adw_switch_row_set_active(ADW_SWITCH_ROW(dialog->remember_row()), remember);
        // Emitting the signal runs the button's handler at once, but the answer of the server
        // arrives later through the main loop. The caller has to wait for a toast or for
        // connecting() to turn false.
        g_signal_emit_by_name(dialog->connect_button(), "clicked");
        return dialog;
    }

    WindowImpl *connected_window()
    {
        WindowImpl *window = open_window();
        fill_and_connect(window, XtreamTestServer::PASSWORD);
        // EXPECT is needed here because the ASSERT macros return without a value and so compile
        // only in functions returning void. After a failure the window is still returned and the
        // test goes on.
        EXPECT_TRUE(toast_seen(window, "importados"));
        return window;
    }

    // Looks under the trimmed user name "ana". An empty string is what the tests take to mean that
    // no password is stored.
    static std::string keyring_password(const std::string &server)
    {
        // A store of its own has nothing in memory: it reads the keyring.
        CredentialStore fresh;
        return fresh.lookup(server, "ana");
    }

    // Gives the first entry of that content type, or null when the catalogue has none. The pointer
    // leads to the fixture's one kept member, so the next successful call overwrites what an
    // earlier pointer shows; tests that need the entry for longer copy it or its id.
    const Channel *find_entry(WindowImpl *window, const std::string &type)
    {
        const Catalog &catalog = window->library().channels();
        for (size_t i = 0; i < catalog.size(); ++i)
            if (catalog[Catalog::Index(i)].channel().content_type == type) {
                // The entry is copied out of the catalogue, so it stays usable when a refresh
                // replaces the catalogue.
                kept = catalog[Catalog::Index(i)].channel();
                return &kept;
            }
        return nullptr;
    }

    XtreamTestServer server;
    Channel kept;
    // Filled by read_toasts and kept for the whole test; the session test also searches it for the
    // password at the end.
    std::vector<std::string> toasts;
};

TEST_F(SourcesTest, ConnectingTakesTheCatalogueAndKeepsThePasswordInTheKeyringOnly)
{
    WindowImpl *window = open_window();
    fill_and_connect(window, XtreamTestServer::PASSWORD);
    // A successful connection closes the dialog by itself, so its disappearance is the first sign
    // of success.
    ASSERT_TRUE(iterate_until([&] { return window->sources().provider_dialog() == nullptr; }));
    EXPECT_TRUE(toast_seen(window, "importados"));
    auto profile = window->library().provider();
    EXPECT_EQ(profile->at("kind"), "xtream");
    EXPECT_EQ(profile->at("username"), "ana");
    EXPECT_GT(window->library().channels().size(), 0u);
    // The account message of the provider comes as its own toast.
    EXPECT_TRUE(toast_seen(window, "Válida hasta") ||
                toast_seen(window, "Sin fecha de vencimiento", 0) ||
                toast_seen(window, "Cuenta conectada", 0));
    // The lookup uses a new store with an empty memory, so a match shows that the password really
    // went through the keyring.
    EXPECT_EQ(keyring_password(server.address()), XtreamTestServer::PASSWORD);

    // Opening the dialog again fills every field from the profile and the store.
    window->sources().show_provider_dialog();
    ProviderDialog *again = window->sources().provider_dialog();
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(again->user_row())), "ana");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(again->password_row())),
                 XtreamTestServer::PASSWORD);
    // The field shows the normalised address, not the text that was typed, so the expected value
    // goes through the same function.
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(again->server_row())),
              normalize_server(server.address()));
}

TEST_F(SourcesTest, EmptyFieldsAreNamedAndTheFirstEmptyOneTakesTheFocus)
{
    WindowImpl *window = open_window();
    window->sources().show_provider_dialog();
    ProviderDialog *dialog = window->sources().provider_dialog();
    ASSERT_NE(dialog, nullptr);
    // Enter in a field (the row's "entry-activated") connects as the button does.
    EXPECT_FALSE(gtk_widget_get_visible(gtk_widget_get_parent(dialog->status_label())));
    // Nothing has been typed yet, so this first attempt can only end in the message, whose
    // surrounding box was hidden until now.
    g_signal_emit_by_name(dialog->server_row(), "entry-activated");
    EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_parent(dialog->status_label())));

    // Each case leaves exactly one field empty, and the last element is the row that should take
    // the focus. Two of them hold only blanks, which must count as empty too.
    const std::vector<std::tuple<const char *, const char *, const char *, GtkWidget *>> cases = {
        {"  ", "ana", "x", dialog->server_row()},
        {"http://h", " ", "x", dialog->user_row()},
        {"http://h", "ana", "", dialog->password_row()},
    };
    for (const auto &[server_text, user, password, focus] : cases) {
        gtk_editable_set_text(GTK_EDITABLE(dialog->server_row()), server_text);
        gtk_editable_set_text(GTK_EDITABLE(dialog->user_row()), user);
        gtk_editable_set_text(GTK_EDITABLE(dialog->password_row()), password);
        g_signal_emit_by_name(dialog->connect_button(), "clicked");
        // A condition that is never true just runs the main loop for the given time, here 50 ms,
        // so that the focus can settle.
        iterate_until([] { return false; }, 50);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(dialog->status_label())),
                     "Completa servidor, usuario y contraseña.");
        EXPECT_TRUE(gtk_widget_has_css_class(gtk_widget_get_parent(dialog->status_label()),
                                             "provider-error"));
        // An entry row hands the focus to the text widget inside it, so a focused descendant of
        // the row is accepted as well as the row itself.
        GtkWidget *focused = gtk_root_get_focus(GTK_ROOT(window->gobj()));
        EXPECT_TRUE(focused && (focused == focus || gtk_widget_is_ancestor(focused, focus)))
            << "focus for case " << server_text << "/" << user;
        EXPECT_FALSE(dialog->connecting());
    }
    // Checked after all the cases: the empty fields are caught before anything is sent, so the
    // server must not have seen a single request.
    EXPECT_TRUE(server.http().requests().empty());
}

TEST_F(SourcesTest, ProviderFailuresStayInTheDialogWhichStaysEditable)
{
    test::Response html;
    html.headers["Content-Type"] = "text/html";
    html.body = "<html><body>Panel</body></html>";
    // The order matters. The second case changes the server's answer and nothing in this test
    // takes it back, so the wrong password has to be tried first, while the server still answers
    // normally.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"wrong password", [] {}},
        {"html answer", [&] { server.answer("", html); }},
    };
    WindowImpl *window = open_window();
    for (const auto &[name, prepare] : cases) {
        prepare();
        ProviderDialog *dialog = fill_and_connect(
            window, name == "wrong password" ? "no es" : XtreamTestServer::PASSWORD);
        // connecting() turns false when the attempt is over. Before that the label may still hold
        // the progress text, which the check for "Comprobando" below would find.
        ASSERT_TRUE(iterate_until([&] { return !dialog->connecting(); })) << name;
        std::string status = gtk_label_get_text(GTK_LABEL(dialog->status_label()));
        EXPECT_FALSE(status.empty()) << name;
        EXPECT_EQ(status.find("Comprobando"), std::string::npos) << name;
        EXPECT_TRUE(gtk_widget_get_sensitive(dialog->connect_button())) << name;
        EXPECT_TRUE(gtk_widget_has_css_class(gtk_widget_get_parent(dialog->status_label()),
                                             "provider-error"));
        // The same dialog must still be the current one, so what the user typed can be corrected
        // in place.
        EXPECT_EQ(window->sources().provider_dialog(), dialog);
        EXPECT_TRUE(window->library().channels().empty()) << name;
    }
}

TEST_F(SourcesTest, ClosingTheDialogMidConnectionKeepsOnlyThePassword)
{
    // Holds back one answer until open() is called, so the test decides when the connection may
    // finish and does not depend on timing.
    test::Gate gate;
    server.on_request([held = gate.waiter()](const test::Request &request) {
        // Only the request for the series list waits; the other requests are answered at once, so
        // the connection gets well under way before it stops.
        if (request.target.find("action=get_series") != std::string::npos)
            held.wait();
    });
    // The held answer, never the client's time limit, keeps the connection
    // waiting: on a loaded machine a short limit ran out first, the account
    // connected and the dialog was gone before the test closed it.
    WindowImpl *window = open_window(120000);
    fill_and_connect(window, XtreamTestServer::PASSWORD);
    // With two requests received the connection has gone beyond its first step and is still
    // unfinished, since the series list cannot be answered yet.
    ASSERT_TRUE(iterate_until([&] { return server.http().requests().size() >= 2; }));
    ProviderDialog *dialog = window->sources().provider_dialog();
    ASSERT_NE(dialog, nullptr);
    adw_dialog_close(dialog->dialog());
    ASSERT_TRUE(iterate_until([&] { return window->sources().provider_dialog() == nullptr; }));
    // Opened only after the dialog is gone, so the result of the worker arrives when nobody should
    // accept it.
    gate.open();
    // The worker stores the password, then hands the result back: once the
    // password is in the keyring, a result wrongly taken would follow at once.
    EXPECT_TRUE(iterate_until(
        [&] { return keyring_password(server.address()) == XtreamTestServer::PASSWORD; }, 20000));
    // Half a second more of the main loop gives a wrongly accepted result the time to show in the
    // checks below.
    iterate_until([] { return false; }, 500);

    EXPECT_TRUE(window->library().channels().empty());
    EXPECT_TRUE(window->library().provider()->empty());
    EXPECT_FALSE(toast_seen(window, "importados", 0));
    // The library file must not exist either: the closed dialog left nothing in memory and nothing
    // on disk.
    EXPECT_FALSE(fs::exists(test::test_root() / "data/orvalis/library.json"));
}

TEST_F(SourcesTest, RememberOffKeepsThePasswordForTheRunOnly)
{
    WindowImpl *window = open_window();
    fill_and_connect(window, XtreamTestServer::PASSWORD, false);
    ASSERT_TRUE(toast_seen(window, "importados"));
    // The connection has succeeded by now, so an empty result means the password was held back
    // from the keyring and not merely late.
    EXPECT_EQ(keyring_password(server.address()), "");
    // The running window still has it: the account works until exit.
    auto access = window->provider_access();
    ASSERT_TRUE(access);
    EXPECT_EQ(access->password, XtreamTestServer::PASSWORD);
    // A check that something does not appear always waits out its full limit, so it is kept to one
    // second here.
    EXPECT_FALSE(toast_seen(window, "solo durante esta sesión", 1000));
}

TEST_F(SourcesTest, AProviderWhoseOneListFailsStillConnects)
{
    // Only the list of films fails; the account check and the other lists still answer, and that
    // is enough to connect.
    server.answer_json("get_vod_streams", "{\"error\": true}", 500);
    WindowImpl *window = open_window();
    fill_and_connect(window, XtreamTestServer::PASSWORD);
    ASSERT_TRUE(toast_seen(window, "importados"));
    EXPECT_FALSE(toast_seen(window, "película", 0));
    EXPECT_EQ(find_entry(window, "movie"), nullptr);
    EXPECT_NE(find_entry(window, "live"), nullptr);
}

TEST_F(SourcesTest, ProviderAccessWithoutProfileOrPasswordOpensTheDialog)
{
    WindowImpl *window = open_window();
    // Without an account the call returns nothing, but it also has side effects: it raises a toast
    // and opens the provider dialog, which the next lines look for.
    EXPECT_FALSE(window->provider_access());
    EXPECT_TRUE(toast_seen(window, "Faltan los datos de la cuenta del proveedor."));
    ASSERT_NE(window->sources().provider_dialog(), nullptr);
    // Closed so that the dialog found further down must have been opened by the second call.
    adw_dialog_force_close(window->sources().provider_dialog()->dialog());

    // A profile whose password is in no store.
    window->library().set_provider(
        {{"kind", "xtream"}, {"server", "http://127.0.0.1:9"}, {"username", "nadie"}});
    // Server and user are known this time and only the password is missing, so another message
    // appears and the dialog comes with the user name filled in.
    EXPECT_FALSE(window->provider_access());
    EXPECT_TRUE(toast_seen(window, "Introduce de nuevo la contraseña del proveedor."));
    ProviderDialog *dialog = window->sources().provider_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(dialog->user_row())), "nadie");
}

TEST_F(SourcesTest, RefreshKeepsFavouritesRunsOnceAndNeedsAProvider)
{
    WindowImpl *window = open_window();
    // A playlist catalogue has nothing to refresh.
    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.refresh", nullptr);
    EXPECT_TRUE(toast_seen(window, "La actualización automática requiere un servicio conectado."));

    fill_and_connect(window, XtreamTestServer::PASSWORD);
    ASSERT_TRUE(toast_seen(window, "importados"));
    const Channel *live = find_entry(window, "live");
    ASSERT_NE(live, nullptr);
    // The id is copied because live points into the kept member, and because the refresh replaces
    // the catalogue.
    std::string favourite = live->id();
    ASSERT_TRUE(window->library().toggle_favorite(favourite));
    // Atomic because the handler runs outside the main thread: other tests block in such a handler
    // while the main loop goes on.
    std::atomic<int> account_checks{0};
    server.on_request([&](const test::Request &request) {
        // A request without an action is the account check. The handler is set after the first
        // connection, so only checks made by the refresh are counted.
        if (request.target.find("action=") == std::string::npos)
            ++account_checks;
    });

    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.refresh", nullptr);
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(window->gobj()), "refresh");
    EXPECT_FALSE(g_action_get_enabled(action));
    // Calls the refresh directly, past the disabled action, while the first one is still running.
    // The single account check counted below shows that this second call did nothing.
    window->sources()._refresh_provider_catalog();
    ASSERT_TRUE(toast_seen(window, "Biblioteca actualizada"));
    EXPECT_TRUE(g_action_get_enabled(action));
    EXPECT_EQ(account_checks.load(), 1);
    const Catalog &catalog = window->library().channels();
    bool still_favourite = false;
    // Positions may change when the catalogue is replaced, so the entry is found again by its id
    // before its mark is read.
    for (size_t i = 0; i < catalog.size(); ++i)
        if (catalog[Catalog::Index(i)].channel().id() == favourite)
            still_favourite = window->library().is_favorite(Catalog::Index(i));
    EXPECT_TRUE(still_favourite);
    EXPECT_TRUE(toast_seen(window, orvalis::format("Biblioteca actualizada · {count} elementos",
                                                   "count", thousands(double(catalog.size())))));

    // A failed refresh keeps the catalogue.
    size_t before = catalog.size();
    // The server now refuses the stored password, so the next refresh fails at the account.
    server.set_password("otra");
    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.refresh", nullptr);
    ASSERT_TRUE(toast_seen(window, "No se pudo actualizar:"));
    EXPECT_EQ(window->library().channels().size(), before);
    EXPECT_TRUE(g_action_get_enabled(action));
}

TEST_F(SourcesTest, ARefreshWhoseListFailsKeepsThatKindWithItsMarks)
{
    WindowImpl *window = connected_window();
    const Channel *movie = find_entry(window, "movie");
    ASSERT_NE(movie, nullptr);
    const std::string favourite = movie->id();
    ASSERT_TRUE(window->library().toggle_favorite(favourite));
    // Counts for all the kinds are copied before the refresh; comparing the whole array shows that
    // the films were neither lost nor doubled and that the other kinds kept their numbers.
    const std::array<size_t, 5> before = window->library().channels().kind_counts();

    server.answer_json("get_vod_streams", "{\"error\": \"busy\"}", 503);
    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.refresh", nullptr);
    // The toast has to name the kind whose list failed, since its entries are the old ones.
    ASSERT_TRUE(toast_seen(window, "conservados de antes: películas"));
    EXPECT_EQ(window->library().channels().kind_counts(), before);
    const Catalog &catalog = window->library().channels();
    bool still_favourite = false;
    for (Catalog::Index i = 0; i < catalog.size(); ++i)
        if (catalog[i].id_text() == favourite)
            still_favourite = window->library().is_favorite(i);
    EXPECT_TRUE(still_favourite);
}

// Null both when no dialog is up and when the visible one is of another kind, so it can be polled
// until the alert appears. The window keeps ownership.
AdwAlertDialog *visible_alert(WindowImpl *window)
{
    AdwDialog *dialog =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    return dialog && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
}

TEST_F(SourcesTest, AddressDialogImportsALocalPlaylistAndRefusesAnOversizedOne)
{
    test::HttpServer http;
    http.serve_bytes("/lista.m3u", "#EXTM3U\n#EXTINF:-1,Uno\nhttp://127.0.0.1/1.ts\n");
    std::string huge = "#EXTM3U\n";
    // The loop stops at the first size of at least 21 * 1024 * 1024 = 22,020,096 bytes. That is
    // over 20 MB whether a megabyte is counted as 1,000,000 or as 1,048,576 bytes.
    while (huge.size() < 21u * 1024 * 1024)
        huge += "#EXTINF:-1,Canal de relleno con un nombre largo\nhttp://127.0.0.1/x.ts\n";
    http.serve_bytes("/enorme.m3u", huge);
    WindowImpl *window = open_window();

    // Goes through the dialog once: open it, wait for the alert, type the address and answer
    // "import". The outcome shows later as a toast, which the caller waits for.
    auto import = [&](const std::string &address) {
        window->sources().show_url_dialog();
        AdwAlertDialog *alert = nullptr;
        EXPECT_TRUE(iterate_until([&] { return (alert = visible_alert(window)) != nullptr; }));
        GtkWidget *entry = adw_alert_dialog_get_extra_child(alert);
        gtk_editable_set_text(GTK_EDITABLE(entry), address.c_str());
        // Emitting the signal runs the response handler as the button would. The forced close then
        // removes the alert, so the next import cannot pick up the old one.
        g_signal_emit_by_name(alert, "response", "import");
        adw_dialog_force_close(ADW_DIALOG(alert));
    };
    import("  " + http.url("/lista.m3u") + " ");
    ASSERT_TRUE(toast_seen(window, "1 canal importados"));
    EXPECT_EQ(window->library().channels().size(), 1u);

    import(http.url("/enorme.m3u"));
    ASSERT_TRUE(toast_seen(window, "Descargando lista…"));
    EXPECT_TRUE(toast_seen(window, "La lista supera el límite de 20 MB.", 20000));
    // The refused list must leave the earlier import in place, so the count is still the one
    // channel from the small list.
    EXPECT_EQ(window->library().channels().size(), 1u);

    import("   ");
    EXPECT_TRUE(toast_seen(window, "Escribe una dirección para continuar."));
}

TEST_F(SourcesTest, DroppingAPlaylistWithVideosImportsThePlaylist)
{
    WindowImpl *window = open_window();
    fs::path video = test::test_root() / "clip.mkv";
    // The extension is in capitals and the playlist comes second in the drop, so neither the case
    // nor the position may decide.
    fs::path playlist = test::test_root() / "Lista.M3U";
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before the drop reads it.
    std::ofstream(video) << "not really a video";
    std::ofstream(playlist) << "#EXTM3U\n#EXTINF:-1,Uno\nhttp://127.0.0.1/1.ts\n"
                               "#EXTINF:-1,Dos\nhttp://127.0.0.1/2.ts\n";
    window->sources()._drop_files({video.string(), playlist.string()}, 2);
    ASSERT_TRUE(toast_seen(window, "2 canales importados"));
    EXPECT_EQ(window->library().channels().size(), 2u);
}

struct EpisodeRow {
    std::string season, title, subtitle, tooltip;
};

// Flattens the dialog into one record per episode. Because collect puts a parent before its
// children, the last group title seen is the season of each row that follows. Unmapped rows count
// as well, and the result is empty while the episodes are still loading.
std::vector<EpisodeRow> episode_rows(AdwDialog *dialog)
{
    std::vector<GtkWidget *> widgets;
    collect(GTK_WIDGET(dialog), widgets, false);
    std::vector<EpisodeRow> rows;
    std::string season;
    for (GtkWidget *w : widgets) {
        if (ADW_IS_PREFERENCES_GROUP(w))
            season = adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(w));
        else if (ADW_IS_ACTION_ROW(w)) {
            // Subtitle and tooltip can be null, and a std::string must not be built from a null
            // pointer, so both become empty text below.
            const char *subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(w));
            const char *tooltip = gtk_widget_get_tooltip_text(w);
            rows.push_back({season, adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w)),
                            subtitle ? subtitle : "", tooltip ? tooltip : ""});
        }
    }
    return rows;
}

// Activates the first episode row in tree order and does nothing when there is none, so callers
// wait until episode_rows has something to show.
void activate_first_episode(AdwDialog *dialog)
{
    std::vector<GtkWidget *> widgets;
    collect(GTK_WIDGET(dialog), widgets, false);
    for (GtkWidget *w : widgets)
        if (ADW_IS_ACTION_ROW(w)) {
            g_signal_emit_by_name(w, "activated");
            // Stops at once: activating a row can close the dialog, and the collected pointers
            // hold no reference that would keep the other widgets alive.
            return;
        }
}

TEST_F(SourcesTest, SeriesViewListsEpisodesBySeasonAndPlayingMarksTheSeries)
{
    server.answer_json("get_series_info", SERIES_INFO);
    WindowImpl *window = connected_window();
    const Channel *series = find_entry(window, "series");
    ASSERT_NE(series, nullptr);
    // Copied because find_entry reuses its storage, and the series is needed until the end of the
    // test.
    Channel show = *series;
    // A remembered position of the pilot shows where it resumes.
    for (const Channel &episode : XtreamClient().get_series_episodes(
             server.address(), "ana", XtreamTestServer::PASSWORD, series_id_from_url(show.url))) {
        if (episode.name == "Pilot") {
            // The position is stored under the episode's id, taken from the same server answer the
            // view will read. 75 seconds of 3000 appear below as "Continuar en 1:15".
            ASSERT_TRUE(window->library().remember_playback_position(episode.id(), 75, 3000));
        }
    }

    window->show_series(show);
    AdwDialog *dialog =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_dialog_get_title(dialog), show.name.c_str());
    ASSERT_TRUE(iterate_until([&] { return !episode_rows(dialog).empty(); }));

    std::vector<EpisodeRow> rows = episode_rows(dialog);
    std::vector<std::string> seen;
    // Joining the columns into one line makes a mismatch readable when googletest prints the two
    // lists.
    for (const auto &row : rows)
        seen.push_back(row.season + " | " + row.title + " | " + row.subtitle + " | " + row.tooltip);
    // The sample lists season 2 before season 1 and the episodes out of order, so this also checks
    // the sorting: in season 1 the numbers 1 and 3 come first and the unnumbered episode last. A
    // rating of 8 becomes "★ 8.0", while 0 and 11 show none. Season 3 has no episodes and gets no
    // rows.
    std::vector<std::string> expected = {
        "Temporada 1 | E1 · Uno |  | ",
        "Temporada 1 | E3 · Pilot | 2020-05-01 · ★ 8.0 · Continuar en 1:15 | El comienzo",
        "Temporada 1 | Especial |  | ",
        "Temporada 2 | E1 · Ida |  | ",
        "Temporada 2 | E2 · Vuelta | 2021-01-08 | ",
    };
    EXPECT_EQ(seen, expected);
    // Every episode and season offers its download.
    std::vector<GtkWidget *> widgets;
    collect(GTK_WIDGET(dialog), widgets, false);
    int download_buttons = 0;
    for (GtkWidget *w : widgets) {
        if (GTK_IS_BUTTON(w) &&
            g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(w)), "folder-download-symbolic") == 0) {
            ++download_buttons;
            EXPECT_TRUE(gtk_widget_get_sensitive(w));
        }
    }
    // Five episodes plus the two seasons that have any; the empty season 3 adds no button.
    EXPECT_EQ(download_buttons, 5 + 2);

    // Activating a row plays the episode and puts the series in the history.
    activate_first_episode(dialog);
    EXPECT_TRUE(iterate_until([&] {
        return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj())) ==
               nullptr;
    }));
    const Catalog &catalog = window->library().channels();
    // last_played takes a position in the catalogue, so the series is looked up by its id first. A
    // value above zero means it has entered the history.
    for (size_t i = 0; i < catalog.size(); ++i) {
        if (catalog[Catalog::Index(i)].channel().id() == show.id()) {
            EXPECT_GT(window->library().last_played(Catalog::Index(i)), 0);
        }
    }
}

TEST_F(SourcesTest, SeriesFailuresAndAClosedDialogLeaveNoTrace)
{
    test::Gate gate;
    WindowImpl *window = connected_window();
    Channel show = *find_entry(window, "series");

    // An answer without episodes shows the failure page.
    server.answer_json("get_series_info", R"({"info": {}, "episodes": {}})");
    window->show_series(show);
    ASSERT_TRUE(
        iterate_until([&] { return shows(window, "No se pudieron cargar los episodios"); }));
    AdwDialog *failed =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    adw_dialog_force_close(failed);

    // A series address of the wrong form never opens the dialog.
    Channel broken = show;
    // The address names a movie, not a series, so no series id can be read from it.
    broken.url = "xtream://movie/5.mp4";
    window->show_series(broken);
    EXPECT_TRUE(toast_seen(window, "La serie no tiene un identificador válido."));

    // Closed while loading: the late answer is dropped.
    server.answer_json("get_series_info", SERIES_INFO);
    server.on_request([held = gate.waiter()](const test::Request &request) {
        if (request.target.find("get_series_info") != std::string::npos)
            held.wait();
    });
    window->show_series(show);
    AdwDialog *dialog =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    ASSERT_NE(dialog, nullptr);
    // The extra reference keeps the object alive after it is closed, so its rows can still be
    // examined once the late answer has come.
    g_object_ref(dialog);
    adw_dialog_force_close(dialog);
    gate.open();
    // Gives the released answer 800 ms to arrive and, if it were wrongly used, to fill the closed
    // dialog.
    iterate_until([] { return false; }, 800);
    EXPECT_TRUE(episode_rows(dialog).empty());
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj())),
              nullptr);
    g_object_unref(dialog);
}

// A whole session with a distinctive password: connect, refresh, open a
// series and play an episode, with tracing on; then every file the run
// wrote, every text on screen and the captured output are searched.
TEST_F(SourcesTest, AWholeSessionLeaksThePasswordNowhere)
{
    // It mixes blanks, a slash and other characters that change when encoded, so the plain and the
    // encoded spellings differ.
    const std::string secret = "Zq9!Leak pass/word&=K7";
    // The password may appear as typed or as either encoder writes it. The two fragments contain
    // neither the blank nor the slash, so they also catch a copy that was cut or only partly
    // escaped.
    const std::vector<std::string> forms = {secret, form_encode(secret), percent_encode(secret),
                                            "Zq9!Leak", "word&=K7"};
    // Tracing is switched on before the window opens, so that the output of the whole session is
    // searched.
    g_setenv("ORVALIS_DEBUG", "1", true);
    g_setenv("ORVALIS_TIMING", "1", true);
    server.set_password(secret);
    server.answer_json("get_series_info", SERIES_INFO);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();

    WindowImpl *window = open_window();
    std::vector<std::string> seen;
    // Called after every step, because the next step replaces the texts on screen and a leak shown
    // for a moment would be lost.
    auto look = [&] {
        for (auto &text : visible_texts(GTK_WIDGET(window->gobj())))
            seen.push_back(std::move(text));
    };
    // A wrong password first: its error is on screen too.
    ProviderDialog *dialog = fill_and_connect(window, secret + "x");
    iterate_until([&] { return !dialog->connecting(); });
    look();
    fill_and_connect(window, secret);
    ASSERT_TRUE(toast_seen(window, "importados"));
    look();
    gtk_widget_activate_action(GTK_WIDGET(window->gobj()), "win.refresh", nullptr);
    ASSERT_TRUE(toast_seen(window, "Biblioteca actualizada"));
    look();
    window->show_series(*find_entry(window, "series"));
    AdwDialog *series =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    ASSERT_TRUE(iterate_until([&] { return !episode_rows(series).empty(); }));
    look();
    activate_first_episode(series);
    iterate_until([] { return false; }, 300);
    look();
    // The window is taken down before the capture ends, so that what is printed while closing is
    // searched too.
    window->teardown();

    std::string output =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    g_unsetenv("ORVALIS_DEBUG");
    g_unsetenv("ORVALIS_TIMING");
    auto expect_clean = [&](const std::string &where, const std::string &text) {
        for (const std::string &form : forms)
            EXPECT_EQ(text.find(form), std::string::npos) << where << " holds the password";
    };
    read_toasts(window, toasts);
    for (const std::string &text : toasts)
        expect_clean("toast: " + text, text);
    for (const std::string &text : seen)
        expect_clean("on screen: " + text, text);
    expect_clean("captured output", output);
    for (char **env = environ; *env; ++env)
        expect_clean("environment", *env);
    // The arguments in this file are separated by zero bytes; searching a std::string goes on past
    // them, where a C string search would stop at the first.
    expect_clean("command line", test::read_file("/proc/self/cmdline"));
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(test::test_root())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        expect_clean(entry.path().string(), test::read_file(entry.path()));
    }
    // An empty folder would pass the search without proving anything, so the walk must have met at
    // least two files.
    EXPECT_GE(files, 2);
    EXPECT_TRUE(fs::exists(test::test_root() / "data/orvalis/library.json"));
}

// The number goes in front only when the episode has one: "Pilot" stays as it is, and with number
// 3 it becomes "E3 · Pilot".
TEST(SeriesTexts, EpisodeTitle)
{
    Channel episode;
    episode.name = "Pilot";
    EXPECT_EQ(episode_title(episode), "Pilot");
    episode.number = "3";
    EXPECT_EQ(episode_title(episode), "E3 · Pilot");
}

} // namespace

namespace {

// A movie of the provider downloads from its server, shows in the local
// library and plays from the disk in the real player.  With
// ORVALIS_DOWNLOAD_SHOTS naming a folder, pictures of the library and of the
// playing page are saved there.
TEST_F(SourcesTest, AProviderMovieDownloadsIntoTheLibraryAndPlaysFromDisk)
{
    gst_init(nullptr, nullptr); // the clip is made by GStreamer
    const std::string clip = test::read_file(test::movie_clip(10));
    std::atomic<int> fetched{0};
    // Serves the clip for movie addresses and counts each request; the count later tells whether
    // playback went back to the server.
    server.http().route("/movie/", [&clip, &fetched](const test::Request &request) {
        ++fetched;
        return test::HttpServer::ranged(request, clip);
    });
    WindowImpl *window = connected_window();
    const Channel *found = find_entry(window, "movie");
    ASSERT_NE(found, nullptr);
    Channel film = *found;
    window->queue_download(film);
    ASSERT_TRUE(iterate_until(
        [&] {
            // The item is looked up anew on each turn, since it may not be listed yet and its
            // status changes while the download runs.
            auto item = window->downloads().manager().find(film.id());
            return item && item->status == "done";
        },
        30000));
    auto file = window->downloaded_file(film.id());
    ASSERT_TRUE(file);
    // The file must equal the clip byte for byte; a status of "done" alone would not reveal a
    // truncated copy.
    EXPECT_EQ(test::read_file(*file), clip);
    // Nothing of the password reaches the stored list.
    EXPECT_EQ(test::read_file(test::test_root() / "data/orvalis/downloads.json")
                  .find(XtreamTestServer::PASSWORD),
              std::string::npos);

    window->downloads().open_view();
    std::string title = window->downloads().manager().find(film.id())->title;
    ASSERT_TRUE(
        iterate_until([&] { return shows(window, title) && shows(window, "EN TU EQUIPO"); }));
    const char *shots = g_getenv("ORVALIS_DOWNLOAD_SHOTS");
    // Does nothing unless the variable is set. Otherwise it lets the window draw for 400 ms before
    // saving, so the picture shows the settled page.
    auto shot = [&](const char *name) {
        if (!shots)
            return;
        std::filesystem::create_directories(shots);
        iterate_until([] { return false; }, 400);
        EXPECT_TRUE(window->save_picture((std::filesystem::path(shots) / name).string()));
    };
    shot("library.png");

    // Requests made by the download are already counted, so only the difference from here on
    // belongs to the playback.
    int before = fetched;
    std::vector<GtkWidget *> widgets;
    // Only mapped widgets are collected, so a play button on a hidden page cannot be chosen.
    collect(window->downloads().widget(), widgets);
    GtkWidget *play = nullptr;
    for (GtkWidget *w : widgets)
        if (GTK_IS_BUTTON(w) && g_strcmp0(gtk_widget_get_tooltip_text(w), "Reproducir") == 0)
            play = w;
    ASSERT_NE(play, nullptr);
    g_signal_emit_by_name(play, "clicked");
    ASSERT_TRUE(iterate_until([&] { return window->player().playing(); }, 20000));
    // Another second and a half shows that playback goes on after its start, and leaves time for
    // any request to the server to be counted.
    iterate_until([] { return false; }, 1500);
    EXPECT_TRUE(window->player().playing());
    EXPECT_EQ(fetched.load(), before) << "played from the server, not from the disk";
    shot("playing.png");
}

} // namespace
