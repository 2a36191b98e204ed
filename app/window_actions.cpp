// Window actions, shortcuts and the ways a playlist comes in: the file
// dialog, the address dialog, a drop and a path from the desktop.
#include <algorithm>
#include <exception>
#include <thread>

#include "app/application.h"
#include "app/widget_helpers.h"
#include "app/window.h"
#include "app/zoom.h"
#include "catalog/m3u_reader.h"
#include "state/gobject_ptr.h"
#include "state/language.h"

namespace orvalis {

namespace {

// Reads the C++ object back from the "orvalis-window" data on the widget, so callbacks that are
// handed only the GtkWindow can reach its methods. The result is null when that key holds nothing.
// The file dialog's callback tests for this, while the action handlers use the pointer at once and
// so need the key to be set whenever an action can fire.
OrvalisWindow *self_of(gpointer window)
{
    return static_cast<OrvalisWindow *>(g_object_get_data(G_OBJECT(window), "orvalis-window"));
}

// Decides from the name alone whether a path is a playlist; the content is not looked at. The drop
// handler and open_path share this test, so both accept the same names.
bool has_playlist_extension(const std::string &path)
{
    auto ends_with = [&](const char *suffix) {
        size_t n = strlen(suffix);
        // The length check comes first so that the pointer never lands before the start of a short
        // path. For "tv.M3U" the size is 6 and n is 4, so the comparison starts at offset 2 and
        // ".M3U" matches without regard to case.
        return path.size() >= n && g_ascii_strcasecmp(path.c_str() + path.size() - n, suffix) == 0;
    };
    // Both suffixes are needed: the last four characters of "lista.m3u8" are "m3u8", which does
    // not equal ".m3u".
    return ends_with(".m3u") || ends_with(".m3u8");
}

// Actions whose dialogs and pages are not part of the window yet stay
// disabled rather than pretending to work.
const char *const PENDING_ACTIONS[] = {"provider", "video", "refresh", "preferences"};

} // namespace

// Registers the window's actions, which menus, buttons and shortcuts reach by name with the "win."
// prefix. The table passes the widget, not this object, as user data, which is why its handlers go
// through self_of.
void OrvalisWindow::_install_actions()
{
    static const GActionEntry entries[] = {
        {"provider", nullptr, nullptr, nullptr, nullptr, {}},
        {"open",
         [](GSimpleAction *, GVariant *, gpointer window) { self_of(window)->show_file_dialog(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"video", nullptr, nullptr, nullptr, nullptr, {}},
        {"url",
         [](GSimpleAction *, GVariant *, gpointer window) { self_of(window)->show_url_dialog(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"refresh", nullptr, nullptr, nullptr, nullptr, {}},
        {"preferences", nullptr, nullptr, nullptr, nullptr, {}},
        {"about",
         [](GSimpleAction *, GVariant *, gpointer window) { self_of(window)->show_about(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(_window), entries, G_N_ELEMENTS(entries), _window);
    // The lookup finds only what was just added, so this loop has to follow the registration, and
    // each name in PENDING_ACTIONS needs an entry in the table above. Disabling an action also
    // greys out the buttons bound to it, such as the "win.provider" one on the empty page.
    for (const char *name : PENDING_ACTIONS)
        g_simple_action_set_enabled(
            G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(_window), name)), false);

    // Showing adult content belongs to the catalogue page; the state is kept
    // so the menu shows the stored choice.
    auto adult = adopt(
        g_simple_action_new_stateful("adult", nullptr, g_variant_new_boolean(library.show_adult)));
    g_simple_action_set_enabled(adult.get(), false);
    // The action map takes its own reference, so the one held by `adult` can be dropped at the end
    // of the method.
    g_action_map_add_action(G_ACTION_MAP(_window), G_ACTION(adult.get()));
}

// Binds the keys through one controller on the window. A callback's return value decides the key's
// fate: TRUE consumes it, FALSE lets it travel on to the focused widget.
void OrvalisWindow::_install_shortcuts()
{
    GtkEventController *controller = gtk_shortcut_controller_new();
    // With global scope the shortcuts work wherever the focus is inside the window. The
    // plain-letter and space shortcuts therefore have to check for a focused text field
    // themselves.
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(controller),
                                      GTK_SHORTCUT_SCOPE_GLOBAL);
    std::string primary = _primary_modifier();

    // `trigger` must be in GTK's trigger syntax, as in "<Shift>o" with the modifier prefix in
    // front. The shortcut takes ownership of the trigger and the action, and the controller takes
    // the shortcut, so nothing is released here. `data` is stored as a bare pointer without a
    // destroy function and must outlive the controller; string literals and this object are what
    // is passed.
    auto add = [&](const std::string &trigger, GtkShortcutFunc callback, gpointer data) {
        GtkShortcutTrigger *t = gtk_shortcut_trigger_parse_string(trigger.c_str());
        GtkShortcutAction *a = gtk_callback_action_new(callback, data, nullptr);
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller),
                                             gtk_shortcut_new(t, a));
    };
    // The key is taken even while its action is disabled, so it never
    // reaches a widget behind the window's back.
    GtkShortcutFunc activate = [](GtkWidget *w, GVariant *, gpointer action) -> gboolean {
        // The result is ignored on purpose: a disabled action does nothing, and the key still
        // counts as handled.
        gtk_widget_activate_action(w, static_cast<const char *>(action), nullptr);
        return TRUE;
    };
    add(primary + "o", activate, (gpointer) "win.open");
    add(primary + "<Shift>o", activate, (gpointer) "win.video");
    add(primary + "l", activate, (gpointer) "win.url");
    add(primary + "p", activate, (gpointer) "win.provider");
    add(primary + "r", activate, (gpointer) "win.refresh");
    add(
        primary + "f",
        [](GtkWidget *, GVariant *, gpointer) -> gboolean {
            // The catalogue search field arrives with the catalogue page.
            return TRUE;
        },
        this);
    add(
        "Escape",
        [](GtkWidget *, GVariant *, gpointer data) -> gboolean {
            auto *self = static_cast<OrvalisWindow *>(data);
            // Escape only ever leaves full screen; in a normal window it is consumed without
            // changing anything.
            if (gtk_window_is_fullscreen(self->gobj()))
                gtk_window_unfullscreen(self->gobj());
            return TRUE;
        },
        this);
    add(
        "f",
        [](GtkWidget *, GVariant *, gpointer data) -> gboolean {
            auto *self = static_cast<OrvalisWindow *>(data);
            // Returning FALSE while a text field has the focus lets the letter "f" be typed there.
            // Away from the player page the key is likewise passed on.
            if (self->_editable_focus() || !self->_on_player_page())
                return FALSE;
            if (gtk_window_is_fullscreen(self->gobj()))
                gtk_window_unfullscreen(self->gobj());
            else
                gtk_window_fullscreen(self->gobj());
            return TRUE;
        },
        this);
    add(
        "space",
        [](GtkWidget *, GVariant *, gpointer data) -> gboolean {
            auto *self = static_cast<OrvalisWindow *>(data);
            // Consumed on either page; only the player page reacts.
            return !self->_editable_focus();
        },
        this);
    add(
        "m",
        [](GtkWidget *, GVariant *, gpointer data) -> gboolean {
            auto *self = static_cast<OrvalisWindow *>(data);
            return !(self->_editable_focus() || !self->_on_player_page());
        },
        this);
    // The widget takes ownership of the controller, so the callbacks that hold `this` go away
    // together with the window.
    gtk_widget_add_controller(GTK_WIDGET(_window), controller);
}

// Accepts files dropped anywhere on the window. The return value tells GTK whether the drop was
// taken.
void OrvalisWindow::_install_drop_target()
{
    GtkDropTarget *target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(target, "drop",
                     G_CALLBACK(+[](GtkDropTarget *, const GValue *value, double, double,
                                    OrvalisWindow *self) -> gboolean {
                         // The list stays owned by the GValue, so it is walked but not freed.
                         auto *files = static_cast<GSList *>(g_value_get_boxed(value));
                         std::vector<std::string> paths;
                         for (GSList *l = files; l; l = l->next) {
                             // Files without a local path, such as some remote locations, give
                             // null here and are left out; if none remains, the drop is refused.
                             if (GCharPtr path{g_file_get_path(G_FILE(l->data))})
                                 paths.emplace_back(path.get());
                         }
                         if (paths.empty())
                             return FALSE;
                         // Only the first playlist is imported, since each import replaces the
                         // catalogue. Dropping "a.mp4", "b.m3u" and "c.m3u8" together imports
                         // "b.m3u" alone.
                         auto playlist =
                             std::find_if(paths.begin(), paths.end(), has_playlist_extension);
                         if (playlist != paths.end()) {
                             self->import_file(*playlist);
                             return TRUE;
                         }
                         // Videos are listed by the download manager, which is not part
                         // of the window yet.
                         return FALSE;
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(_window), GTK_EVENT_CONTROLLER(target));
}

// Opens the native chooser and returns at once; the choice arrives later in the callback, which
// passes a local file to import_file.
void OrvalisWindow::show_file_dialog()
{
    // The pointer doubles as the "already open" flag, so asking again while the chooser is up does
    // not open a second one.
    if (_file_dialog)
        return;
    // GtkFileDialog is the non-deprecated native chooser (portal on Linux).
    _file_dialog = gtk_file_dialog_new();
    gtk_file_dialog_set_title(_file_dialog, _("Abrir lista IPTV").c_str());
    gtk_file_dialog_set_accept_label(_file_dialog, _("Abrir").c_str());
    gtk_file_dialog_set_modal(_file_dialog, true);
    auto filter = adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), _("Listas M3U").c_str());
    gtk_file_filter_add_pattern(filter.get(), "*.m3u");
    gtk_file_filter_add_pattern(filter.get(), "*.m3u8");
    auto filters = adopt(g_list_store_new(GTK_TYPE_FILE_FILTER));
    // The list store and the dialog hold their own references to the filter, so the local ones may
    // end with this method.
    g_list_store_append(filters.get(), filter.get());
    gtk_file_dialog_set_filters(_file_dialog, G_LIST_MODEL(filters.get()));
    gtk_file_dialog_set_default_filter(_file_dialog, filter.get());
    // The extra reference on the window is given to the callback, which keeps the widget from
    // being finalized while the chooser is open.
    gtk_file_dialog_open(
        _file_dialog, gobj(), nullptr,
        [](GObject *source, GAsyncResult *result, gpointer window) {
            // No GError is requested, so a dismissed chooser and a failed one look the same: both
            // give a null file.
            auto file =
                adopt(gtk_file_dialog_open_finish(GTK_FILE_DIALOG(source), result, nullptr));
            OrvalisWindow *self = self_of(window);
            g_object_unref(window);
            if (!self)
                return;
            // Cleared before the file is tested, because a cancelled chooser must also free the
            // slot; otherwise the dialog could not be opened again.
            g_clear_object(&self->_file_dialog);
            if (!file)
                return;
            // A chosen file without a local path is passed over silently.
            if (GCharPtr local{g_file_get_path(file.get())})
                self->import_file(local.get());
        },
        g_object_ref(_window));
}

// Asks for an address and, on "import", downloads it on a worker thread. The outcome comes back to
// the main loop, either as a playlist for _accept_playlist or as an error toast.
void OrvalisWindow::show_url_dialog()
{
    AdwDialog *dialog =
        adw_alert_dialog_new(_("Importar desde una URL").c_str(),
                             _("Pega la dirección completa de una lista M3U o M3U8.").c_str());
    GtkWidget *entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _("https://ejemplo.com/lista.m3u").c_str());
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_URL);
    // Enter in the field triggers the dialog's default response, which is set to "import" below.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), true);
    gtk_widget_set_margin_top(entry, px(8));
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(dialog), entry);
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "cancel", _("Cancelar").c_str());
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), "import", _("Importar").c_str());
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(dialog), "import",
                                             ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(dialog), "import");
    // Closing the dialog by Escape counts as "cancel", which the handler ignores.
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(dialog), "cancel");
    // A borrowed pointer: the dialog owns the entry as its extra child, so it is valid for as long
    // as the dialog is.
    g_object_set_data(G_OBJECT(dialog), "entry", entry);
    g_signal_connect(
        dialog, "response",
        G_CALLBACK(+[](AdwAlertDialog *dialog, const char *response, OrvalisWindow *self) {
            if (g_strcmp0(response, "import") != 0)
                return;
            auto *entry = GTK_EDITABLE(g_object_get_data(G_OBJECT(dialog), "entry"));
            // Trimming works in place, so it is done on a duplicate of the entry's text. A field
            // holding only spaces becomes empty and gets the reminder below instead of a download.
            GCharPtr address(g_strstrip(g_strdup(gtk_editable_get_text(entry))));
            if (!*address) {
                self->toast(_("Escribe una dirección para continuar."));
                return;
            }
            self->toast(_("Descargando lista…"));
            // The worker gets a copy of the address and hands the result back
            // by value; a window torn down meanwhile drops it.
            std::thread([token = self->_lifetime.token(), self, url = std::string(address.get())] {
                try {
                    Playlist playlist = load_url(url);
                    post_to_main(
                        token,
                        [self, playlist = std::move(playlist)]() mutable {
                            // Moving the captured playlist out avoids a second copy of the whole
                            // channel list, and it is the reason the lambda is mutable.
                            self->_accept_playlist(std::move(playlist));
                        },
                        true);
                } catch (const PlaylistError &e) {
                    // The text is copied into a string because the exception is gone by the time
                    // the main loop runs this closure.
                    post_to_main(
                        token, [self, message = std::string(e.what())] { self->toast(message, 5); },
                        true);
                }
            }).detach();
        }),
        this);
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(_window));
    // Focus is requested from an idle callback, after the dialog has been presented. The reference
    // keeps the entry alive until then and is dropped by the destroy notifier.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _grab_focus_once, g_object_ref(entry), g_object_unref);
}

