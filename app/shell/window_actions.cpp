// The window's own actions and its keyboard shortcuts.
#include <algorithm>
#include <exception>

#include "app/catalog/catalog_page.h"
#include "app/guide/guide_controller.h"
#include "app/player/player_controller.h"
#include "app/preferences/preferences_dialog.h"
#include "app/shell/application.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "app/shell/zoom.h"
#include "app/sources/sources_controller.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"

namespace orvalis {

namespace {

void about(WindowImpl &window)
{
    window.show_about();
}

void preferences(WindowImpl &window)
{
    show_preferences(window);
}

} // namespace

// Passes the window as the user data of the whole table, which is what window_action hands to
// WindowImpl::of when an entry fires.
void add_window_actions(GtkWindow *window, const GActionEntry *entries, int count)
{
    g_action_map_add_action_entries(G_ACTION_MAP(window), entries, count, window);
    // GIO adds actions enabled, so entries without a callback have to be switched off by hand.
    // This runs after the entries were added, so the lookup by name finds each of them.
    for (int i = 0; i < count; ++i)
        if (!entries[i].activate)
            g_simple_action_set_enabled(
                G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(window), entries[i].name)),
                false);
}

void WindowImpl::_install_actions()
{
    // Each row names its handler as a template argument, which gives it a plain callback of its
    // own; the window is all the data it needs.
    static const GActionEntry entries[] = {
        {"preferences", window_action<preferences>, nullptr, nullptr, nullptr, {}},
        {"about", window_action<about>, nullptr, nullptr, nullptr, {}},
    };
    add_window_actions(gobj(), entries, G_N_ELEMENTS(entries));
    // The areas add their actions through their controllers, so the sources, catalogue and guide
    // controllers must exist before this method runs.
    _sources->install_actions();
    _catalog->install_actions();
    _guide->install_actions();
}

// Builds one controller that holds the window's keys. A callback that returns TRUE consumes the
// key; FALSE leaves it to whatever else handles it, such as a text field.
void WindowImpl::_install_shortcuts()
{
    GtkEventController *controller = gtk_shortcut_controller_new();
    // With global scope the root widget handles the shortcuts, so they work whichever widget has
    // the focus. That is why the plain keys f, space and m check for text entry themselves.
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(controller),
                                      GTK_SHORTCUT_SCOPE_GLOBAL);
    std::string primary = _primary_modifier();

    // The shortcut takes over the trigger and the action, and the controller takes over the
    // shortcut, so nothing is released here. No destroy function goes with `data`, so it must stay
    // valid as long as the controller: a string literal or nullptr.
    auto add = [&](const std::string &trigger, GtkShortcutFunc callback, gpointer data) {
        GtkShortcutTrigger *t = gtk_shortcut_trigger_parse_string(trigger.c_str());
        GtkShortcutAction *a = gtk_callback_action_new(callback, data, nullptr);
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller),
                                             gtk_shortcut_new(t, a));
    };
    // The key is taken even while its action is disabled, so it never
    // reaches a widget behind the window's back.
    GtkShortcutFunc activate = [](GtkWidget *w, GVariant *, gpointer action) -> gboolean {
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
        [](GtkWidget *widget, GVariant *, gpointer) -> gboolean {
            // The window is looked up on each press because a GtkShortcutFunc is a plain function
            // and cannot capture it. Once the window is disposed the lookup gives nullptr and the
            // key stays unhandled.
            WindowImpl *self = WindowImpl::of(gtk_widget_get_root(widget));
            if (!self)
                return FALSE;
            // The player page is left first, so that the focus goes to a search entry the user can
            // see.
            if (self->_on_player_page())
                self->show_library();
            gtk_widget_grab_focus(GTK_WIDGET(self->catalog().search_entry()));
            return TRUE;
        },
        nullptr);
    add(
        "Escape",
        [](GtkWidget *widget, GVariant *, gpointer) -> gboolean {
            WindowImpl *self = WindowImpl::of(gtk_widget_get_root(widget));
            if (!self)
                return FALSE;
            // One step for each press: in fullscreen the first Escape only leaves fullscreen, and
            // the next one goes to the library.
            if (gtk_window_is_fullscreen(self->gobj()))
                gtk_window_unfullscreen(self->gobj());
            else
                self->show_library();
            return TRUE;
        },
        nullptr);
    add(
        "f",
        [](GtkWidget *widget, GVariant *, gpointer) -> gboolean {
            WindowImpl *self = WindowImpl::of(gtk_widget_get_root(widget));
            if (!self)
                return FALSE;
            // While the user types, the letter must reach the text field, and outside the player
            // page the key has no meaning here.
            if (self->_editable_focus() || !self->_on_player_page())
                return FALSE;
            self->player().toggle_fullscreen();
            return TRUE;
        },
        nullptr);
    add(
        "space",
        [](GtkWidget *widget, GVariant *, gpointer) -> gboolean {
            WindowImpl *self = WindowImpl::of(gtk_widget_get_root(widget));
            if (!self)
                return FALSE;
            // Consumed on either page; only the player page reacts (the
            // page's own key handler usually takes it first).
            if (self->_editable_focus())
                return FALSE;
            self->player().toggle_playback();
            return TRUE;
        },
        nullptr);
    add(
        "m",
        [](GtkWidget *widget, GVariant *, gpointer) -> gboolean {
            WindowImpl *self = WindowImpl::of(gtk_widget_get_root(widget));
            if (!self)
                return FALSE;
            if (self->_editable_focus() || !self->_on_player_page())
                return FALSE;
            self->player().toggle_mute();
            return TRUE;
        },
        nullptr);
    // The window takes ownership of the controller, so it needs no release of its own.
    gtk_widget_add_controller(GTK_WIDGET(_window), controller);
}

} // namespace orvalis
