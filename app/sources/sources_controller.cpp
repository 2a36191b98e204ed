/*
 * Brings catalogues and videos into the window from actions, dialogs, dropped files, opened paths
 * and a provider account. Playlists are read on a worker and end in _accept_playlist, a login ends
 * there through _provider_connected, and a refresh ends in _replace_keeping_view; all of them pass
 * through _replace_catalog, which reloads the page only once the new catalogue is stored. Workers
 * and dialog callbacks carry the window's token and use the window only on the main loop while
 * that token is current.
 */
#include "app/sources/sources_controller.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <adwaita.h>

#include "app/catalog/catalog_page.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "app/shell/zoom.h"
#include "app/sources/provider_dialog.h"
#include "app/sources/series_view.h"
#include "base/boundary.h"
#include "base/language.h"
#include "base/thread_priority.h"
#include "base/timing.h"
#include "catalog/m3u_reader.h"
#include "downloads/download_naming.h"
#include "providers/credential_store.h"
#include "providers/stream_url.h"
#include "providers/xtream_client.h"
#include "state/card_texts.h"

namespace orvalis {

namespace {

// Compares without regard to ASCII case, so "LISTA.M3U8" matches. The length is tested first,
// because for "m3u" the start of a four-character suffix would lie before the string.
bool has_playlist_extension(const std::string &path)
{
    auto ends_with = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return path.size() >= n && g_ascii_strcasecmp(path.c_str() + path.size() - n, suffix) == 0;
    };
    return ends_with(".m3u") || ends_with(".m3u8");
}

// What an async dialog call carries back: the window's token, checked before
// anything is touched, since the call may end after the window is gone.
struct Pending {
    Lifetime::Token token;
    // May dangle once the window is gone; follow it only after the token has proved current.
    WindowImpl *window;
};

} // namespace

// The client is shared because detached workers keep their own pointer to it and may still be
// connecting when this controller is gone.
SourcesController::SourcesController(WindowImpl &window)
    : _window(window), _credentials(window.credentials()), _client(std::make_shared<XtreamClient>())
{}

void SourcesController::dispose()
{
    // The window's cancellable is cancelled by now: an open file dialog
    // closes and its callback finds the window gone.
    _file_dialog.reset();
    _video_dialog.reset();
    _provider_dialog.reset();
}

// Lets `target` take dropped files. The handler returns FALSE when there is no window, no local
// path or an exception, and GTK then treats the drop as not accepted.
void SourcesController::install(GtkWidget *target)
{
    GtkDropTarget *drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(
        drop, "drop",
        G_CALLBACK(+[](GtkDropTarget *drop, const GValue *value, double, double) -> gboolean {
            // Found from the widget at the time of the drop, so the handler needs no user data
            // that would have to be kept valid or freed.
            WindowImpl *window =
                WindowImpl::of(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(drop)));
            if (!window)
                return FALSE;
            // The list belongs to the GValue and is not freed here.
            auto *files = static_cast<GSList *>(g_value_get_boxed(value));
            std::vector<std::string> paths;
            // g_file_get_path gives null for a file without a local path, such as some remote
            // locations; those are left out.
            for (GSList *l = files; l; l = l->next) {
                if (GCharPtr path{g_file_get_path(G_FILE(l->data))})
                    paths.emplace_back(path.get());
            }
            if (paths.empty())
                return FALSE;
            // Counts the files without a path too: one local and one remote file give one path but
            // a count of two, and _drop_files then treats the drop as one of several files.
            int dropped = int(g_slist_length(files));
            return guarded(G_LOG_DOMAIN, "drop",
                           [&] { window->sources()._drop_files(paths, dropped); });
        }),
        nullptr);
    // The widget takes over the controller's reference, so it is not released here.
    gtk_widget_add_controller(target, GTK_EVENT_CONTROLLER(drop));
}

