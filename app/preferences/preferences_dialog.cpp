/*
 * Builds the preferences dialog and carries changes made in its rows into the window's Library.
 * show_preferences fills the rows from stored settings, then connects them to small handler types
 * through connect, which drops signals that arrive during setup or after the window has gone. The
 * handlers share one Preferences record that lives as long as the dialog. Folder organization and
 * concurrency also go straight to the download manager, while language and interface size need a
 * new window and so end in restart.
 */
#include "app/preferences/preferences_dialog.h"

#include <cmath>
#include <memory>

#include "app/downloads/downloads_controller.h"
#include "app/shell/application.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/platform.h"
#include "downloads/download_manager.h"

namespace orvalis {

namespace {

// What one open dialog remembers: its window and the toast that offers to
// apply a new interface size.
struct Preferences {
    // A plain pointer that keeps nothing alive: check alive() before following it, because the
    // dialog's signals may arrive after the window has gone.
    WindowImpl *window;
    Lifetime::Token token;
    AdwPreferencesDialog *dialog;
    // Null means no offer is showing. The dismissed handler clears it, and GObject does so if the
    // toast is finalized first.
    AdwToast *apply_toast = nullptr; // weak
    // True while show_preferences fills the rows, so that values read from the Library are not
    // taken for the user's edits and written back.
    bool syncing = false;

    // The weak pointer registers the address of a field in this struct. Left in place, it would
    // make GObject write null into freed memory when a toast outlives the record.
    ~Preferences()
    {
        if (apply_toast)
            g_object_remove_weak_pointer(G_OBJECT(apply_toast),
                                         reinterpret_cast<gpointer *>(&apply_toast));
    }
    bool alive() const { return token.is_current(); }
};

// Handler travels only as a type: the lambda must capture nothing to become a C callback, so it
// builds a new Handler{} for each call and handlers can keep no state of their own. The parameter
// list fits "notify::" signals; a signal with other arguments needs its own g_signal_connect.
template <typename Handler>
void connect(gpointer widget, const char *signal, Preferences *state, Handler)
{
    g_signal_connect(widget, signal, G_CALLBACK(+[](GObject *object, GParamSpec *, Preferences *p) {
                         if (p->syncing || !p->alive())
                             return;
                         guarded(G_LOG_DOMAIN, "preferences", [&] { Handler{}(*p, object); });
                     }),
                     state);
}

// Copies the window pointer out of the record, which belongs to the dialog and can be deleted
// before the posted call runs. The true argument brings the preferences back on the new window.
void restart(Preferences &p)
{
    // The dialog and the window go away in the rebuild: it runs from idle,
    // never inside this row's own signal.
    WindowImpl *window = p.window;
    post_to_main(window->token(), [window] { window->app().restart_window(true); });
}

// Stores the choice even when nothing on screen has to change. With Spanish running on a Spanish
// system, a move from explicit Spanish to automatic is remembered, but both resolve to the same
// language, so no restart follows.
struct OnLanguage {
    void operator()(Preferences &p, GObject *row) const
    {
        guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
        // With nothing selected the row reports GTK_INVALID_LIST_POSITION, the largest guint,
        // which this bound rejects too.
        if (index >= std::size(LANGUAGE_CHOICES))
            return;
        std::string choice(LANGUAGE_CHOICES[index]);
        Library &library = p.window->library();
        if (choice == library.language)
            return;
        library.remember_language(choice);
        if (resolve(choice) == current_language())
            return;
        // restart works through the window's application; without one, the user is told that the
        // choice waits for the next start.
        if (gtk_window_get_application(p.window->gobj()))
            restart(p);
        else
            p.window->toast(_("El idioma se aplicará al abrir la aplicación."), 5);
    }
};

struct OnScale {
    void operator()(Preferences &p, GObject *row) const
    {
        double value = clamp_scale(adw_spin_row_get_value(ADW_SPIN_ROW(row)));
        Library &library = p.window->library();
        if (value == library.interface_scale)
            return;
        library.interface_scale = value;
        library.save_state();
        if (value == p.window->applied_interface_scale()) {
            // Dismissing runs the "dismissed" handler below, which clears apply_toast so that a
            // later change can make the offer again.
            if (p.apply_toast)
                adw_toast_dismiss(p.apply_toast);
            return;
        }
        // The toast on screen still serves: it holds no size itself, and the latest one is already
        // saved.
        if (p.apply_toast)
            return;
        AdwToast *toast = adw_toast_new(_("El nuevo tamaño se verá al aplicarlo").c_str());
        // A timeout of 0 keeps the toast up until it is dismissed.
        adw_toast_set_timeout(toast, 0);
        adw_toast_set_button_label(toast, _("Aplicar").c_str());
        // This signal does not pass through connect, so the handler checks the window's lifetime
        // itself.
        g_signal_connect(toast, "button-clicked", G_CALLBACK(+[](AdwToast *, Preferences *p) {
                             if (p->alive() && gtk_window_get_application(p->window->gobj()))
                                 restart(*p);
                         }),
                         &p);
        g_signal_connect(toast, "dismissed", G_CALLBACK(+[](AdwToast *toast, Preferences *p) {
                             if (p->apply_toast == toast) {
                                 // Unregister before clearing the field: otherwise the old toast's
                                 // finalization could null apply_toast after it has come to point
                                 // at a newer toast.
                                 g_object_remove_weak_pointer(
                                     G_OBJECT(toast),
                                     reinterpret_cast<gpointer *>(&p->apply_toast));
                                 p->apply_toast = nullptr;
                             }
                         }),
                         &p);
        p.apply_toast = toast;
        g_object_add_weak_pointer(G_OBJECT(toast), reinterpret_cast<gpointer *>(&p.apply_toast));
        // The dialog takes over the toast's reference, which is why apply_toast stays weak.
        adw_preferences_dialog_add_toast(p.dialog, toast);
    }
};

// One handler for the on/off settings, with the Library field picked at compile time by its member
// pointer. Only download_organize is also passed to the running manager; the other fields are just
// stored and saved.
template <bool Library::*Setting>
struct OnSwitch {
    void operator()(Preferences &p, GObject *row) const
    {
        Library &library = p.window->library();
        library.*Setting = adw_switch_row_get_active(ADW_SWITCH_ROW(row));
        if constexpr (Setting == &Library::download_organize)
            p.window->downloads().manager().set_organize(library.download_organize);
        library.save_state();
    }
};

struct OnConcurrency {
    void operator()(Preferences &p, GObject *row) const
    {
        Library &library = p.window->library();
        // The row holds a double, so it is rounded rather than cut: 2.9999 becomes 3, where a
        // plain cast would give 2.
        int value = int(std::lround(adw_spin_row_get_value(ADW_SPIN_ROW(row))));
        if (value == library.download_concurrency)
            return;
        library.download_concurrency = value;
        p.window->downloads().manager().set_concurrency(value);
        library.save_state();
    }
};

// Sets the state before the caller can connect a handler, so the initial value triggers no save.
// An empty subtitle leaves the row with its title alone.
GtkWidget *switch_row(const std::string &title, const std::string &subtitle, bool active)
{
    GtkWidget *row = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    if (!subtitle.empty())
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
    adw_switch_row_set_active(ADW_SWITCH_ROW(row), active);
    return row;
}

GtkWidget *group(const std::string &title)
{
    GtkWidget *group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title.c_str());
    return group;
}

} // namespace