void OrvalisWindow::open_path(const std::string &path)
{
    if (has_playlist_extension(path))
        import_file(path);
    // Other files are videos, opened through the downloads list once it is
    // part of the window.
}

// Reads the file on the calling thread, which must be the main one because of the toasts. Parsing
// ends before the library is touched, so a PlaylistError leaves the current catalogue as it was.
void OrvalisWindow::import_file(const std::string &path)
{
    Playlist playlist;
    try {
        playlist = load_file(path);
    } catch (const PlaylistError &e) {
        toast(e.what(), 5);
        return;
    }
    _accept_playlist(std::move(playlist));
}

// The common end of file, drop and address imports: store first, then redraw, then announce. The
// imports here pass no `provider`, so the library receives an empty optional.
void OrvalisWindow::_accept_playlist(Playlist playlist,
                                     std::optional<std::map<std::string, std::string>> provider)
{
    try {
        library.replace(std::move(playlist), std::move(provider));
    } catch (const std::exception &e) {
        // A catalogue that cannot be stored is not taken: the previous one
        // stays, in memory and on disk.
        toast(format(_("No se pudo guardar la biblioteca: {detail}"), "detail", e.what()), 6);
        return;
    }
    refresh_library(true);

    long long live = 0, movies = 0, series = 0;
    // Counts from the library, since `playlist` was moved from above. Each comparison adds 0 or 1,
    // and a channel of another type adds to none of the three.
    for (const Channel &channel : library.channels) {
        live += channel.content_type == "live";
        movies += channel.content_type == "movie";
        series += channel.content_type == "series";
    }
    std::string parts;
    auto add = [&](long long count, const char *one, const char *many) {
        // Kinds that did not come in are left out: 2 live channels, 1 film and no series give "2
        // canales · 1 película" before the closing word.
        if (count < 1)
            return;
        if (!parts.empty())
            parts += " · ";
        parts += format(_n(one, many, count), "count", std::to_string(count));
    };
    add(live, "{count} canal", "{count} canales");
    add(movies, "{count} película", "{count} películas");
    add(series, "{count} serie", "{count} series");
    toast(parts + _(" importados"), 6);
}