void SourcesController::install_actions()
{
    // Each entry has a name and an activate callback only; null for parameter type, state and
    // state change makes a plain action.
    static const GActionEntry entries[] = {
        {"provider",
         window_action<[](WindowImpl &w) { w.sources().show_provider_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"open",
         window_action<[](WindowImpl &w) { w.sources().show_file_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"video",
         window_action<[](WindowImpl &w) { w.sources().show_video_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"url",
         window_action<[](WindowImpl &w) { w.sources().show_url_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"refresh",
         window_action<[](WindowImpl &w) { w.sources()._refresh_provider_catalog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"add-source",
         window_action<[](WindowImpl &w) { w.sources().show_add_source_dialog(); }>,
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    // Has to come before the lookup of "video" below, which finds only actions already added.
    // _set_refreshing later finds "refresh" by its name in the same way.
    add_window_actions(_window.gobj(), entries, G_N_ELEMENTS(entries));
    // A video is listed among the downloads; without them there is nowhere
    // to list it, so the action stays off rather than pretending.
    g_simple_action_set_enabled(
        G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(_window.gobj()), "video")),
        _window.can_download());
}

// _file_dialog doubles as the mark that a chooser is open: it is set here and cleared by the
// callback in _open_one_file, so a second request meanwhile does nothing.
void SourcesController::show_file_dialog()
{
    if (_file_dialog)
        return;
    // GtkFileDialog is the non-deprecated native chooser (portal on Linux).
    _file_dialog = adopt(gtk_file_dialog_new());
    GtkFileDialog *dialog = _file_dialog.get();
    gtk_file_dialog_set_title(dialog, _("Abrir lista IPTV").c_str());
    gtk_file_dialog_set_accept_label(dialog, _("Abrir").c_str());
    gtk_file_dialog_set_modal(dialog, true);
    auto filter = adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("Listas M3U").c_str());
    gtk_file_filter_add_pattern(filter.get(), "*.m3u");
    gtk_file_filter_add_pattern(filter.get(), "*.m3u8");
    _open_one_file(dialog, filter.get(), false);
}

// `video` selects both the dialog member to clear and the method that gets the path. The name is
// qualified because the unqualified one would find this member instead of the free function.
void SourcesController::_open_one_file(GtkFileDialog *dialog, GtkFileFilter *filter, bool video)
{
    orvalis::_open_one_file(dialog, filter, _window.gobj(), _window.cancellable(), _window.token(),
                            [this, video](std::optional<std::string> path) {
                                (video ? _video_dialog : _file_dialog).reset();
                                // The member above was cleared before this test, so that a
                                // cancelled chooser can be opened again.
                                if (!path)
                                    return;
                                if (video)
                                    open_video(*path);
                                else
                                    import_file(*path);
                            });
}

// Asks for an address and hands it, trimmed, to import_address. The dialog is not remembered in a
// member, unlike the file choosers and the account dialog.
void SourcesController::show_url_dialog()
{
    AdwDialog *dialog =
        adw_alert_dialog_new(_("Importar desde una URL").c_str(),
                             _("Pega la dirección completa de una lista M3U o M3U8.").c_str());
    GtkWidget *entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _("https://ejemplo.com/lista.m3u").c_str());
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_URL);
    // Enter in the entry triggers the dialog's default response, which is set to "import" below;
    // either setting alone would not do it.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), true);
    gtk_widget_set_margin_top(entry, px(8));
    // The entry has no visible label, so assistive technology gets its name from here; the -1 ends
    // the property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Dirección de la lista").c_str(), -1);
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(dialog), entry);
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "cancel", _("Cancelar").c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "import", _("Importar").c_str());
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(dialog), "import",
                                             ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(dialog), "import");
    // Escape or closing counts as "cancel", which the response handler ignores.
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(dialog), "cancel");
    // A borrowed pointer: the entry is a child of the dialog and lives as long as it does.
    g_object_set_data(G_OBJECT(dialog), "entry", entry);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](AdwAlertDialog *dialog, const char *response, Pending *pending) {
            // The token is tested before pending->window is read for the first time.
            if (g_strcmp0(response, "import") != 0 || !pending->token.is_current())
                return;
            auto *entry = GTK_EDITABLE(g_object_get_data(G_OBJECT(dialog), "entry"));
            // The entry owns its text, so a copy is trimmed. g_strstrip works in place and returns
            // the same pointer, which is therefore still the one to free.
            GCharPtr address(g_strstrip(g_strdup(gtk_editable_get_text(entry))));
            WindowImpl &window = *pending->window;
            // Text of blanks alone ends up empty here too. The dialog closes after any response,
            // so the user has to open it again.
            if (!*address) {
                window.toast(_("Escribe una dirección para continuar."));
                return;
            }
            guarded(G_LOG_DOMAIN, "address dialog",
                    [&] { window.sources().import_address(address.get()); });
        }),
        new Pending{_window.token(), &_window},
        [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); }, GConnectFlags(0));
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
    // Focus is asked for from an idle callback, once the dialog has been presented. The extra
    // reference keeps the entry alive until then and is dropped with the source.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _grab_focus_once, g_object_ref(entry), g_object_unref);
}

