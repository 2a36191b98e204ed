/*
 * Makes the row widgets of the local library and fills them with whichever entry is bound at the
 * moment. A row is made once, without an entry, and then bound, unbound and bound again as the
 * list moves; its RowState, attached to the widget, carries the current entry between those calls.
 * Buttons, menu and tooltip look the entry up when they are used, so they need no reconnecting on
 * a new bind. The controls are built on the first map, which can come before or after a bind, and
 * both paths end in show_controls.
 */
#include "app/downloads/library_row.h"

#include <memory>

#include "app/downloads/download_row.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"

namespace orvalis {

namespace {

// The name under which library_row_new attaches the RowState and state_of finds it again.
constexpr const char *STATE_KEY = "orvalis-library-row";

// One line of the row menu. `run` carries its own copies of what it needs, so it still acts on the
// entry the menu was opened for if the row is bound to another meanwhile.
struct MenuItem {
    const char *icon;
    std::string label;
    std::function<void()> run;
};

// What a row remembers between binds: its actions, the entry it shows now,
// and the widgets a bind changes.
struct RowState {
    LibraryRowActions actions;
    // Borrowed from the list's entries, never freed here. It must stay valid until the next bind,
    // and binding nullptr clears it.
    const LibraryEntry *entry = nullptr;
    GtkWidget *title = nullptr;
    GtkWidget *detail = nullptr;
    // Made with the row and empty until the first map; it keeps the place of the controls at the
    // row's end.
    GtkWidget *controls = nullptr;
    // Null also means "not built yet" to the map handler and show_controls.
    GtkWidget *indicator = nullptr; // with the buttons, made on first map
    GtkWidget *buttons = nullptr;
};

// Gives nullptr for a widget that library_row_new did not make, which is why callers check the
// result.
RowState *state_of(GtkWidget *row)
{
    return static_cast<RowState *>(g_object_get_data(G_OBJECT(row), STATE_KEY));
}

// Runs an action on a copy of the bound entry: the action may rebuild the
// list and unbind the row under it.
void with_entry(GtkWidget *row,
                const std::function<void(const LibraryEntry &, const LibraryRowActions &)> &run)
{
    RowState *state = state_of(row);
    // An unbound row has nothing to act on, so a late click or gesture ends here.
    if (!state || !state->entry)
        return;
    LibraryEntry entry = *state->entry;
    // The actions are copied as well: they live in the RowState, which goes with the row if the
    // action destroys it.
    LibraryRowActions actions = state->actions;
    run(entry, actions);
}

// A series gets one line, which opens its episodes; another entry gets play, open folder and
// remove. The [=] captures copy the entry and the actions themselves, not the references, so the
// items outlive the with_entry call that made them.
std::vector<MenuItem> menu_items(const LibraryEntry &entry, const LibraryRowActions &actions)
{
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

// Opens the menu at a point in the row's coordinates. The popover is made anew on each call and
// removed from the row after it closes.
void show_menu(GtkWidget *row, double x, double y)
{
    std::vector<MenuItem> items;
    with_entry(row, [&](const LibraryEntry &entry, const LibraryRowActions &actions) {
        items = menu_items(entry, actions);
    });
    // Still empty when the row is unbound, as with_entry then never calls back.
    if (items.empty())
        return;
    GtkWidget *popover = gtk_popover_new();
    gtk_widget_add_css_class(popover, "card-menu");
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), false);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    // A one-pixel target under the pointer: a press at (120.7, 14.2) gives {120, 14, 1, 1}, so the
    // menu opens there and not at the middle of the row.
    GdkRectangle at{int(x), int(y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    for (auto &item : items) {
        GtkWidget *content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
        gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name(item.icon));
        gtk_box_append(GTK_BOX(content), _label(item.label));
        GtkWidget *button = gtk_button_new();
        gtk_button_set_child(GTK_BUTTON(button), content);
        gtk_widget_add_css_class(button, "flat");
        // The closure is on the heap because it must last until a click; the signal connection
        // owns it and deletes it through its destroy notify.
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
    // A popover attached this way is not a child that the box manages, so it has to be unparented
    // by hand; the "closed" handler does that.
    gtk_widget_set_parent(popover, row);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover *popover, gpointer) {
                         // Unparented once shown and closed, never during the click.
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer popover) -> gboolean {
                                 // The idle holds its own reference, so the popover is still valid
                                 // here even if it has lost its parent in the meantime. In that
                                 // case there is nothing left to unparent.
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

// The pointer is borrowed and good only while the row stays bound to it; nullptr for an unbound
// row.
const LibraryEntry *library_row_entry(GtkWidget *row)
{
    RowState *state = state_of(row);
    return state ? state->entry : nullptr;
}

// Title and detail on one line, as the list's accessible label: "Title" with "Detail" gives
// "Title, Detail", and an empty detail leaves no stray comma.
std::string library_row_label(const LibraryEntry &entry)
{
    return entry.title + (entry.detail.empty() ? "" : ", " + entry.detail);
}

namespace {

// The indicator, the buttons and the menu gestures, made the first time the
// row is on screen: a list view keeps a few hundred rows around what it
// shows, and these are most of a row's cost.
void build_controls(GtkWidget *row, RowState *state)
{
    // Both the indicator and the button box are built whatever the entry is, since the same row
    // may show a series now and a single video after the next bind.
    state->indicator = gtk_image_new_from_icon_name("go-next-symbolic");
    gtk_widget_add_css_class(state->indicator, "series-indicator");
    _set_tooltip_text(state->indicator, _("Ver los episodios"));
    gtk_box_append(GTK_BOX(state->controls), state->indicator);
    state->buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    // The button keeps the row and a plain function, not an entry: with_entry reads the bound one
    // at click time, so a rebound row acts on what it shows. The functions passed in capture
    // nothing, which lets them convert to a function pointer.
    auto button = [row](const char *icon, const std::string &tooltip,
                        void (*run)(const LibraryEntry &, const LibraryRowActions &)) {
        return _control_button(icon, tooltip, [row, run] { with_entry(row, run); });
    };
    gtk_box_append(GTK_BOX(state->buttons),
                   button("media-playback-start-symbolic", _("Reproducir"),
                          [](const LibraryEntry &entry, const LibraryRowActions &actions) {
                              actions.open(entry);
                          }));
    gtk_box_append(GTK_BOX(state->buttons),
                   button("folder-open-symbolic", _("Abrir la carpeta que lo contiene"),
                          [](const LibraryEntry &entry, const LibraryRowActions &actions) {
                              actions.open_folder(entry.item_id());
                          }));
    gtk_box_append(GTK_BOX(state->buttons),
                   button("user-trash-symbolic", _("Quitar de las descargas"),
                          [](const LibraryEntry &entry, const LibraryRowActions &actions) {
                              actions.remove(entry.item_id());
                          }));
    gtk_box_append(GTK_BOX(state->controls), state->buttons);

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
    // The row takes ownership of the gesture, so nothing here releases it.
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
    GtkGesture *press = gtk_gesture_long_press_new();
    // Keeps a long hold of a mouse button from opening the menu.
    gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(press), true);
    g_signal_connect(press, "pressed",
                     G_CALLBACK(+[](GtkGestureLongPress *gesture, double x, double y, gpointer) {
                         GtkWidget *row =
                             gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                         guarded(G_LOG_DOMAIN, "library menu", [&] { show_menu(row, x, y); });
                     }),
                     nullptr);
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(press));
}

void show_controls(RowState *state)
{
    // Bind and map both call this, in either order. A bind before the first map finds no widgets
    // and returns, and the map handler then calls again once they are built; a map without an
    // entry leaves the choice to the next bind.
    if (!state->indicator || !state->entry)
        return;
    // Exactly one of the two shows: the arrow for a series, the buttons for anything else.
    gtk_widget_set_visible(state->indicator, state->entry->is_series());
    gtk_widget_set_visible(state->buttons, !state->entry->is_series());
}

} // namespace

GtkWidget *library_row_new(const LibraryRowActions &actions)
{
    // Copies the actions into the row; the remaining fields start as null, so the row is unbound
    // until library_row_bind.
    auto *state = new RowState{actions};
    GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(12));
    gtk_widget_add_css_class(row, "download-row");
    gtk_widget_add_css_class(row, "library-row");
    gtk_widget_add_css_class(row, "download-row-content");
    // Ties the state's life to the row: it is deleted when the row is finalized or the key is set
    // again.
    g_object_set_data_full(G_OBJECT(row), STATE_KEY, state,
                           [](gpointer data) { delete static_cast<RowState *>(data); });

    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    state->title = _label({}, 0, {"download-title"});
    state->detail = _label({}, 0, {"download-subtitle"});
    gtk_label_set_ellipsize(GTK_LABEL(state->title), PANGO_ELLIPSIZE_END);
    gtk_label_set_ellipsize(GTK_LABEL(state->detail), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(texts), state->title);
    gtk_box_append(GTK_BOX(texts), state->detail);
    gtk_box_append(GTK_BOX(row), texts);
    state->controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_valign(state->controls, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(row), state->controls);
    // The tooltip is asked for when shown: set on every bind, it would cost
    // a round trip to the display server per row each time the list moves.
    gtk_widget_set_has_tooltip(row, true);
    g_signal_connect(row, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget *row, int, int, gboolean, GtkTooltip *tooltip,
                                    gpointer) -> gboolean {
                         RowState *state = state_of(row);
                         // Returning false shows no tooltip, as does an entry with neither title
                         // nor detail.
                         if (!state || !state->entry)
                             return false;
                         std::string text = state->entry->title;
                         // The detail goes on a second line, or stands alone when the title is
                         // empty.
                         if (!state->entry->detail.empty())
                             text += (text.empty() ? "" : "\n") + state->entry->detail;
                         gtk_tooltip_set_text(tooltip, text.c_str());
                         return !text.empty();
                     }),
                     nullptr);
    g_signal_connect(row, "map", G_CALLBACK(+[](GtkWidget *row, gpointer) {
                         RowState *state = state_of(row);
                         // "map" comes again each time the row returns to the screen; a set
                         // indicator means the controls and gestures are already there and must
                         // not be added twice.
                         if (!state || state->indicator)
                             return;
                         guarded(G_LOG_DOMAIN, "library row", [&] {
                             build_controls(row, state);
                             show_controls(state);
                         });
                     }),
                     nullptr);
    return row;
}

// Points the row at an entry, or at none when `entry` is nullptr. Unbinding leaves the old texts
// in place but cuts the pointer, so buttons, menu and tooltip do nothing until the next bind.
void library_row_bind(GtkWidget *row, const LibraryEntry *entry)
{
    RowState *state = state_of(row);
    if (!state)
        return;
    // Set before show_controls, which reads the entry from the state to choose between arrow and
    // buttons.
    state->entry = entry;
    if (!entry)
        return;
    gtk_label_set_text(GTK_LABEL(state->title), entry->title.c_str());
    gtk_label_set_text(GTK_LABEL(state->detail), entry->detail.c_str());
    show_controls(state);
}

} // namespace orvalis