// Builds both faces of the library page, the invitation shown when there is nothing and the
// summary. It has to run before refresh_library, which uses the stack, the summary page and the
// child names "empty" and "catalog" set here.
GtkWidget *OrvalisWindow::_build_library_page()
{
    _library_stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(_library_stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    gtk_widget_set_vexpand(GTK_WIDGET(_library_stack), true);

    GtkWidget *empty = adw_status_page_new();
    gtk_widget_add_css_class(empty, "empty-page");
    gtk_widget_set_vexpand(empty, true);
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "video-display-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(empty), _("Tu televisión empieza aquí").c_str());
    adw_status_page_set_description(
        ADW_STATUS_PAGE(empty),
        _("Conecta tu proveedor con servidor, usuario y contraseña, o importa una lista M3U.")
            .c_str());
    GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(10));
    GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    const std::tuple<std::string, const char *, bool> buttons[] = {
        {_("Conectar proveedor"), "win.provider", true},
        {_("Abrir M3U"), "win.open", false},
        {_("Usar una URL"), "win.url", false},
    };
    for (const auto &[label, action, suggested] : buttons) {
        GtkWidget *button = gtk_button_new_with_label(label.c_str());
        // The button needs no click handler: GTK looks the action up through the enclosing window
        // and also follows its enabled state.
        gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
        if (suggested)
            gtk_widget_add_css_class(button, "suggested-action");
        gtk_box_append(GTK_BOX(row), button);
    }
    gtk_box_append(GTK_BOX(column), row);
    adw_status_page_set_child(ADW_STATUS_PAGE(empty), column);
    gtk_stack_add_named(_library_stack, empty, "empty");

    // Left without title and description, which refresh_library fills in from the library before
    // showing the page.
    _summary_page = ADW_STATUS_PAGE(adw_status_page_new());
    adw_status_page_set_icon_name(_summary_page, "view-grid-symbolic");
    gtk_stack_add_named(_library_stack, GTK_WIDGET(_summary_page), "catalog");
    return GTK_WIDGET(_library_stack);
}

