#include "app/downloads/library_row.h"

#include <memory>

#include "app/downloads/download_row.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"

namespace orvalis {

namespace {

constexpr const char *ENTRY_KEY = "orvalis-library-entry";
constexpr const char *ACTIONS_KEY = "orvalis-library-actions";

struct MenuItem {
    const char *icon;
    std::string label;
    std::function<void()> run;
};

LibraryRowActions &actions_of(GtkWidget *row)
{
    return *static_cast<LibraryRowActions *>(g_object_get_data(G_OBJECT(row), ACTIONS_KEY));
}

std::vector<MenuItem> menu_items(GtkWidget *row)
{
    const LibraryEntry entry = *library_row_entry(GTK_LIST_BOX_ROW(row));
    LibraryRowActions actions = actions_of(row);
    if (entry.is_series())
        return {{"view-list-symbolic", _("Ver los episodios"), [=] { actions.open(entry); }}};
    std::string id = entry.item_id();
    return {
        {"media-playback-start-symbolic", _("Reproducir"), [=] { actions.open(entry); }},
        {"folder-open-symbolic", _("Abrir la carpeta que lo contiene"),
         [=] { actions.open_folder(id); }},
        {"user-trash-symbolic", _("Quitar de las descargas"), [=] { actions.remove(id); }},
    };
}

void show_menu(GtkWidget *row, double x, double y)
{
    GtkWidget *popover = gtk_popover_new();
    gtk_widget_add_css_class(popover, "card-menu");
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), false);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    GdkRectangle at{int(x), int(y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    for (auto &item : menu_items(row)) {
        GtkWidget *content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
        gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name(item.icon));
        gtk_box_append(GTK_BOX(content), _label(item.label));
        GtkWidget *button = gtk_button_new();
        gtk_button_set_child(GTK_BUTTON(button), content);
        gtk_widget_add_css_class(button, "flat");
        auto *run = new std::function<void()>([popover, run = std::move(item.run)] {
            // The menu goes first: the action may rebuild the list under it.
            gtk_popover_popdown(GTK_POPOVER(popover));
            run();
        });
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton *, std::function<void()> *run) {
                guarded(G_LOG_DOMAIN, "library menu", *run);
            }),
            run,
            [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
            GConnectFlags(0));
        gtk_box_append(GTK_BOX(box), button);
    }
    gtk_popover_set_child(GTK_POPOVER(popover), box);
    gtk_widget_set_parent(popover, row);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover *popover, gpointer) {
                         // Unparented once shown and closed, never during the click.
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer popover) -> gboolean {
                                 if (gtk_widget_get_parent(GTK_WIDGET(popover)))
                                     gtk_widget_unparent(GTK_WIDGET(popover));
                                 return G_SOURCE_REMOVE;
                             },
                             g_object_ref(popover), g_object_unref);
                     }),
                     nullptr);
    gtk_popover_popup(GTK_POPOVER(popover));
}

} // namespace

const LibraryEntry *library_row_entry(GtkListBoxRow *row)
{
    return static_cast<const LibraryEntry *>(g_object_get_data(G_OBJECT(row), ENTRY_KEY));
}

GtkWidget *library_row_new(const LibraryEntry &entry, const LibraryRowActions &actions)
{
    GtkWidget *row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    gtk_widget_add_css_class(row, "download-row");
    gtk_widget_add_css_class(row, "library-row");
    g_object_set_data_full(G_OBJECT(row), ENTRY_KEY, new LibraryEntry(entry),
                           [](gpointer data) { delete static_cast<LibraryEntry *>(data); });
    g_object_set_data_full(G_OBJECT(row), ACTIONS_KEY, new LibraryRowActions(actions),
                           [](gpointer data) { delete static_cast<LibraryRowActions *>(data); });

    GtkWidget *content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(12));
    gtk_widget_add_css_class(content, "download-row-content");
    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    GtkWidget *title = _label(entry.title, 0, {"download-title"});
    GtkWidget *detail = _label(entry.detail, 0, {"download-subtitle"});
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_label_set_ellipsize(GTK_LABEL(detail), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(texts), title);
    gtk_box_append(GTK_BOX(texts), detail);
    GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    gtk_widget_set_valign(buttons, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(content), texts);
    gtk_box_append(GTK_BOX(content), buttons);

    if (entry.is_series()) {
        GtkWidget *indicator = gtk_image_new_from_icon_name("go-next-symbolic");
        gtk_widget_add_css_class(indicator, "series-indicator");
        gtk_widget_set_tooltip_text(indicator, _("Ver los episodios").c_str());
        gtk_box_append(GTK_BOX(buttons), indicator);
    } else {
        std::string id = entry.item_id();
        gtk_box_append(GTK_BOX(buttons),
                       _control_button("media-playback-start-symbolic", _("Reproducir"),
                                       [open = actions.open, entry] { open(entry); }));
        gtk_box_append(GTK_BOX(buttons),
                       _control_button("folder-open-symbolic",
                                       _("Abrir la carpeta que lo contiene"),
                                       [folder = actions.open_folder, id] { folder(id); }));
        gtk_box_append(GTK_BOX(buttons),
                       _control_button("user-trash-symbolic", _("Quitar de las descargas"),
                                       [remove = actions.remove, id] { remove(id); }));
    }
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), content);

    std::string tooltip = entry.title;
    if (!entry.detail.empty())
        tooltip += (tooltip.empty() ? "" : "\n") + entry.detail;
    gtk_widget_set_tooltip_text(row, tooltip.c_str());
    std::string label = entry.title + (entry.detail.empty() ? "" : ", " + entry.detail);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);

    // The row menu: secondary click, or a long press on a touch screen.
    GtkGesture *click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_SECONDARY);
    g_signal_connect(click, "pressed",
                     G_CALLBACK(+[](GtkGestureClick *gesture, int, double x, double y, gpointer) {
                         GtkWidget *row =
                             gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         guarded(G_LOG_DOMAIN, "library menu", [&] { show_menu(row, x, y); });
                     }),
                     nullptr);
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
    GtkGesture *press = gtk_gesture_long_press_new();
    gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(press), true);
    g_signal_connect(press, "pressed",
                     G_CALLBACK(+[](GtkGestureLongPress *gesture, double x, double y, gpointer) {
                         GtkWidget *row =
                             gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         guarded(G_LOG_DOMAIN, "library menu", [&] { show_menu(row, x, y); });
                     }),
                     nullptr);
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(press));
    return row;
}

} // namespace orvalis
