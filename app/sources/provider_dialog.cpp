/*
 * Asks for a provider's server, user and password and checks them without holding up the window.
 * connect validates the fields, locks the form and starts a detached thread that logs in,
 * downloads the catalogue and stores the password. The thread never touches a widget: it works on
 * copies and posts its outcome to the main loop. There success goes to the sources controller, and
 * failure to _on_failure, which unlocks the form for another try. Closing the dialog makes the
 * controller forget it, and an outcome that arrives later is dropped.
 */
#include "app/sources/provider_dialog.h"

#include <thread>

#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "app/sources/sources_controller.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/thread_priority.h"
#include "base/timing.h"
#include "providers/credential_store.h"
#include "providers/xtream_client.h"

namespace orvalis {

namespace {

std::string trimmed_text(GtkWidget *row)
{
    // g_strstrip edits in place and returns the same pointer, so it needs a copy: the entry's text
    // belongs to the widget. GCharPtr frees that copy.
    GCharPtr text(g_strstrip(g_strdup(gtk_editable_get_text(GTK_EDITABLE(row)))));
    return text.get();
}

std::string secret_store_name()
{
#if defined(_WIN32)
    return _("Se guardará de forma segura en el Administrador de credenciales de Windows.");
#elif defined(__APPLE__)
    return _("Se guardará de forma segura en el Llavero de macOS.");
#else
    return _("Se guardará de forma segura en el llavero de Ubuntu.");
#endif
}

GtkWidget *entry_row(const std::string &title, bool password)
{
    GtkWidget *row = password ? adw_password_entry_row_new() : adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    // Gives assistive tools the row's title as its name; the -1 ends the property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   title.c_str(), -1);
    return row;
}

} // namespace

ProviderDialog::ProviderDialog(WindowImpl &window, const std::string &server,
                               const std::string &username, const std::string &password)
    : _window(window)
{
    _dialog = adw_dialog_new();
    // Takes a reference of its own, so the dialog and the row pointers kept here stay valid after
    // GTK closes it, until the destructor lets go.
    g_object_ref_sink(_dialog);
    adw_dialog_set_title(_dialog, _("Conectar proveedor IPTV").c_str());
    // Set unscaled: presenting scales them by the zoom level.
    adw_dialog_set_content_width(_dialog, 480);
    adw_dialog_set_content_height(_dialog, px(610));
    gtk_widget_add_css_class(GTK_WIDGET(_dialog), "provider-dialog");

    GtkWidget *toolbar = adw_toolbar_view_new();
    GtkWidget *header = adw_header_bar_new();
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header),
                                    _label(_("Conectar proveedor"), 0.5, {"title"}));
    adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(header), false);
    adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(header), true);
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);

    GtkWidget *scroller = gtk_scrolled_window_new();
    // No horizontal scrolling: long labels wrap instead, and the content scrolls only when the
    // height runs out.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // Passes the content's natural height up, so the dialog can make room for the form before it
    // has to scroll.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), true);
    GtkWidget *content = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(16));
    gtk_widget_add_css_class(content, "provider-content");
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), content);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), scroller);
    adw_dialog_set_child(_dialog, toolbar);

    GtkWidget *icon = gtk_image_new_from_icon_name("network-server-symbolic");
    gtk_image_set_pixel_size(GTK_IMAGE(icon), px(32));
    gtk_widget_set_halign(icon, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(icon, "provider-icon");
    gtk_accessible_update_property(GTK_ACCESSIBLE(icon), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Servidor").c_str(), -1);
    gtk_box_append(GTK_BOX(content), icon);
    gtk_box_append(GTK_BOX(content), _label(_("Datos de tu servicio"), 0.5, {"provider-title"}));
    GtkWidget *description =
        _label(_("Usa el servidor, usuario y contraseña enviados por tu proveedor.\n"
                 "Compatible con servicios Xtream Codes."),
               0.5, {"provider-description"});
    gtk_label_set_wrap(GTK_LABEL(description), true);
    gtk_label_set_justify(GTK_LABEL(description), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(content), description);

    // The rows share this group so that _set_busy can lock them in one call.
    _form = adw_preferences_group_new();
    _server = entry_row(_("Servidor"), false);
    gtk_widget_set_tooltip_text(_server, (_("Ejemplo:") + " http://servidor:8080").c_str());
    gtk_editable_set_text(GTK_EDITABLE(_server), server.c_str());
    _user = entry_row(_("Usuario"), false);
    gtk_editable_set_text(GTK_EDITABLE(_user), username.c_str());
    _password = entry_row(_("Contraseña"), true);
    gtk_editable_set_text(GTK_EDITABLE(_password), password.c_str());
    _remember = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(_remember), _("Recordar contraseña").c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(_remember), secret_store_name().c_str());
    // Remembering is the default; the user has to switch it off.
    adw_switch_row_set_active(ADW_SWITCH_ROW(_remember), true);
    for (GtkWidget *row : {_server, _user, _password, _remember})
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(_form), row);
    gtk_box_append(GTK_BOX(content), _form);

    GtkWidget *hint =
        _label(_("Ejemplo de servidor:") + " http://proveedor.com:8080", 0.5, {"provider-hint"});
    gtk_label_set_wrap(GTK_LABEL(hint), true);
    gtk_box_append(GTK_BOX(content), hint);

    _status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(9));
    gtk_widget_set_halign(_status, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(_status, "provider-status");
    _spinner = gtk_spinner_new();
    _status_label = _label(_("Comprobando cuenta…"), 0.5, {"provider-status-label"});
    gtk_label_set_wrap(GTK_LABEL(_status_label), true);
    gtk_box_append(GTK_BOX(_status), _spinner);
    gtk_box_append(GTK_BOX(_status), _status_label);
    // Hidden until _show_status has something to say.
    gtk_widget_set_visible(_status, false);
    gtk_box_append(GTK_BOX(content), _status);

    _button = gtk_button_new_with_label(_("Conectar y cargar catálogo").c_str());
    gtk_widget_add_css_class(_button, "suggested-action");
    gtk_widget_add_css_class(_button, "provider-connect");
    gtk_box_append(GTK_BOX(content), _button);
    adw_dialog_set_default_widget(_dialog, _button);

    // The dialog never outlives this object: the controller drops it on
    // "closed", and the destructor disconnects before releasing it.
    g_signal_connect(_button, "clicked", G_CALLBACK(+[](GtkButton *, ProviderDialog *self) {
                         guarded(G_LOG_DOMAIN, "provider connect", [self] { self->connect(); });
                     }),
                     this);
    // Enter in any field connects, as the button does.
    for (GtkWidget *row : {_server, _user, _password})
        g_signal_connect(row, "entry-activated",
                         G_CALLBACK(+[](AdwEntryRow *, ProviderDialog *self) {
                             guarded(G_LOG_DOMAIN, "provider connect", [self] { self->connect(); });
                         }),
                         this);
    g_signal_connect(_dialog, "closed", G_CALLBACK(+[](AdwDialog *, ProviderDialog *self) {
                         // Fetched before the call because forgetting the dialog can destroy
                         // `self`.
                         WindowImpl *window = &self->_window;
                         guarded(G_LOG_DOMAIN, "provider dialog closed",
                                 [&] { window->sources()._forget_provider_dialog(self); });
                     }),
                     this);
}

