/*
 * Builds and refreshes the widgets for one download in a list: title, subtitle, progress bar,
 * status text and the buttons that fit its state. The constructor lays out an empty row whose
 * lifetime is tied to its content widget, and update() then fills it from an item, as often as the
 * item changes or another one takes its place. What is already shown is remembered, so the bar,
 * the accessible label and the buttons are touched only when they would differ. Button clicks go
 * back through the callbacks in DownloadRowActions, which receive the download's id.
 */
#include "app/downloads/download_row.h"

#include <cmath>
#include <vector>

#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "downloads/download_texts.h"

namespace orvalis {

// Makes an icon button that runs on_click at each click. The function is moved to the heap because
// it must outlive this call; the signal closure owns it and deletes it when the handler goes away.
GtkWidget *_control_button(const char *icon, const std::string &tooltip,
                           std::function<void()> on_click)
{
    GtkWidget *button = _icon_button(icon, tooltip);
    auto *callback = new std::function<void()>(std::move(on_click));
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton *, std::function<void()> *callback) {
            guarded(G_LOG_DOMAIN, "download control", *callback);
        }),
        callback,
        [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
        GConnectFlags(0));
    return button;
}

namespace {

constexpr const char *ROW_KEY = "orvalis-download-row";

} // namespace

DownloadRow::DownloadRow(GtkListItem *list_item, DownloadRowActions actions)
    : _actions(std::move(actions)), _list_item(list_item)
{
    // GObject sets _list_item to null if the list item is finalized before the row, which is why
    // later uses test it.
    g_object_add_weak_pointer(G_OBJECT(_list_item), reinterpret_cast<gpointer *>(&_list_item));
    gtk_list_item_set_activatable(list_item, false);
    _content = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(7));
    gtk_widget_add_css_class(_content, "download-row");
    gtk_widget_add_css_class(_content, "download-row-content");
    // Hands ownership of the row to _content: it is deleted when that widget is finalized, so it
    // has to be created with new and never deleted elsewhere.
    g_object_set_data_full(G_OBJECT(_content), ROW_KEY, this,
                           [](gpointer row) { delete static_cast<DownloadRow *>(row); });
    GtkWidget *top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(12));
    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    _title = _label({}, 0, {"download-title"});
    _subtitle = _label({}, 0, {"download-subtitle"});
    gtk_label_set_ellipsize(GTK_LABEL(_title), PANGO_ELLIPSIZE_END);
    gtk_label_set_ellipsize(GTK_LABEL(_subtitle), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(texts), _title);
    gtk_box_append(GTK_BOX(texts), _subtitle);
    _actions_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    gtk_widget_set_valign(_actions_box, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(top), texts);
    gtk_box_append(GTK_BOX(top), _actions_box);

    _progress = gtk_progress_bar_new();
    gtk_widget_add_css_class(_progress, "download-progress");
    _status = _label({}, 0, {"download-status"});
    gtk_label_set_ellipsize(GTK_LABEL(_status), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(_content), top);
    gtk_box_append(GTK_BOX(_content), _progress);
    gtk_box_append(GTK_BOX(_content), _status);
}

DownloadRow::~DownloadRow()
{
    // Without this a list item that outlives the row would later write null into freed memory.
    if (_list_item)
        g_object_remove_weak_pointer(G_OBJECT(_list_item),
                                     reinterpret_cast<gpointer *>(&_list_item));
}

// Finds the row only from its content widget itself, not from a child; a null widget or one
// without the key gives nullptr.
DownloadRow *DownloadRow::of(GtkWidget *widget)
{
    return widget ? static_cast<DownloadRow *>(g_object_get_data(G_OBJECT(widget), ROW_KEY))
                  : nullptr;
}

namespace {

// Steps finer than this do not move the bar by a pixel.
constexpr double FRACTION_STEP = 1.0 / 1000;

} // namespace

