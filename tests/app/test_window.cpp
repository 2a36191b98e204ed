// The main window on a real display: what the user sees after start-up, after
// importing a playlist and after a restart.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/catalog/media_image_loader.h"
#include "app/shell/application.h"
#include "app/shell/window.h"
#include "app/sources/sources_controller.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "tests/app/cover_test_support.h"
#include "tests/app/window_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"
#include "tests/support/unwritten_fifo.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

using test::iterate_until;
using test::shows;

// Adds playlist files to the shared window fixture. Each test opens its window itself, so it can
// first prepare the files that the window finds at start-up.
class WindowTest : public test::WindowTestBase
{
  protected:
    // The stream is a temporary that closes at the end of its statement, so the whole text is in
    // the file when the path is returned. An existing file of that name is overwritten.
    fs::path write_playlist(const std::string &name, const std::string &text)
    {
        fs::path path = test::test_root() / name;
        std::ofstream(path) << text;
        return path;
    }
};

// Two channels in two groups, and several tests depend on those counts. Only the first has a
// tvg-id, so both forms of entry are read.
const char *SAMPLE = "#EXTM3U\n"
                     "#EXTINF:-1 tvg-id=\"uno\" group-title=\"Noticias\",Canal Uno\n"
                     "http://127.0.0.1/uno.m3u8\n"
                     "#EXTINF:-1 group-title=\"Deportes\",Canal Dos\n"
                     "http://127.0.0.1/dos.m3u8\n";

TEST_F(WindowTest, FirstStartShowsTheEmptyPageWithItsActions)
{
    WindowImpl *window = open_window();
    EXPECT_TRUE(shows(window, "Tu televisión empieza aquí"));
    EXPECT_TRUE(shows(window, "Abrir M3U"));
    GActionMap *actions = G_ACTION_MAP(window->gobj());
    // GLib answers false for a missing action as well as for a disabled one, so each of these
    // lines also checks that the action exists.
    EXPECT_TRUE(g_action_get_enabled(g_action_map_lookup_action(actions, "open")));
    EXPECT_TRUE(g_action_get_enabled(g_action_map_lookup_action(actions, "url")));
    EXPECT_TRUE(g_action_get_enabled(g_action_map_lookup_action(actions, "about")));
    EXPECT_TRUE(g_action_get_enabled(g_action_map_lookup_action(actions, "provider")));
    EXPECT_TRUE(g_action_get_enabled(g_action_map_lookup_action(actions, "preferences")));
}

TEST_F(WindowTest, PlaylistGivenAtStartIsImportedAndSurvivesARestart)
{
    fs::path playlist = write_playlist("Mis canales.m3u", SAMPLE);
    WindowImpl *window = open_window(playlist);
    ASSERT_TRUE(iterate_until([&] { return shows(window, "2 canales importados"); }));
    EXPECT_TRUE(shows(window, "Mis canales"));
    EXPECT_TRUE(fs::exists(test::test_root() / "data/orvalis/library.json"));

    // The first window must be completely gone, with the application's pointer cleared, before a
    // second one is opened over the same stored data.
    window->teardown();
    window->destroy();
    iterate_until([&] { return app->window == nullptr; });

    // No playlist is given this time, so the title and the counts can come only from what the
    // first window stored.
    WindowImpl *again = open_window();
    EXPECT_TRUE(shows(again, "Mis canales"));
    EXPECT_TRUE(shows(again, "2 canales · 2 grupos"));
}