ProviderDialog::~ProviderDialog()
{
    // Removes each handler that carries this object as its data. GTK may still hold the widgets
    // for a while, and a late signal would otherwise call into a deleted object.
    for (GtkWidget *widget : {_button, _server, _user, _password})
        g_signal_handlers_disconnect_by_data(widget, this);
    g_signal_handlers_disconnect_by_data(_dialog, this);
    // Released last, since this reference keeps the dialog and its rows alive during the
    // disconnects above.
    g_object_unref(_dialog);
}

void ProviderDialog::present()
{
    // Shown already: it is in front of the window, the focus goes back in.
    if (gtk_widget_get_parent(GTK_WIDGET(_dialog))) {
        gtk_widget_grab_focus(_server);
        return;
    }
    _zoom_dialog(_dialog);
    adw_dialog_present(_dialog, GTK_WIDGET(_window.gobj()));
    // The focus is set from an idle callback, once the dialog has been put on screen. The source
    // holds its own reference to the row and drops it when done, so the dialog may go away before
    // then.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, _grab_focus_once, g_object_ref(_server),
                    g_object_unref);
}

// Serves progress and errors with the same line, so each call has to set or undo everything the
// other kind left behind: the error style and the relation to the fields.
void ProviderDialog::_show_status(const std::string &text, bool error)
{
    gtk_label_set_text(GTK_LABEL(_status_label), text.c_str());
    if (error)
        gtk_widget_add_css_class(_status, "provider-error");
    else
        gtk_widget_remove_css_class(_status, "provider-error");
    gtk_widget_set_visible(_status, true);
    // The fields are described by the status line, so a screen reader reads
    // the error with the field that takes the focus.
    for (GtkWidget *row : {_server, _user, _password}) {
        // The relation takes a list of widgets ended by nullptr, and -1 ends the list of
        // relations.
        if (error)
            gtk_accessible_update_relation(GTK_ACCESSIBLE(row),
                                           GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, _status_label,
                                           nullptr, -1);
        else
            gtk_accessible_reset_relation(GTK_ACCESSIBLE(row),
                                          GTK_ACCESSIBLE_RELATION_DESCRIBED_BY);
    }
    // Errors are also spoken at once, whatever has the focus; progress is only shown.
    if (error)
        gtk_accessible_announce(GTK_ACCESSIBLE(_status_label), text.c_str(),
                                GTK_ACCESSIBLE_ANNOUNCEMENT_PRIORITY_HIGH);
}