void DownloadRow::update(const DownloadItem &item, bool suspended)
{
    // A row can be given a different download. Its buttons captured the old id, so they must be
    // rebuilt even if they look the same, and -1 matches no real fraction, so the bar and its
    // accessible title are set again.
    if (item.id != _id) {
        _id = item.id;
        _built_for.reset();
        _shown_fraction = -1;
    }
    _set_label_text(_title, item.title);
    std::string subtitle = download_row_subtitle(item);
    _set_label_text(_subtitle, subtitle);
    gtk_widget_set_visible(_subtitle, !subtitle.empty());

    bool moving = item.status == STATUS_QUEUED || item.status == STATUS_RUNNING ||
                  item.status == STATUS_PAUSED;
    gtk_widget_set_visible(_progress, moving);
    // Rounded to thousandths so that tiny advances compare equal: 0.1232 and 0.1234 both become
    // 0.123, and the second leaves the bar alone. Screen readers are given 12.3 out of 100.
    double fraction = std::round(item.progress() / FRACTION_STEP) * FRACTION_STEP;
    if (fraction != _shown_fraction) {
        _shown_fraction = fraction;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(_progress), fraction);
        // Screen readers hear the title, the state and how far it got.
        gtk_accessible_update_property(GTK_ACCESSIBLE(_progress), GTK_ACCESSIBLE_PROPERTY_VALUE_MIN,
                                       0.0, GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 100.0,
                                       GTK_ACCESSIBLE_PROPERTY_VALUE_NOW, fraction * 100.0,
                                       GTK_ACCESSIBLE_PROPERTY_LABEL, item.title.c_str(), -1);
    }
    std::string status = download_status_text(item, suspended);
    _set_label_text(_status, status);

    std::string label = item.title + (status.empty() ? "" : ", " + status);
    if (_list_item && label != _shown_label)
        gtk_list_item_set_accessible_label(_list_item, label.c_str());
    _shown_label = label;
    _build_buttons(item);
}

// Collects the buttons the item's state calls for, in display order, and replaces the current ones
// only if that list changed. A finished item gets none, unless it waits for its account.
void DownloadRow::_build_buttons(const DownloadItem &item)
{
    struct Button {
        const char *icon;
        std::string tooltip;
        // Points into _actions, and is copied into the click handler before this call ends.
        const std::function<void(const std::string &)> *action;
    };
    std::vector<Button> buttons;
    const std::string &status = item.status;
    bool stopped = status == STATUS_PAUSED || status == STATUS_ERROR || status == STATUS_MISSING;
    if (item.waits_for_account())
        buttons.push_back({"dialog-password-symbolic",
                           _("Conectar de nuevo la cuenta del proveedor"), &_actions.connect});
    if (status == STATUS_QUEUED || status == STATUS_RUNNING)
        buttons.push_back(
            {"media-playback-pause-symbolic", _("Pausar la descarga"), &_actions.pause});
    // Paused, failed and missing items all use the resume action; only icon and tooltip tell the
    // cases apart.
    if (stopped) {
        std::string tooltip = item.imported             ? _("Volver a comprobar el archivo")
                              : status == STATUS_PAUSED ? _("Reanudar la descarga")
                                                        : _("Intentar de nuevo");
        buttons.push_back(
            {status == STATUS_PAUSED ? "media-playback-start-symbolic" : "view-refresh-symbolic",
             tooltip, &_actions.resume});
    }
    // Both variants call the same remove action with just the id; the icon and wording alone
    // differ.
    if (status == STATUS_ERROR || status == STATUS_MISSING)
        buttons.push_back({"user-trash-symbolic", _("Quitar de las descargas"), &_actions.remove});
    else if (status != STATUS_DONE)
        buttons.push_back({"window-close-symbolic", _("Cancelar la descarga"), &_actions.remove});

    // A queued item that starts keeps its buttons: the same ones are not
    // made again.
    std::string built;
    // Icons and tooltips form the signature of the set. Queued and running both yield pause plus
    // cancel, hence the same string. The id is not part of it, so update() resets _built_for when
    // the item changes.
    for (const auto &button : buttons)
        built.append(button.icon).append("\n").append(button.tooltip).append("\n");
    // An unset _built_for differs from an empty string: the first forces a rebuild, the second
    // means a row already built without buttons.
    if (_built_for && built == *_built_for)
        return;
    _built_for = std::move(built);
    while (GtkWidget *child = gtk_widget_get_first_child(_actions_box))
        gtk_box_remove(GTK_BOX(_actions_box), child);
    // The handlers keep their own copies of id and action, since item and the vector may be gone
    // by the time of a click. An action left empty is skipped, as calling an empty std::function
    // throws.
    const std::string id = item.id;
    for (const auto &button : buttons)
        gtk_box_append(GTK_BOX(_actions_box),
                       _control_button(button.icon, button.tooltip, [action = *button.action, id] {
                           if (action)
                               action(id);
                       }));
}

} // namespace orvalis