namespace {

// Reads a playlist on a worker, saying `working` meanwhile.  The worker gets
// copies of what it reads and of the cancellable, and hands the result back
// by value; a window torn down or rebuilt meanwhile stops the reading and
// drops the result.
void read_playlist_in_background(WindowImpl &window, const std::string &working, std::string failed,
                                 std::function<Playlist(const std::function<bool()> &)> read)
{
    window.toast(working);
    // The window pointer is captured for the delivered functions only; the worker itself does not
    // follow it. The retained cancellable can be asked from any thread, even after the window has
    // let go of its own reference.
    auto work = [token = window.token(), window = &window, failed, read = std::move(read),
                 cancellable = retain(window.cancellable())] {
        auto deliver = [&](std::function<void()> work) {
            post_to_main(token, std::move(work), true);
        };
        // A PlaylistError carries a message fit for the user and is handled inside; any other
        // exception makes guarded report failure, and `failed` is shown instead.
        bool finished = guarded(G_LOG_DOMAIN, "playlist reading", [&] {
            try {
                Playlist playlist =
                    read([&] { return g_cancellable_is_cancelled(cancellable.get()) != FALSE; });
                // Shared only to pass the move-only catalogue through a
                // copyable function.
                deliver([window, playlist = std::make_shared<Playlist>(std::move(playlist))] {
                    window->sources()._accept_playlist(std::move(*playlist));
                });
            } catch (const PlaylistError &e) {
                deliver([window, message = std::string(e.what())] { window->toast(message, 5); });
            }
        });
        if (!finished)
            deliver([window, failed] { window->toast(failed, 5); });
    };
    // Starting a thread fails with std::system_error when the system has none to give. This still
    // runs on the caller's side, so the toast is shown directly.
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error &) {
        window.toast(failed, 5);
    }
}

} // namespace

// The address is copied into the reader, because the caller's string, such as the one from the
// address dialog, is freed long before the worker has finished.
void SourcesController::import_address(const std::string &url)
{
    read_playlist_in_background(_window, _("Descargando lista…"),
                                _("No se pudo descargar la lista."),
                                [url](const std::function<bool()> &cancelled) {
                                    return load_url(url, PLAYLIST_TIMEOUT_SECONDS, cancelled);
                                });
}

// Decides by the extension alone, without opening the file: "lista.m3u" is imported, and
// everything else is tried as a video, where adopt_video may still refuse it.
void SourcesController::open_path(const std::string &path)
{
    if (has_playlist_extension(path))
        _import_file_asking(path);
    else
        open_video(path);
}

void SourcesController::_import_file_asking(const std::string &path)
{
    // A file opened from the desktop or dropped by mistake must not take
    // the place of a provider account's catalogue unasked.
    auto profile = _window.library().provider();
    // Only a stored "xtream" account leads to the question. With another kind, or none, the
    // catalogue is replaced at once.
    if (auto kind = profile->find("kind"); kind == profile->end() || kind->second != "xtream") {
        import_file(path);
        return;
    }
    GCharPtr file_name(g_path_get_basename(path.c_str()));
    // Each format call fills one placeholder, hence the nesting: {source} first, then {count},
    // then {file}.
    std::string body = format(
        format(format(_("El catálogo de la cuenta {source} ({count} elementos) se reemplazará "
                        "por la lista «{file}»."),
                      "source", _window.library().playlist_name),
               "count", thousands(double(_window.library().channels().size()))),
        "file", file_name.get());
    AdwAlertDialog *alert = _destructive_question(_("¿Reemplazar la cuenta del proveedor?"), body,
                                                  _("Cancelar"), "replace", _("Reemplazar"));
    AdwDialog *dialog = ADW_DIALOG(alert);
    // The answer comes after this function has returned, so the path travels as a copy next to the
    // token and window.
    struct Asked : Pending {
        std::string path;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](AdwAlertDialog *, const char *response, Asked *asked) {
            if (g_strcmp0(response, "replace") != 0 || !asked->token.is_current())
                return;
            guarded(G_LOG_DOMAIN, "replace provider",
                    [&] { asked->window->sources().import_file(asked->path); });
        }),
        new Asked{{_window.token(), &_window}, path},
        [](gpointer data, GClosure *) { delete static_cast<Asked *>(data); }, GConnectFlags(0));
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
}

