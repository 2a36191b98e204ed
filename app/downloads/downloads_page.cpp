// The downloads page: where files are saved, what is still arriving, and
// the local library of what is already on the computer.
#include <algorithm>

#include "app/downloads/download_row.h"
#include "app/downloads/download_strip.h"
#include "app/downloads/downloads_controller.h"
#include "app/downloads/local_library_view.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "downloads/download_manager.h"
#include "downloads/download_texts.h"

namespace orvalis {

namespace {

// Hands the click a heap copy of `action` that the signal connection owns: the destroy notify
// deletes it when the button goes or the handler is disconnected. A lambda that captures `this`
// does not keep the controller alive. The call goes through guarded(), as C signal code runs it.
template <typename F>
void on_clicked(GtkWidget *button, F action)
{
    auto *callback = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton *, std::function<void()> *callback) {
            guarded(G_LOG_DOMAIN, "downloads page", *callback);
        }),
        callback,
        [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
        GConnectFlags(0));
}

GtkWidget *labelled_button(const char *icon, const std::string &label)
{
    GtkWidget *content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(6));
    gtk_box_append(GTK_BOX(content), gtk_image_new_from_icon_name(icon));
    gtk_box_append(GTK_BOX(content), gtk_label_new(label.c_str()));
    GtkWidget *button = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(button), content);
    // The text sits in a label inside a custom child, so the button's accessible name is set from
    // the same string. The -1 ends the argument list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);
    return button;
}

} // namespace

// Builds the page from top to bottom and returns it with a reference that the caller has to drop.
// The order matters: the header makes the label and button that the refreshes write to, and the
// strip, the library and the empty page must exist before the first _rebuild_download_rows.
GtkWidget *DownloadsController::_build_page()
{
    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(14));
    gtk_widget_add_css_class(page, "downloads-page");
    gtk_box_append(GTK_BOX(page), _build_header());

    // Pause and resume go straight to the manager, while removal goes through the controller's own
    // remove_download. The last action ignores the id, because the provider dialog is about the
    // account and not one download.
    _strip = std::make_unique<DownloadStrip>(DownloadRowActions{
        [this](const std::string &id) { _manager->pause(id); },
        [this](const std::string &id) { _manager->resume(id); },
        [this](const std::string &id) { remove_download(id); },
        [this](const std::string &) { _window.show_provider_dialog(); },
    });
    gtk_box_append(GTK_BOX(page), _strip->widget());

    _library = std::make_unique<LocalLibraryView>(LibraryRowActions{
        [this](const LibraryEntry &entry) { _open_local(entry); },
        [this](const std::string &id) { open_download_folder(id); },
        [this](const std::string &id) { remove_download(id); },
    });
    // The library hands over its bar and its stack as separate widgets; this box keeps them
    // together and takes the height left under the strip.
    GtkWidget *zone = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(14));
    gtk_widget_set_vexpand(zone, true);
    gtk_box_append(GTK_BOX(zone), _library->bar());
    gtk_box_append(GTK_BOX(zone), _library->stack());
    gtk_box_append(GTK_BOX(page), zone);

    _empty_page = adw_status_page_new();
    gtk_widget_add_css_class(_empty_page, "empty-page");
    gtk_widget_set_vexpand(_empty_page, true);
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(_empty_page), "folder-videos-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(_empty_page),
                              _("Tu biblioteca local está vacía").c_str());
    adw_status_page_set_description(
        ADW_STATUS_PAGE(_empty_page),
        _("Usa el botón de descarga en una película o en un episodio para guardarlo y verlo sin "
          "conexión. También puedes añadir un vídeo que ya tengas en tu equipo.")
            .c_str());
    GtkWidget *add = labelled_button("video-x-generic-symbolic", _("Añadir un vídeo…"));
    gtk_widget_add_css_class(add, "suggested-action");
    gtk_widget_add_css_class(add, "pill");
    gtk_widget_set_halign(add, GTK_ALIGN_CENTER);
    // The button has no click handler: GTK looks up "win.video" through the window that holds the
    // page, and the button's sensitivity follows that action.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(add), "win.video");
    adw_status_page_set_child(ADW_STATUS_PAGE(_empty_page), add);
    gtk_box_append(GTK_BOX(page), _empty_page);

    _refresh_header();
    // The page outlives a rebuild of its rows; it is kept until dispose.
    g_object_ref_sink(page);
    // The full rebuild is needed here. With no finished items the signature is empty, just like
    // the initial `_library_filled_with`, so a rebuild "if changed" would skip the first fill.
    _rebuild_download_rows();
    return page;
}