void ProviderDialog::_set_busy(bool busy)
{
    // The flag is what connect tests; the insensitive form and button show the same state to the
    // user.
    _connecting = busy;
    gtk_widget_set_sensitive(_form, !busy);
    gtk_widget_set_sensitive(_button, !busy);
    gtk_widget_set_visible(_spinner, busy);
    gtk_spinner_set_spinning(GTK_SPINNER(_spinner), busy);
}

void ProviderDialog::connect()
{
    // The button and Enter in three fields all lead here, so a second request during a running one
    // is ignored.
    if (_connecting)
        return;
    std::string server = trimmed_text(_server);
    std::string username = trimmed_text(_user);
    // Unlike the server and user, the password is not trimmed, because spaces can be part of it.
    std::string password = gtk_editable_get_text(GTK_EDITABLE(_password));
    if (server.empty() || username.empty() || password.empty()) {
        _set_busy(false);
        _show_status(_("Completa servidor, usuario y contraseña."), true);
        // Goes to the first empty field in form order: with only the server filled in, that is the
        // user.
        gtk_widget_grab_focus(server.empty() ? _server : username.empty() ? _user : _password);
        return;
    }
    _set_busy(true);
    _show_status(_("Comprobando cuenta y descargando el catálogo…"), false);
    // The last value read from a widget before the thread starts, because GTK may be used only on
    // the main thread.
    bool remember = adw_switch_row_get_active(ADW_SWITCH_ROW(_remember));

    SourcesController &sources = _window.sources();
    // Everything is captured by value, since this method returns long before the thread ends. The
    // weak pointer lets the dialog close during the download and keeps its destruction off the
    // worker. weak_from_this requires the dialog to be held by a shared_ptr. The window pointer is
    // only passed on to the posted work, which goes out under the token. The thread is detached,
    // so closing never waits for the network.
    std::thread([token = _window.token(), window = &_window, self = weak_from_this(),
                 client = sources.client(), credentials = sources.credentials(), server, username,
                 password, remember]() mutable {
        // Downloading and reading the lists gives way to the window's frames.
        lower_thread_priority();
        // Ahead of idle work: the dialog's spinner asks for frames all along,
        // and a result at idle priority would wait behind slow ones.
        auto deliver = [&](std::function<void(WindowImpl &, ProviderDialog &)> work) {
            post_to_main(
                token,
                [window, self, work = std::move(work)] {
                    // Locked on the main thread and held until `work` returns, so the dialog
                    // survives even if the controller drops it in the middle. Being alive is not
                    // enough: it must still be the controller's current dialog.
                    auto dialog = self.lock();
                    // A dialog closed meanwhile drops the result.
                    if (dialog && window->sources().provider_dialog() == dialog.get())
                        work(*window, *dialog);
                },
                true, G_PRIORITY_DEFAULT);
        };
        // An XtreamError is handled inside with its own message. Other exceptions end in
        // `guarded`, and its false result leads to the general message below.
        bool finished = guarded(G_LOG_DOMAIN, "provider connection", [&] {
            try {
                // Shared because std::function needs a callable it can copy, and copying the whole
                // catalogue with it would be costly.
                auto result = std::make_shared<XtreamResult>();
                {
                    // The inner block ends the measurement before the password is stored, so only
                    // the connection is timed.
                    TimingScope timing("provider connect");
                    *result = client->connect(server, username, password);
                }
                // Stored before the result goes back: closing the dialog
                // meanwhile drops the catalogue, not the password.
                bool kept =
                    credentials->store(result->profile["server"], username, password, remember);
                // 0 marks timing as switched off, and the receiving side then reports nothing.
                // Otherwise the wait is the difference in nanoseconds divided by 1e6: 2,500,000
                // gives 2.5 milliseconds.
                int64_t posted = timing_enabled() ? timing_now_ns() : 0;
                deliver([result, remember, kept, posted](WindowImpl &window, ProviderDialog &) {
                    if (posted)
                        report_timing("provider result waited",
                                      double(timing_now_ns() - posted) / 1e6);
                    TimingScope timing("provider result accepted");
                    // The flag is true only if the user wanted the password kept and storing it
                    // failed; with remembering off, a false `kept` means nothing. The result is
                    // moved out, which is fine because this work runs once.
                    window.sources()._provider_connected(std::move(*result), remember && !kept);
                });
            } catch (const XtreamError &e) {
                // The text is copied because the exception is gone by the time the main loop runs
                // this.
                deliver([message = std::string(e.what())](WindowImpl &, ProviderDialog &dialog) {
                    dialog._on_failure(message);
                });
            }
        });
        // Here the exception itself is no longer at hand, so the user gets a general hint about
        // the address and the connection.
        if (!finished)
            deliver([](WindowImpl &, ProviderDialog &dialog) {
                dialog._on_failure(
                    _("No se pudo contactar con el servidor. Revisa la dirección y tu conexión."));
            });
    }).detach();
}

void ProviderDialog::_on_failure(const std::string &message)
{
    // Unlocks the form and stops the spinner first. The fields keep their text, so the user can
    // correct one and connect again.
    _set_busy(false);
    _show_status(message, true);
}

} // namespace orvalis