// Replaces the catalogue without asking, so paths that come from outside the app's own chooser go
// through _import_file_asking. The reader ignores the cancel test: it runs to its end, and a
// result for a window that is gone is dropped on delivery.
void SourcesController::import_file(const std::string &path)
{
    // Off the main loop: a large file or a slow disk must not freeze the
    // window.
    read_playlist_in_background(_window, _("Abriendo lista…"), _("No se pudo abrir la lista."),
                                [path](const std::function<bool()> &) { return load_file(path); });
}

// Starts storing the new catalogue and returns before that is done. `after` runs later on the main
// loop, with true if it was taken and false if storing failed; it does not run at all if the
// window is gone by then. An empty `provider` means that the playlist belongs to no account.
void SourcesController::_replace_catalog(Playlist playlist, std::optional<ProviderProfile> provider,
                                         std::function<void(SourcesController &, bool)> after)
{
    // Zero doubles as "not measuring", so the callback needs no second flag. The difference is in
    // nanoseconds and is divided by 1e6: 250,000,000 is reported as 250 milliseconds.
    int64_t start = timing_enabled() ? timing_now_ns() : 0;
    std::shared_ptr<const Catalog> upcoming = _window.library().replace_in_background(
        std::move(playlist), std::move(provider),
        [token = _window.token(), window = &_window, start,
         after = std::move(after)](std::optional<std::string> failure) {
            if (!token.is_current())
                return;
            if (start)
                report_timing("catalogue replace", double(timing_now_ns() - start) / 1e6);
            // A catalogue that cannot be stored is not taken: the previous
            // one stays, in memory and on disk.
            if (failure) {
                // Withdraws the keys requested at the end of this function, as they belong to the
                // catalogue that was just refused.
                window->catalog().prepare_keys(nullptr);
                window->toast(
                    format(_("No se pudo guardar la biblioteca: {detail}"), "detail", *failure), 6);
            }
            // Called after a failure as well, because a refresh relies on it to enable its action
            // again.
            after(window->sources(), !failure);
        });
    // The page's filter keys are made while the catalogue is stored.
    _window.catalog().prepare_keys(std::move(upcoming));
}

// The way in for a new source, as opposed to a refresh: the page starts over and the import is
// announced. `then` may be empty; it runs only after success and after that announcement, so its
// own toasts follow it.
void SourcesController::_accept_playlist(Playlist playlist,
                                         std::optional<std::map<std::string, std::string>> provider,
                                         std::function<void(WindowImpl &)> then)
{
    _replace_catalog(std::move(playlist), std::move(provider),
                     [then = std::move(then)](SourcesController &self, bool taken) {
                         if (!taken)
                             return;
                         self._playlist_taken();
                         if (then)
                             then(self._window);
                     });
}

// Run after the library has taken the catalogue, since both the page and the counts are read from
// it. A refresh calls refresh_library with false instead and leaves the search alone.
void SourcesController::_playlist_taken()
{
    Library &library = _window.library();
    _window.catalog().clear_search();
    _window.catalog().refresh_library(true);

    // Indexed by ContentKind. Five kinds are counted, but only three of them are named in the
    // message.
    std::array<size_t, 5> counts = library.channels().kind_counts();
    auto live = static_cast<long long>(counts[size_t(ContentKind::LIVE)]);
    auto movies = static_cast<long long>(counts[size_t(ContentKind::MOVIE)]);
    auto series = static_cast<long long>(counts[size_t(ContentKind::SERIES)]);
    std::string parts;
    // Leaves out kinds with no entries and lets _n choose between singular and plural: 120
    // channels, 1 film and no series give "120 canales · 1 película", to which the closing word is
    // added.
    auto add = [&](long long count, const char *one, const char *many) {
        if (count < 1)
            return;
        if (!parts.empty())
            parts += " · ";
        parts += format(_n(one, many, count), "count", std::to_string(count));
    };
    add(live, "{count} canal", "{count} canales");
    add(movies, "{count} película", "{count} películas");
    add(series, "{count} serie", "{count} series");
    _window.toast(parts + _(" importados"), 6);
}