// Stores `_folder_label` and `_clear_button` for later updates. The label stays blank until
// _refresh_header runs.
GtkWidget *DownloadsController::_build_header()
{
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_add_css_class(header, "downloads-header");
    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    gtk_box_append(GTK_BOX(texts), _label(_("SE GUARDAN EN"), 0, {"filter-label"}));
    _folder_label = _label({}, 0, {"downloads-folder"});
    // Cutting the middle keeps both the start of the path and the last folder readable; the
    // tooltip carries the whole path.
    gtk_label_set_ellipsize(GTK_LABEL(_folder_label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_append(GTK_BOX(texts), _folder_label);
    gtk_box_append(GTK_BOX(header), texts);

    GtkWidget *add = labelled_button("video-x-generic-symbolic", _("Añadir un vídeo…"));
    gtk_widget_set_tooltip_text(add, orvalis::format(_("Abrir un vídeo de tu equipo ({shortcut})"),
                                                     "shortcut", _shortcut("O", true))
                                         .c_str());
    gtk_actionable_set_action_name(GTK_ACTIONABLE(add), "win.video");
    GtkWidget *change = gtk_button_new_with_label(_("Cambiar carpeta…").c_str());
    on_clicked(change, [this] { choose_download_folder(); });
    GtkWidget *open = _control_button("folder-open-symbolic", _("Abrir la carpeta"),
                                      [this] { open_download_folder(); });
    _clear_button =
        _control_button("edit-clear-all-symbolic", _("Quitar de la lista las descargas terminadas"),
                        [this] { _manager->clear_finished(); });
    for (GtkWidget *child : {add, change, open, _clear_button}) {
        gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(header), child);
    }
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    return header;
}

void DownloadsController::_refresh_header()
{
    // Without a header there is nothing to update, so a call before the page is built does
    // nothing.
    if (!_folder_label)
        return;
    auto root = _download_root();
    gtk_label_set_text(GTK_LABEL(_folder_label), display_path(root).c_str());
    _set_tooltip_text(_folder_label, root.string());
}

namespace {

// What a library fill reads of the done items.
std::string library_signature(const std::vector<DownloadItem> &ready)
{
    std::string signature;
    // The closing NUL keeps neighbouring texts apart: "ab" then "c" differs from "a" then "bc".
    // Item order counts too, so the same items in another order give another signature.
    for (const auto &item : ready)
        for (const std::string *text :
             {&item.id, &item.title, &item.kind, &item.series, &item.season, &item.path})
            signature.append(*text).push_back('\0');
    // Size and time go in as "1500:42;" for 1500 bytes added at 42.
    for (const auto &item : ready)
        signature.append(std::to_string(item.total_bytes) + ":" + std::to_string(item.added_at) +
                         ";");
    return signature;
}

} // namespace

// Splits a copy of the manager's list into what the strip shows and what the library shows, then
// brings the summary, the empty page and the indicator into line with the same copy.
void DownloadsController::_rebuild_download_rows(bool library_if_changed)
{
    if (!_strip || _disposed)
        return;
    auto items = _manager->items();
    std::vector<DownloadItem> pending, ready;
    for (const auto &item : items)
        (item.status == STATUS_DONE ? ready : pending).push_back(item);
    // Newest first: times 100, 300, 200 become 300, 200, 100. Items with equal times keep the
    // manager's order.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto &a, const auto &b) { return a.added_at > b.added_at; });

    // `pending` is moved away here, so the summary below counts from `items`.
    _strip->show(std::move(pending), _manager->suspended());
    _refresh_strip_summary(items);

    std::string signature = library_signature(ready);
    if (!library_if_changed || signature != _library_filled_with) {
        Library &library = _window.library();
        _library->fill(ready,
                       [&library](const std::string &id) { return library.playback_fraction(id); });
        // Recorded after the fill, so a fill that throws leaves the old signature and the next
        // rebuild tries again.
        _library_filled_with = std::move(signature);
    }
    // Shown when there is neither a pending nor a finished item; one queued download is enough to
    // hide it.
    gtk_widget_set_visible(_empty_page, items.empty());
    _update_indicator();
}

void DownloadsController::_refresh_strip_summary(const std::vector<DownloadItem> &items)
{
    size_t pending = 0;
    bool moving = false;
    for (const auto &item : items) {
        if (item.status == STATUS_DONE)
            continue;
        ++pending;
        // One active or paused item makes the whole caption "EN CURSO". With one item done, one
        // paused and one neither active nor paused, it reads "EN CURSO · 2".
        moving = moving || item.is_active() || item.status == STATUS_PAUSED;
    }
    std::string caption;
    if (pending > 0)
        caption = orvalis::format(moving ? _("EN CURSO · {count}") : _("PENDIENTES · {count}"),
                                  "count", std::to_string(pending));
    _strip->set_caption(caption);
    // One finished item that was not imported is enough to offer the button; a list of imported
    // videos alone hides it.
    bool clearable = std::any_of(items.begin(), items.end(), [](const DownloadItem &item) {
        return !item.imported && item.is_finished();
    });
    gtk_widget_set_visible(_clear_button, clearable);
}

void DownloadsController::_open_local(const LibraryEntry &entry)
{
    // The library view gets the first say: true means it opened the entry as a series. Otherwise
    // the entry's item is played, and an entry without an id does nothing.
    if (_library->open_series(entry))
        return;
    std::string id = entry.item_id();
    if (!id.empty())
        play_download(id);
}

} // namespace orvalis
