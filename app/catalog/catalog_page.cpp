// The catalogue page.  Until the grid of cards is built it shows the source's
// name and counts.
#include "app/catalog/catalog_page.h"

#include <string>
#include <tuple>

#include "app/shell/window.h"
#include "app/shell/window_action.h"
#include "app/shell/zoom.h"
#include "base/gobject_ptr.h"
#include "base/language.h"

namespace orvalis {

CatalogPage::CatalogPage(WindowImpl &window) : _window(window)
{
    _stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(_stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    gtk_widget_set_vexpand(GTK_WIDGET(_stack), true);
    gtk_stack_add_named(_stack, _build_empty_page(), "empty");

    _summary_page = ADW_STATUS_PAGE(adw_status_page_new());
    adw_status_page_set_icon_name(_summary_page, "view-grid-symbolic");
    gtk_stack_add_named(_stack, GTK_WIDGET(_summary_page), "catalog");
}

void CatalogPage::install_actions()
{
    // Showing adult content comes with the grid; the state is kept so that
    // the menu shows the stored choice.
    auto adult = adopt(g_simple_action_new_stateful(
        "adult", nullptr, g_variant_new_boolean(_window.library().show_adult)));
    g_simple_action_set_enabled(adult.get(), false);
    g_action_map_add_action(G_ACTION_MAP(_window.gobj()), G_ACTION(adult.get()));
}

GtkWidget *CatalogPage::_build_empty_page()
{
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
        gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
        if (suggested)
            gtk_widget_add_css_class(button, "suggested-action");
        gtk_box_append(GTK_BOX(row), button);
    }
    gtk_box_append(GTK_BOX(column), row);
    adw_status_page_set_child(ADW_STATUS_PAGE(empty), column);
    return empty;
}

void CatalogPage::refresh_library(bool)
{
    if (_disposed)
        return;
    const Library &library = _window.library();
    if (library.channels().empty()) {
        gtk_stack_set_visible_child_name(_stack, "empty");
        return;
    }
    std::array<size_t, 5> counts = library.channels().kind_counts();
    std::string summary;
    const std::pair<const char *, const char *> nouns[] = {
        {"{count} canal", "{count} canales"},
        {"{count} película", "{count} películas"},
        {"{count} serie", "{count} series"},
    };
    for (int i = 0; i < 3; i++) {
        if (!summary.empty())
            summary += " · ";
        summary += format(_n(nouns[i].first, nouns[i].second, counts[i]), "count",
                          thousands(double(counts[i])));
    }
    adw_status_page_set_title(_summary_page, term(library.playlist_name).c_str());
    adw_status_page_set_description(_summary_page, summary.c_str());
    gtk_stack_set_visible_child_name(_stack, "catalog");
}

} // namespace orvalis