TEST_F(WindowTest, AFailedImportKeepsTheCatalogueAndSaysWhy)
{
    WindowImpl *window = open_window();
    // The file has bytes in it, but only blanks and a line end, and must still be reported as an
    // empty list.
    fs::path bad = write_playlist("vacia.m3u", "  \n");
    window->sources().open_path(bad);
    ASSERT_TRUE(iterate_until([&] { return shows(window, "La lista está vacía."); }));
    EXPECT_TRUE(window->library().channels().empty());
    EXPECT_TRUE(shows(window, "Tu televisión empieza aquí"));
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing. A read made on
// the calling thread would therefore hold up open_path() itself, which the first check measures;
// the refusal is then awaited through the loop.
TEST_F(WindowTest, APlaylistFileIsReadOffTheMainLoopAndAFifoIsRefused)
{
    WindowImpl *window = open_window();
    test::UnwrittenFifo fifo(test::test_root() / "nadie.m3u", std::chrono::seconds(3));
    auto start = std::chrono::steady_clock::now();
    window->sources().open_path(fifo.path());
    // The limit is far below the 3 seconds given to the FIFO, which leaves room for a slow machine
    // without letting a blocked call pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(iterate_until([&] { return shows(window, "La lista no es un archivo normal."); }));
    EXPECT_TRUE(window->library().channels().empty());
}

TEST_F(WindowTest, ACatalogueThatCannotBeStoredIsNotTaken)
{
    // A regular file where the data folder should be: every write fails,
    // as on a read-only or full disk.
    std::ofstream(test::test_root() / "data/orvalis") << "not a folder";
    WindowImpl *window = open_window();
    window->sources().open_path(write_playlist("lista.m3u", SAMPLE));
    ASSERT_TRUE(iterate_until([&] { return shows(window, "No se pudo guardar la biblioteca"); }));
    // The catalogue in memory must stay empty too; otherwise the window would show channels that
    // are gone after a restart.
    EXPECT_TRUE(window->library().channels().empty());
    EXPECT_TRUE(shows(window, "Tu televisión empieza aquí"));
}

// The same loader is tried on both sides of the teardown. The window object still exists in the
// second half, so the reference to its loader can still be used.
TEST_F(WindowTest, TheWindowLoadsCoversUntilItsTeardown)
{
    test::HttpServer server;
    server.serve_bytes("/logo.png", test::make_image("png", 32, 18));
    WindowImpl *window = open_window();
    MediaImageLoader &images = window->image_loader();
    EXPECT_TRUE(fs::is_directory(test::test_root() / "cache/orvalis/media-images"));
    auto logo = std::make_shared<test::Answer>();
    images.load(server.url("/logo.png"), test::record(logo));
    ASSERT_TRUE(iterate_until([&] { return logo->calls > 0; }));
    EXPECT_EQ(logo->width(), 32);

    window->teardown();
    auto late = std::make_shared<test::Answer>();
    // No loop turn comes between this call and the checks, so the refused load must answer its
    // callback at once, and exactly once. The single request on the server is the one for the
    // first logo.
    EXPECT_FALSE(images.load(server.url("/other.png"), test::record(late)));
    EXPECT_EQ(late->calls, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WindowTest, StoredEnglishLanguageTranslatesTheWindow)
{
    // The state has to be on disk before the window opens, since the language is expected from its
    // very first page.
    fs::create_directories(test::test_root() / "data/orvalis");
    std::ofstream(test::test_root() / "data/orvalis/state.json") << R"({"language": "en"})";
    WindowImpl *window = open_window();
    EXPECT_TRUE(shows(window, "Your television starts here"));
    // The language belongs to the process, not to this window, and the other tests look for
    // Spanish text.
    set_language("es");
}

TEST_F(WindowTest, UppercasePlaylistExtensionIsImported)
{
    WindowImpl *window = open_window();
    // Both letters and digit of the longer ending are used, so this covers upper case and the
    // .M3U8 form together.
    fs::path playlist = write_playlist("LISTA.M3U8", SAMPLE);
    window->sources().open_path(playlist);
    EXPECT_TRUE(iterate_until([&] { return window->library().channels().size() == 2; }));
}

// With no portal running, GtkFileDialog shows GTK's own chooser as a toplevel.
GtkWidget *open_file_chooser()
{
    // The list belongs to GTK and is not released here.
    GListModel *toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // The list hands out a new reference for each item, which is dropped at the end of the
        // turn. The pointer returned below is therefore borrowed and lasts only as long as GTK
        // keeps the chooser.
        auto window = adopt(GTK_WIDGET(g_list_model_get_item(toplevels, i)));
        if (GTK_IS_FILE_CHOOSER(window.get()) && gtk_widget_get_visible(window.get()))
            return window.get();
    }
    return nullptr;
}

// Two pieces of work are pending when the window is rebuilt: an open file chooser and a download
// whose answer is held back. Neither may reach the new window or the stored library.
TEST_F(WindowTest, WorkLeftPendingByARebuiltWindowImportsNothing)
{
    fs::path playlist = write_playlist("tarde.m3u", SAMPLE);
    test::HttpServer server;
    server.route("/lista.m3u", [](const test::Request &) {
        test::Response slow;
        slow.body = SAMPLE;
        // Long enough for the rebuild to come before the answer. The waits after it add up to 1200
        // ms, so a download that was still alive would have time to arrive and be noticed.
        slow.stall = std::chrono::milliseconds(400);
        return slow;
    });
    WindowImpl *window = open_window();
    window->sources().show_file_dialog();
    ASSERT_TRUE(iterate_until([] { return open_file_chooser() != nullptr; }));
    window->sources().import_address(server.url("/lista.m3u"));

    app->restart_window();
    iterate_until([] { return false; }, 200);
    // Should the chooser still be up, the user picks a playlist in it.
    if (GtkWidget *chooser = open_file_chooser()) {
        // GTK 4 has deprecated the chooser and dialog calls used here; the macros silence the
        // warnings for these lines only.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        auto file = adopt(g_file_new_for_path(playlist.c_str()));
        gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), file.get(), nullptr);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    iterate_until([] { return false; }, 1000);

    EXPECT_EQ(open_file_chooser(), nullptr);
    // Stops the test here if the rebuild left no window, since the next line reads through the
    // pointer.
    ASSERT_NE(app->window, nullptr);
    EXPECT_TRUE(app->window->library().channels().empty());
    EXPECT_FALSE(fs::exists(test::test_root() / "data/orvalis/library.json"));
}

// Gives null both when no dialog is open and when the visible one is of another kind, so callers
// can wait on it in either direction. The pointer is borrowed from the window.
AdwAlertDialog *visible_alert(WindowImpl *window)
{
    AdwDialog *dialog =
        adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window->gobj()));
    return dialog && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
}