// Only chooses the way in; each answer opens the dialog for that source from the response handler.
void SourcesController::show_add_source_dialog()
{
    AdwDialog *dialog =
        adw_alert_dialog_new(_("Añadir televisión").c_str(),
                             _("Elige cómo entrega el servicio tu proveedor IPTV.").c_str());
    AdwAlertDialog *alert = ADW_ALERT_DIALOG(dialog);
    adw_alert_dialog_add_response(alert, "cancel", _("Cancelar").c_str());
    adw_alert_dialog_add_response(alert, "url", _("URL M3U").c_str());
    adw_alert_dialog_add_response(alert, "file", _("Archivo M3U").c_str());
    adw_alert_dialog_add_response(alert, "provider", _("Usuario y contraseña").c_str());
    adw_alert_dialog_set_response_appearance(alert, "provider", ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(alert, "provider");
    adw_alert_dialog_set_close_response(alert, "cancel");
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](AdwAlertDialog *, const char *response, Pending *pending) {
            if (!pending->token.is_current())
                return;
            SourcesController &self = pending->window->sources();
            // "cancel", which is also the answer when the dialog is closed, matches no branch and
            // so does nothing.
            guarded(G_LOG_DOMAIN, "source chooser", [&] {
                if (g_strcmp0(response, "provider") == 0)
                    self.show_provider_dialog();
                else if (g_strcmp0(response, "file") == 0)
                    self.show_file_dialog();
                else if (g_strcmp0(response, "url") == 0)
                    self.show_url_dialog();
            });
        }),
        new Pending{_window.token(), &_window},
        [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); }, GConnectFlags(0));
    adw_dialog_present(dialog, GTK_WIDGET(_window.gobj()));
}

// At most one account dialog is open: a second call brings the existing one forward, with whatever
// has been typed in it. The controller holds it until _provider_connected, _forget_provider_dialog
// or dispose lets it go.
void SourcesController::show_provider_dialog()
{
    if (_provider_dialog) {
        _provider_dialog->present();
        return;
    }
    std::string server, username, password;
    auto profile = _window.library().provider();
    // The fields are filled in only from an "xtream" profile; otherwise all three stay empty.
    if (auto kind = profile->find("kind"); kind != profile->end() && kind->second == "xtream") {
        // A key missing from the profile gives an empty string.
        auto field = [&](const char *name) {
            auto found = profile->find(name);
            return found == profile->end() ? std::string() : found->second;
        };
        server = field("server");
        username = field("username");
        // Passwords are found by server and user name together, the same pair that
        // _provider_access looks up.
        password = _credentials->lookup(server, username);
    }
    _provider_dialog = std::make_shared<ProviderDialog>(_window, server, username, password);
    _provider_dialog->present();
}

// Compares before letting go, so that a late call from an older dialog does not close the one
// opened after it.
void SourcesController::_forget_provider_dialog(ProviderDialog *dialog)
{
    if (_provider_dialog.get() == dialog)
        _provider_dialog.reset();
}

// Moving the pointer into a local empties the member while keeping the dialog object alive during
// the close; a call to _forget_provider_dialog in between then finds nothing to drop.
// `session_only` only adds a notice at the end.
void SourcesController::_provider_connected(XtreamResult result, bool session_only)
{
    // Forgotten first: the result belongs to this dialog alone.
    if (auto dialog = std::move(_provider_dialog))
        adw_dialog_force_close(dialog->dialog());
    // The account's message and the password notice wait until the catalogue is stored. If storing
    // fails, neither is shown and provider_connected is not called.
    _accept_playlist(
        std::move(result.playlist), std::move(result.profile),
        [message = std::move(result.account_message), session_only](WindowImpl &window) {
            window.provider_connected();
            if (!message.empty())
                window.toast(message, 6);
            if (session_only)
                window.toast(_("La contraseña se conservará solo durante esta sesión."), 6);
        });
}

// Returns the account with its password. When something is missing it has already told the user
// and opened the account dialog, so callers simply return on an empty result.
std::optional<WindowImpl::ProviderAccess> SourcesController::_provider_access()
{
    // A copy, for two reasons: operator[] adds keys that are missing, which must not happen to the
    // library's own profile, and the copy is moved into the result.
    ProviderProfile profile = *_window.library().provider();
    if (profile["kind"] != "xtream") {
        _window.toast(_("Faltan los datos de la cuenta del proveedor."), 5);
        show_provider_dialog();
        return std::nullopt;
    }
    std::string password = _credentials->lookup(profile["server"], profile["username"]);
    // An empty password is how a missing one shows here, so an account with a blank password would
    // be asked for it each time.
    if (password.empty()) {
        _window.toast(_("Introduce de nuevo la contraseña del proveedor."), 5);
        show_provider_dialog();
        return std::nullopt;
    }
    return WindowImpl::ProviderAccess{std::move(profile), std::move(password)};
}

