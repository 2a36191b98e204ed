// The downloads page: where files are saved, what is still arriving, and
// the local library of what is already on the computer.
#include <algorithm>

#include "app/downloads/download_row.h"
#include "app/downloads/downloads_controller.h"
#include "app/downloads/library_row.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/window.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "downloads/download_manager.h"
#include "downloads/download_texts.h"

namespace orvalis {

namespace {

constexpr int STRIP_MAX_HEIGHT = 260;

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
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);
    return button;
}

GtkWidget *scrolled(GtkWidget *child)
{
    GtkWidget *scroll = gtk_scrolled_window_new();
    gtk_widget_add_css_class(scroll, "catalog-scroll");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), child);
    return scroll;
}

GtkWidget *list_box()
{
    GtkWidget *list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "downloads-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    return list;
}

void clear_list(GtkWidget *list)
{
    gtk_list_box_remove_all(GTK_LIST_BOX(list));
}

template <size_t N>
GtkWidget *choice_dropdown(const LocalChoice (&choices)[N])
{
    std::vector<std::string> labels;
    for (const auto &choice : choices)
        labels.push_back(term(choice.label));
    std::vector<const char *> pointers;
    for (const auto &label : labels)
        pointers.push_back(label.c_str());
    pointers.push_back(nullptr);
    return gtk_drop_down_new_from_strings(pointers.data());
}

// The selection mapped back through the table in the current language.
template <size_t N>
std::string chosen(GtkWidget *dropdown, const LocalChoice (&choices)[N], std::string_view fallback)
{
    auto *item = GTK_STRING_OBJECT(gtk_drop_down_get_selected_item(GTK_DROP_DOWN(dropdown)));
    if (!item)
        return std::string(fallback);
    std::string label = gtk_string_object_get_string(item);
    for (const auto &choice : choices)
        if (term(choice.label) == label)
            return std::string(choice.value);
    return std::string(fallback);
}

} // namespace

GtkWidget *DownloadsController::_build_page()
{
    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(14));
    gtk_widget_add_css_class(page, "downloads-page");
    gtk_box_append(GTK_BOX(page), _build_header());

    _strip = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(8));
    gtk_widget_add_css_class(_strip, "downloads-strip");
    _strip_caption = _label({}, 0, {"filter-label"});
    _strip_list = list_box();
    gtk_accessible_update_property(GTK_ACCESSIBLE(_strip_list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Descargas").c_str(), -1);
    GtkWidget *strip_scroll = scrolled(_strip_list);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(strip_scroll), true);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(strip_scroll),
                                               px(STRIP_MAX_HEIGHT));
    gtk_box_append(GTK_BOX(_strip), _strip_caption);
    gtk_box_append(GTK_BOX(_strip), strip_scroll);
    gtk_box_append(GTK_BOX(page), _strip);

    gtk_box_append(GTK_BOX(page), _build_library());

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
    gtk_actionable_set_action_name(GTK_ACTIONABLE(add), "win.video");
    adw_status_page_set_child(ADW_STATUS_PAGE(_empty_page), add);
    gtk_box_append(GTK_BOX(page), _empty_page);

    _refresh_header();
    // The page outlives a rebuild of its rows; it is kept until dispose.
    g_object_ref_sink(page);
    _rebuild_download_rows();
    return page;
}