std::string _keyring_hint()
{
    if (IS_WINDOWS)
        return _("Se guardará de forma segura en el Administrador de credenciales de Windows.");
    if (IS_MACOS)
        return _("Se guardará de forma segura en el Llavero de macOS.");
    return _("Se guardará de forma segura en el llavero de Ubuntu.");
}

// Each setting row goes through the same order: create, set the stored value, connect, add to its
// group. Connecting last keeps the initial value from reaching the handler, and syncing covers
// whatever else is emitted until the page is complete.
AdwDialog *show_preferences(WindowImpl &window)
{
    Library &library = window.library();
    AdwDialog *dialog = adw_preferences_dialog_new();
    adw_dialog_set_title(dialog, _("Preferencias").c_str());
    auto *state = new Preferences{&window, window.token(), ADW_PREFERENCES_DIALOG(dialog)};
    // Hands the record to the dialog, which deletes it on its own finalization; the handlers below
    // borrow the pointer and must not free it.
    g_object_set_data_full(G_OBJECT(dialog), "orvalis-preferences", state,
                           [](gpointer data) { delete static_cast<Preferences *>(data); });
    state->syncing = true;

    GtkWidget *page = adw_preferences_page_new();
    adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), _("Descargas").c_str());
    adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "folder-download-symbolic");

    GtkWidget *interface = group(_("Interfaz"));
    GtkWidget *language = adw_combo_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(language), _("Idioma").c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(language),
                                _("Automático usa español si el sistema está en español").c_str());
    auto labels = adopt(gtk_string_list_new(nullptr));
    // Position 0 stays selected when the stored language matches none of the choices.
    guint selected = 0;
    for (guint i = 0; i < std::size(LANGUAGE_CHOICES); ++i) {
        gtk_string_list_append(labels.get(), language_label(LANGUAGE_CHOICES[i]).c_str());
        if (LANGUAGE_CHOICES[i] == library.language)
            selected = i;
    }
    // The model goes in before the selection, since a position means nothing without a list and
    // setting a model resets the selection.
    adw_combo_row_set_model(ADW_COMBO_ROW(language), G_LIST_MODEL(labels.get()));
    adw_combo_row_set_selected(ADW_COMBO_ROW(language), selected);
    connect(language, "notify::selected", state, OnLanguage{});
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(interface), language);
    if (IS_WINDOWS) {
        GtkWidget *scale = adw_spin_row_new_with_range(0.5, 2.0, 0.05);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(scale),
                                      _("Tamaño de la interfaz").c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(scale),
                                    _("Multiplica el tamaño de todo; con 1 se ve como las demás "
                                      "aplicaciones de Windows")
                                        .c_str());
        adw_spin_row_set_digits(ADW_SPIN_ROW(scale), 2);
        // The row clamps to its range, so a stored 3.0 would show as 2.0. No handler is connected
        // yet, so the Library keeps its value until the user edits the row.
        adw_spin_row_set_value(ADW_SPIN_ROW(scale), library.interface_scale);
        connect(scale, "notify::value", state, OnScale{});
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(interface), scale);
    }

    GtkWidget *where = group(_("Dónde se guardan"));
    GtkWidget *folder = adw_action_row_new();
    // The user's folder, shown as written.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(folder), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(folder), _("Carpeta de descargas").c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(folder),
                                window.downloads().root_display_path().c_str());
    GtkWidget *change = gtk_button_new_with_label(_("Cambiar…").c_str());
    gtk_widget_set_valign(change, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(folder), change);
    // Activating the row activates the button, so both ways in reach the one "clicked" handler.
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(folder), change);
    // "clicked" passes no GParamSpec, so connect does not fit and the lifetime check and guard are
    // repeated here. The row is found by climbing from the button, which saves keeping it in the
    // record.
    g_signal_connect(change, "clicked", G_CALLBACK(+[](GtkButton *button, Preferences *p) {
                         if (!p->alive())
                             return;
                         GtkWidget *row =
                             gtk_widget_get_ancestor(GTK_WIDGET(button), ADW_TYPE_ACTION_ROW);
                         guarded(G_LOG_DOMAIN, "preferences", [&] {
                             p->window->downloads().choose_download_folder(ADW_ACTION_ROW(row));
                         });
                     }),
                     state);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(where), folder);
    GtkWidget *organize = switch_row(_("Organizar en carpetas"),
                                     _("Guarda en Orvalis/Películas y en Orvalis/Series, con una "
                                       "carpeta por serie y por temporada"),
                                     library.download_organize);
    connect(organize, "notify::active", state, OnSwitch<&Library::download_organize>{});
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(where), organize);

    GtkWidget *how = group(_("Cómo se descargan"));
    GtkWidget *concurrency = adw_spin_row_new_with_range(1, MAX_CONCURRENCY, 1);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(concurrency),
                                  _("Descargas simultáneas").c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(concurrency),
                                _("Muchos proveedores limitan las conexiones por cuenta").c_str());
    // Clamped to 1 through MAX_CONCURRENCY in the same way, before its handler can see the change.
    adw_spin_row_set_value(ADW_SPIN_ROW(concurrency), library.download_concurrency);
    connect(concurrency, "notify::value", state, OnConcurrency{});
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(how), concurrency);
    GtkWidget *pause =
        switch_row(_("Pausar mientras reproduces"),
                   _("Evita que una descarga ocupe la conexión que necesita el vídeo"),
                   library.download_pause_on_play);
    connect(pause, "notify::active", state, OnSwitch<&Library::download_pause_on_play>{});
    GtkWidget *resume =
        switch_row(_("Reanudar al abrir la aplicación"), {}, library.download_autoresume);
    connect(resume, "notify::active", state, OnSwitch<&Library::download_autoresume>{});
    GtkWidget *notify =
        switch_row(_("Avisar cuando termine una descarga"), {}, library.download_notify);
    connect(notify, "notify::active", state, OnSwitch<&Library::download_notify>{});
    // The order in this list is the order on screen, below the concurrency row.
    for (GtkWidget *row : {pause, resume, notify})
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(how), row);

    for (GtkWidget *child : {interface, where, how})
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(child));
    adw_preferences_dialog_add(ADW_PREFERENCES_DIALOG(dialog), ADW_PREFERENCES_PAGE(page));
    // From here on, row changes count as the user's and reach the handlers.
    state->syncing = false;
    _zoom_dialog(dialog);
    adw_dialog_present(dialog, GTK_WIDGET(window.gobj()));
    return dialog;
}

} // namespace orvalis