// The flag stops calls that reach _refresh_provider_catalog directly, and the disabled action
// greys out the buttons; both change together here.
void SourcesController::_set_refreshing(bool refreshing)
{
    _refreshing_catalog = refreshing;
    // Every button bound to the action follows it.
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(_window.gobj()), "refresh");
    if (action)
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), !refreshing);
}

void SourcesController::_refresh_provider_catalog()
{
    if (_refreshing_catalog)
        return;
    auto profile = _window.library().provider();
    // Tested before _provider_access, which would open the account dialog; someone using a plain
    // playlist gets only this notice.
    if (auto kind = profile->find("kind"); kind == profile->end() || kind->second != "xtream") {
        _window.toast(_("La actualización automática requiere un servicio conectado."), 5);
        return;
    }
    auto access = _provider_access();
    if (!access)
        return;
    // Set only after the last early return. From here each way out has to clear it again: `failed`
    // does so for errors, _replace_keeping_view once storing has ended.
    _set_refreshing(true);
    _window.toast(_("Actualizando canales, películas y series…"), 5);

    // `previous` is the catalogue as it stands now; the worker fills gaps from it later without
    // asking the library, which belongs to the main loop. The password is moved, as nothing here
    // needs it afterwards.
    std::thread([token = _window.token(), window = &_window, client = _client,
                 previous = _window.library().catalog(), server = access->profile["server"],
                 username = access->profile["username"], password = std::move(access->password)] {
        lower_thread_priority();
        // Ahead of idle work, so that redraws never hold the result back.
        auto deliver = [&](std::function<void(SourcesController &)> work) {
            post_to_main(
                token, [window, work = std::move(work)] { work(window->sources()); }, true,
                G_PRIORITY_DEFAULT);
        };
        // Ends the refresh on the main loop: the action is enabled again and then the reason is
        // shown. The catalogue on screen is not touched.
        auto failed = [&](std::string detail) {
            deliver([detail = std::move(detail)](SourcesController &self) {
                self._set_refreshing(false);
                self._window.toast(format(_("No se pudo actualizar: {detail}"), "detail", detail),
                                   6);
            });
        };
        bool finished = guarded(G_LOG_DOMAIN, "catalogue refresh", [&] {
            try {
                auto result = std::make_shared<XtreamResult>();
                {
                    // The inner block ends the measurement right after connecting, so that merging
                    // the kept lists is not counted in it.
                    TimingScope timing("provider connect");
                    *result = client->connect(server, username, password);
                }
                // A list that failed must not empty its kind for good.
                keep_failed_kinds(*result, *previous);
                // Delivers the merged result; the refresh is not over yet, since the catalogue
                // still has to be stored.
                deliver([result](SourcesController &self) {
                    self._replace_keeping_view(std::move(*result));
                });
            } catch (const XtreamError &e) {
                failed(e.what());
            }
        });
        if (!finished)
            failed(_("No se pudo contactar con el servidor. Revisa la dirección y tu conexión."));
    }).detach();
}

void SourcesController::_replace_keeping_view(XtreamResult result)
{
    // Refreshing stays on until the catalogue is stored: a second refresh
    // would only queue the same lists behind this one.
    std::string kept;
    // Collects the names of the kinds whose lists failed, separated by commas. If none failed, the
    // text stays empty and the shorter message is chosen below.
    for (ContentKind kind : result.failed_kinds) {
        if (!kept.empty())
            kept += ", ";
        kept += content_plural(kind);
    }
    _replace_catalog(
        std::move(result.playlist), std::move(result.profile),
        [kept = std::move(kept)](SourcesController &self, bool taken) {
            // Comes before the test of `taken`: after a failed save the user must be able to
            // refresh again.
            self._set_refreshing(false);
            if (!taken)
                return;
            // The page keeps its view and search; favourites of
            // the entries that came back were carried over.
            self._window.catalog().refresh_library(false);
            // Read after the replacement, so the number includes the entries kept from the
            // previous catalogue.
            std::string count = thousands(double(self._window.library().channels().size()));
            self._window.toast(
                kept.empty()
                    ? format(_("Biblioteca actualizada · {count} elementos"), "count", count)
                    : format(format(_("Biblioteca actualizada · {count} "
                                      "elementos · conservados de antes: {kinds}"),
                                    "count", count),
                             "kinds", kept),
                6);
        });
}