GtkWidget *DownloadsController::_build_header()
{
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_add_css_class(header, "downloads-header");
    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    gtk_box_append(GTK_BOX(texts), _label(_("SE GUARDAN EN"), 0, {"filter-label"}));
    _folder_label = _label({}, 0, {"downloads-folder"});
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

GtkWidget *DownloadsController::_build_library()
{
    GtkWidget *zone = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(14));
    gtk_widget_set_vexpand(zone, true);
    _library_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_add_css_class(_library_bar, "local-bar");
    _count_label = _label({}, 0, {"filter-label"});
    gtk_widget_set_hexpand(_count_label, true);
    _filter_dropdown = choice_dropdown(LOCAL_FILTERS);
    gtk_widget_set_tooltip_text(_filter_dropdown, _("Filtrar por tipo").c_str());
    _sort_dropdown = choice_dropdown(LOCAL_SORTS);
    gtk_widget_set_tooltip_text(_sort_dropdown, _("Ordenar").c_str());
    for (GtkWidget *dropdown : {_filter_dropdown, _sort_dropdown}) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(dropdown), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       gtk_widget_get_tooltip_text(dropdown), -1);
        g_signal_connect(dropdown, "notify::selected",
                         G_CALLBACK(+[](GtkDropDown *, GParamSpec *, DownloadsController *self) {
                             guarded(G_LOG_DOMAIN, "library choice",
                                     [self] { self->_rebuild_download_rows(); });
                         }),
                         this);
    }
    _search_entry = gtk_search_entry_new();
    gtk_search_entry_set_placeholder_text(GTK_SEARCH_ENTRY(_search_entry),
                                          _("Buscar en tu biblioteca").c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(_search_entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Buscar en tu biblioteca").c_str(), -1);
    g_signal_connect(_search_entry, "search-changed",
                     G_CALLBACK(+[](GtkSearchEntry *entry, DownloadsController *self) {
                         guarded(G_LOG_DOMAIN, "library search", [&] {
                             std::string text = gtk_editable_get_text(GTK_EDITABLE(entry));
                             size_t first = text.find_first_not_of(" \t\n");
                             size_t last = text.find_last_not_of(" \t\n");
                             self->_local_query = first == std::string::npos
                                                      ? std::string()
                                                      : text.substr(first, last - first + 1);
                             if (self->_local_query.empty())
                                 gtk_widget_remove_css_class(GTK_WIDGET(entry), "filter-active");
                             else
                                 gtk_widget_add_css_class(GTK_WIDGET(entry), "filter-active");
                             self->_rebuild_download_rows();
                         });
                     }),
                     this);
    for (GtkWidget *child : {_count_label, _filter_dropdown, _sort_dropdown, _search_entry}) {
        gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(_library_bar), child);
    }
    gtk_box_append(GTK_BOX(zone), _library_bar);

    _library_stack = gtk_stack_new();
    gtk_widget_set_vexpand(_library_stack, true);
    _main_list = list_box();
    GtkWidget *main_scroll = scrolled(_main_list);
    gtk_widget_set_vexpand(main_scroll, true);
    gtk_stack_add_named(GTK_STACK(_library_stack), main_scroll, "grid");

    GtkWidget *series = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(12));
    GtkWidget *series_header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    GtkWidget *back = _control_button("go-previous-symbolic", _("Volver a la biblioteca"),
                                      [this] { _close_local_series(); });
    _series_title = _label({}, 0, {"section-title"});
    gtk_widget_set_hexpand(_series_title, true);
    gtk_box_append(GTK_BOX(series_header), back);
    gtk_box_append(GTK_BOX(series_header), _series_title);
    _series_list = list_box();
    GtkWidget *series_scroll = scrolled(_series_list);
    gtk_widget_set_vexpand(series_scroll, true);
    gtk_box_append(GTK_BOX(series), series_header);
    gtk_box_append(GTK_BOX(series), series_scroll);
    gtk_stack_add_named(GTK_STACK(_library_stack), series, "series");

    for (GtkWidget *list : {_main_list, _series_list})
        g_signal_connect(
            list, "row-activated",
            G_CALLBACK(+[](GtkListBox *, GtkListBoxRow *row, DownloadsController *self) {
                const LibraryEntry *entry = library_row_entry(row);
                if (!entry)
                    return;
                LibraryEntry copy = *entry;
                guarded(G_LOG_DOMAIN, "library row", [&] { self->_open_local(copy); });
            }),
            this);
    gtk_box_append(GTK_BOX(zone), _library_stack);
    return zone;
}

void DownloadsController::_refresh_header()
{
    if (!_folder_label)
        return;
    auto root = _download_root();
    gtk_label_set_text(GTK_LABEL(_folder_label), display_path(root).c_str());
    gtk_widget_set_tooltip_text(_folder_label, root.c_str());
}