TEST_F(WindowTest, APlaylistFromTheDesktopAsksBeforeReplacingAProviderAccount)
{
    WindowImpl *window = open_window();
    // The account holds a single film and the playlist two channels, so the size alone tells
    // whether the catalogue was replaced.
    Channel film;
    film.name = "Película";
    film.url = "http://127.0.0.1/movie/ana/x/1.mkv";
    film.content_type = "movie";
    window->library().replace(
        {"Mi proveedor", "Proveedor · Mi proveedor", make_catalog({film}), {}},
        ProviderProfile{{"kind", "xtream"}, {"server", "http://127.0.0.1:9"}, {"username", "ana"}});
    fs::path playlist = write_playlist("otra.m3u", SAMPLE);

    // Opened by the desktop, then dropped: each time the user says no.
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "opened");
        if (dropped)
            window->sources()._drop_files({playlist.string()}, 1);
        else
            window->sources().open_path(playlist);
        AdwAlertDialog *alert = nullptr;
        // The assignment inside the condition leaves `alert` pointing at the dialog that ended the
        // wait.
        ASSERT_TRUE(iterate_until([&] { return (alert = visible_alert(window)) != nullptr; }));
        EXPECT_STREQ(adw_alert_dialog_get_default_response(alert), "cancel");
        EXPECT_STREQ(adw_alert_dialog_get_close_response(alert), "cancel");
        std::string body = adw_alert_dialog_get_body(alert);
        EXPECT_NE(body.find("Mi proveedor"), std::string::npos) << body;
        EXPECT_NE(body.find("otra.m3u"), std::string::npos) << body;
        // Escape gives the close response.
        adw_dialog_close(ADW_DIALOG(alert));
        iterate_until([&] { return visible_alert(window) == nullptr; });
        // An import started in spite of the refusal would finish later, so the loop turns a little
        // longer before the catalogue is checked.
        iterate_until([] { return false; }, 300);
        EXPECT_EQ(window->library().channels().size(), 1u);
        EXPECT_EQ(window->library().provider()->at("kind"), "xtream");
    }

    window->sources().open_path(playlist);
    AdwAlertDialog *alert = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (alert = visible_alert(window)) != nullptr; }));
    // The emission runs the handlers as if the user had chosen to replace, but it does not close
    // the alert; the next line does that.
    g_signal_emit_by_name(alert, "response", "replace");
    adw_dialog_force_close(ADW_DIALOG(alert));
    ASSERT_TRUE(iterate_until([&] { return shows(window, "2 canales importados"); }));
    // An empty profile shows that the account went away together with its catalogue.
    EXPECT_TRUE(window->library().provider()->empty());

    // A playlist over a playlist needs no question.
    window->sources().open_path(write_playlist("tercera.m3u", "#EXTM3U\n#EXTINF:-1,Uno\n"
                                                              "http://127.0.0.1/uno.m3u8\n"));
    // The catalogue holds two channels at this point, so a size of one means that the third
    // playlist is in.
    ASSERT_TRUE(iterate_until([&] { return window->library().channels().size() == 1; }));
    EXPECT_EQ(visible_alert(window), nullptr);
}

TEST_F(WindowTest, AStateThatCannotBeSavedIsToldOnce)
{
    WindowImpl *window = open_window(write_playlist("lista.m3u", SAMPLE));
    ASSERT_TRUE(iterate_until([&] { return shows(window, "2 canales importados"); }));
    // A read-only folder; as root, where permissions do not stop writes, a
    // folder takes the temporary file's name instead.
    const fs::path folder = test::test_root() / "data/orvalis";
    if (geteuid() != 0)
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    else
        fs::create_directories(folder / "state.tmp" / "taken");
    const std::string before = test::read_file(folder / "state.json");

    // Two changes follow each other while saving is impossible, and together they may produce only
    // one message.
    window->library().remember_language("en");
    window->library().toggle_favorite(window->library().channels()[0].id_text());
    std::vector<std::string> toasts;
    // Counts only the texts that begin with this sentence, so the import's own message and
    // whatever reason follows the colon don't matter.
    auto told = [&] {
        return std::count_if(toasts.begin(), toasts.end(), [](const std::string &text) {
            return text.find("No se pudieron guardar los cambios: ") == 0;
        });
    };
    EXPECT_TRUE(iterate_until([&] {
        test::read_toasts(window, toasts);
        return told() > 0;
    }));
    // Keeps collecting for the full time after the first message, because a repeated one could
    // come later and would go unseen if the test stopped at once.
    iterate_until(
        [&] {
            test::read_toasts(window, toasts);
            return false;
        },
        500);
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(test::read_file(folder / "state.json"), before);

    // Writing is made possible again for the last step. Only one of the two obstacles was set up;
    // removing a path that does not exist does nothing.
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder / "state.tmp");
    // This change has nothing to do with the language, yet its save must also write the "en" that
    // failed before: the unsaved change was kept in memory.
    window->library().remember_download_dir("/tmp");
    EXPECT_NE(test::read_file(folder / "state.json").find("\"language\": \"en\""),
              std::string::npos);
}

} // namespace