// _video_dialog marks an open chooser, as _file_dialog does for playlists. Downloads are tested
// here too, because this method can be called without going through the action.
void SourcesController::show_video_dialog()
{
    if (_video_dialog || !_window.can_download())
        return;
    _video_dialog = adopt(gtk_file_dialog_new());
    GtkFileDialog *dialog = _video_dialog.get();
    gtk_file_dialog_set_title(dialog, _("Abrir un vídeo").c_str());
    gtk_file_dialog_set_modal(dialog, true);
    auto filter = adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("Vídeos").c_str());
    // The extensions are copied so that they can be sorted; the constant itself keeps its order.
    std::vector<std::string_view> suffixes(std::begin(PLAYABLE_EXTENSIONS),
                                           std::end(PLAYABLE_EXTENSIONS));
    std::sort(suffixes.begin(), suffixes.end());
    // A string_view need not end in a null byte, so a string is made for the C call. Suffixes
    // match without regard to case, unlike the patterns of the playlist filter.
    for (std::string_view suffix : suffixes)
        gtk_file_filter_add_suffix(filter.get(), std::string(suffix).c_str());
    // Null when no videos folder is configured, and a configured one may not exist; the chooser
    // then opens wherever it would by default. The string belongs to GLib and is not freed.
    if (const char *videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
        videos && g_file_test(videos, G_FILE_TEST_IS_DIR)) {
        auto folder = adopt(g_file_new_for_path(videos));
        gtk_file_dialog_set_initial_folder(dialog, folder.get());
    }
    _open_one_file(dialog, filter.get(), true);
}

// Adds the file to the downloads and plays it from there. adopt_video returns the item on success,
// or nothing and perhaps a reason in `refusal`; without a reason this ends silently.
void SourcesController::open_video(const std::string &path)
{
    if (!_window.can_download())
        return;
    std::string refusal;
    auto item = _window.adopt_video(path, refusal);
    if (!item) {
        if (!refusal.empty())
            _window.toast(refusal, 5);
        return;
    }
    _window.play_download(*item);
}

void SourcesController::_drop_files(const std::vector<std::string> &paths, int dropped)
{
    auto playlist = std::find_if(paths.begin(), paths.end(), has_playlist_extension);
    if (playlist != paths.end()) {
        _import_file_asking(*playlist);
        return;
    }
    if (!_window.can_download())
        return;
    std::vector<std::string> adopted;
    for (const std::string &path : paths) {
        std::string refusal;
        // A reason for refusal is shown only when a single file was dropped; among several, a
        // refused file is passed over without a message, so that toasts do not pile up.
        if (auto item = _window.adopt_video(path, refusal))
            adopted.push_back(*item);
        else if (dropped == 1 && !refusal.empty())
            _window.toast(refusal, 5);
    }
    if (adopted.empty())
        return;
    // A single video is not announced, since it starts playing right away.
    if (adopted.size() > 1) {
        auto count = static_cast<long long>(adopted.size());
        _window.toast(format(_n("{count} vídeo añadido a Descargas",
                                "{count} vídeos añadidos a Descargas", count),
                             "count", std::to_string(count)),
                      4);
    }
    // Plays the first video that was accepted, in the order of the drop: if a.mp4 is refused and
    // b.mp4 and c.mp4 are taken, two are announced and b.mp4 plays.
    _window.play_download(adopted.front());
}

// Gathers what the dialog needs before opening it. Without a usable account the user is sent to
// the account dialog instead, and the series has to be chosen again afterwards.
void SourcesController::show_series(const Channel &series)
{
    auto access = _provider_access();
    if (!access)
        return;
    std::string id;
    try {
        // The provider's id for the series is read from its address, which throws an XtreamError
        // if it holds none; the message is then shown and no dialog opens.
        id = series_id_from_url(series.url);
    } catch (const XtreamError &e) {
        _window.toast(e.what(), 5);
        return;
    }
    show_series_view(_window, series, std::move(*access), std::move(id));
}

} // namespace orvalis