std::string DownloadsController::_local_filter() const
{
    return chosen(_filter_dropdown, LOCAL_FILTERS, "all");
}

std::string DownloadsController::_local_sort() const
{
    return chosen(_sort_dropdown, LOCAL_SORTS, "recent");
}

void DownloadsController::_rebuild_download_rows()
{
    if (!_strip_list || _disposed)
        return;
    auto items = _manager->items();
    std::vector<DownloadItem> pending, ready;
    for (const auto &item : items)
        (item.status == STATUS_DONE ? ready : pending).push_back(item);
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto &a, const auto &b) { return a.added_at > b.added_at; });

    _rows.clear();
    clear_list(_strip_list);
    bool suspended = _manager->suspended();
    DownloadRowActions actions{
        [this](const std::string &id) { _manager->pause(id); },
        [this](const std::string &id) { _manager->resume(id); },
        [this](const std::string &id) { remove_download(id); },
    };
    for (const auto &item : pending) {
        auto row = std::make_unique<DownloadRow>(item, actions);
        row->update(item, suspended);
        gtk_list_box_append(GTK_LIST_BOX(_strip_list), row->widget());
        _rows[item.id] = std::move(row);
    }
    gtk_widget_set_visible(_strip, !pending.empty());
    _refresh_strip_summary(items);

    _fill_local_library(ready);
    gtk_widget_set_visible(_empty_page, items.empty());
    gtk_widget_set_visible(_library_bar, !ready.empty() && _open_series.empty());
    gtk_widget_set_visible(_library_stack, !ready.empty());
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
        moving = moving || item.is_active() || item.status == STATUS_PAUSED;
    }
    std::string caption;
    if (pending > 0)
        caption = orvalis::format(moving ? _("EN CURSO · {count}") : _("PENDIENTES · {count}"),
                                  "count", std::to_string(pending));
    gtk_label_set_text(GTK_LABEL(_strip_caption), caption.c_str());
    bool clearable = std::any_of(items.begin(), items.end(), [](const DownloadItem &item) {
        return !item.imported && item.is_finished();
    });
    gtk_widget_set_visible(_clear_button, clearable);
}

void DownloadsController::_fill_local_library(const std::vector<DownloadItem> &ready)
{
    Library &library = _window.library();
    WatchedFraction watched = [&library](const std::string &id) {
        return library.playback_fraction(id);
    };
    auto entries = build_library_entries(ready, watched);
    const LibraryEntry *series = nullptr;
    if (!_open_series.empty()) {
        for (const auto &entry : entries)
            if (entry.key == _open_series)
                series = &entry;
        if (!series)
            _open_series.clear();
    }
    LibraryRowActions actions{
        [this](const LibraryEntry &entry) { _open_local(entry); },
        [this](const std::string &id) { open_download_folder(id); },
        [this](const std::string &id) { remove_download(id); },
    };
    auto shown = visible_entries(entries, _local_filter(), _local_query, _local_sort());
    clear_list(_main_list);
    for (const auto &entry : shown)
        gtk_list_box_append(GTK_LIST_BOX(_main_list), library_row_new(entry, actions));
    gtk_label_set_text(GTK_LABEL(_count_label),
                       library_count_text(shown.size(), entries.size()).c_str());
    clear_list(_series_list);
    if (series) {
        gtk_label_set_text(GTK_LABEL(_series_title), series->title.c_str());
        for (const auto &item : series->items)
            gtk_list_box_append(GTK_LIST_BOX(_series_list),
                                library_row_new(file_entry(item, watched), actions));
        gtk_stack_set_visible_child_name(GTK_STACK(_library_stack), "series");
    } else {
        gtk_stack_set_visible_child_name(GTK_STACK(_library_stack), "grid");
    }
}

void DownloadsController::_open_local(const LibraryEntry &entry)
{
    if (entry.is_series()) {
        _open_series = entry.key;
        _rebuild_download_rows();
        return;
    }
    std::string id = entry.item_id();
    if (!id.empty())
        play_download(id);
}

void DownloadsController::_close_local_series()
{
    _open_series.clear();
    _rebuild_download_rows();
}

} // namespace orvalis