// Chooses the visible page from the library's current content and rewrites the summary. The
// argument is unnamed and has no effect here, so both values behave alike.
void OrvalisWindow::refresh_library(bool)
{
    // The test is on the channel list as a whole: a library whose channels are all of other types
    // still shows the summary, with three zero counts.
    if (library.channels.empty()) {
        gtk_stack_set_visible_child_name(_library_stack, "empty");
        return;
    }
    long long counts[3] = {0, 0, 0};
    for (const Channel &channel : library.channels) {
        if (channel.content_type == "live")
            counts[0]++;
        else if (channel.content_type == "movie")
            counts[1]++;
        else if (channel.content_type == "series")
            counts[2]++;
    }
    std::string summary;
    const std::pair<const char *, const char *> nouns[] = {
        {"{count} canal", "{count} canales"},
        {"{count} película", "{count} películas"},
        {"{count} serie", "{count} series"},
    };
    // Unlike the import toast, zero counts are kept, so the summary has three parts in the fixed
    // order of `nouns`, which must match the indexes used in `counts`.
    for (int i = 0; i < 3; i++) {
        if (!summary.empty())
            summary += " · ";
        summary += format(_n(nouns[i].first, nouns[i].second, counts[i]), "count",
                          thousands(double(counts[i])));
    }
    adw_status_page_set_title(_summary_page, term(library.playlist_name).c_str());
    adw_status_page_set_description(_summary_page, summary.c_str());
    // Switched last, so the page appears with its new texts already in place.
    gtk_stack_set_visible_child_name(_library_stack, "catalog");
}

} // namespace orvalis
