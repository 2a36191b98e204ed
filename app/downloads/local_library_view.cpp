/*
 * Builds the widgets of the local library and turns a list of done downloads into what its two
 * lists show. fill() replaces the shared entries, then shows them in the main list and refreshes
 * the page of the open series. The dropdowns and the search entry run only _show_entries(), which
 * reads the choices back from the widgets and computes new positions over the same entries. The
 * key of the open series, empty when there is none, decides the stack's page and whether the bar
 * is visible. dispose() disconnects the handlers that carry a raw this.
 */
#include "app/downloads/local_library_view.h"

#include "app/downloads/download_row.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"
#include "base/timing.h"

namespace orvalis {

namespace {

template <size_t N>
GtkWidget *choice_dropdown(const LocalChoice (&choices)[N])
{
    // The labels are all in place before a pointer to one is taken: a push_back that moved the
    // strings would leave earlier c_str() pointers dangling.
    std::vector<std::string> labels;
    for (const auto &choice : choices)
        labels.push_back(term(choice.label));
    std::vector<const char *> pointers;
    for (const auto &label : labels)
        pointers.push_back(label.c_str());
    // GTK reads the array up to a null pointer. It copies the strings into its own list, so both
    // vectors may go when this returns.
    pointers.push_back(nullptr);
    return gtk_drop_down_new_from_strings(pointers.data());
}

// The selection mapped back through the table in the current language.
template <size_t N>
std::string chosen(GtkWidget *dropdown, const LocalChoice (&choices)[N], std::string_view fallback)
{
    // The item still belongs to the dropdown, so it is not released here. It is null when nothing
    // is selected.
    auto *item = GTK_STRING_OBJECT(gtk_drop_down_get_selected_item(GTK_DROP_DOWN(dropdown)));
    if (!item)
        return std::string(fallback);
    // The match is on the translated text, so two choices of one table need different
    // translations: with equal ones the first would win. A label made in another language matches
    // nothing and gives the fallback.
    std::string label = gtk_string_object_get_string(item);
    for (const auto &choice : choices)
        if (term(choice.label) == label)
            return std::string(choice.value);
    return std::string(fallback);
}

std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\n");
    size_t last = text.find_last_not_of(" \t\n");
    // "  abc " has first 2 and last 4, so three characters from 2 are kept. Blank text has no
    // first character to keep and gives an empty string.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

// The members are initialised in the order the class declares them, _main before _episodes, so the
// actions are copied for the main list before they are moved into the other. Both the bar and the
// stack must exist before _update_visibility(), which hides them here because the entries start
// empty.
LocalLibraryView::LocalLibraryView(LibraryRowActions actions)
    : _main(actions, _("Biblioteca local")), _episodes(std::move(actions), _("Episodios"))
{
    _bar = _build_bar();
    _stack = gtk_stack_new();
    gtk_widget_set_vexpand(_stack, true);
    gtk_stack_add_named(GTK_STACK(_stack), _main.widget(), "grid");
    gtk_stack_add_named(GTK_STACK(_stack), _build_series_page(), "series");
    _update_visibility();
}

GtkWidget *LocalLibraryView::_build_bar()
{
    GtkWidget *bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    gtk_widget_add_css_class(bar, "local-bar");
    _count_label = _label({}, 0, {"filter-label"});
    // The label takes the spare width, which pushes the controls to the far end of the bar.
    gtk_widget_set_hexpand(_count_label, true);
    _filter_dropdown = choice_dropdown(LOCAL_FILTERS);
    gtk_widget_set_tooltip_text(_filter_dropdown, _("Filtrar por tipo").c_str());
    _sort_dropdown = choice_dropdown(LOCAL_SORTS);
    gtk_widget_set_tooltip_text(_sort_dropdown, _("Ordenar").c_str());
    for (GtkWidget *dropdown : {_filter_dropdown, _sort_dropdown}) {
        // The accessible name is read back from the tooltip, so the tooltip has to be set before
        // this loop.
        gtk_accessible_update_property(GTK_ACCESSIBLE(dropdown), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       gtk_widget_get_tooltip_text(dropdown), -1);
        // Connected once the dropdown has its items, so that its first selection does not call
        // into a view still being built.
        g_signal_connect(dropdown, "notify::selected",
                         G_CALLBACK(+[](GtkDropDown *, GParamSpec *, LocalLibraryView *self) {
                             guarded(G_LOG_DOMAIN, "library choice",
                                     [self] { self->_show_entries(); });
                         }),
                         this);
    }
    _search_entry = gtk_search_entry_new();
    gtk_search_entry_set_placeholder_text(GTK_SEARCH_ENTRY(_search_entry),
                                          _("Buscar en tu biblioteca").c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(_search_entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Buscar en tu biblioteca").c_str(), -1);
    // GTK emits this signal after a short pause in typing, so the list is not filtered again at
    // each key.
    g_signal_connect(_search_entry, "search-changed",
                     G_CALLBACK(+[](GtkSearchEntry *entry, LocalLibraryView *self) {
                         guarded(G_LOG_DOMAIN, "library search", [&] {
                             // A query of blanks alone counts as no search and does not mark the
                             // entry as active.
                             self->_query = trimmed(gtk_editable_get_text(GTK_EDITABLE(entry)));
                             if (self->_query.empty())
                                 gtk_widget_remove_css_class(GTK_WIDGET(entry), "filter-active");
                             else
                                 gtk_widget_add_css_class(GTK_WIDGET(entry), "filter-active");
                             self->_show_entries();
                         });
                     }),
                     this);
    for (GtkWidget *child : {_count_label, _filter_dropdown, _sort_dropdown, _search_entry}) {
        gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(bar), child);
    }
    return bar;
}

GtkWidget *LocalLibraryView::_build_series_page()
{
    GtkWidget *series = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(12));
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(10));
    // close_series() checks _disposed itself, so a click after dispose() changes nothing.
    GtkWidget *back = _control_button("go-previous-symbolic", _("Volver a la biblioteca"),
                                      [this] { close_series(); });
    _series_title = _label({}, 0, {"section-title"});
    gtk_widget_set_hexpand(_series_title, true);
    gtk_box_append(GTK_BOX(header), back);
    gtk_box_append(GTK_BOX(header), _series_title);
    gtk_box_append(GTK_BOX(series), header);
    gtk_box_append(GTK_BOX(series), _episodes.widget());
    return series;
}

std::string LocalLibraryView::_filter() const
{
    return chosen(_filter_dropdown, LOCAL_FILTERS, "all");
}

std::string LocalLibraryView::_sort() const
{
    return chosen(_sort_dropdown, LOCAL_SORTS, "recent");
}

void LocalLibraryView::fill(const std::vector<DownloadItem> &ready, const WatchedFraction &watched)
{
    if (_disposed)
        return;
    int64_t start = timing_enabled() ? timing_now_ns() : 0;
    {
        TimingScope timing("local library fill");
        // Kept because a series can be opened later, between two fills, and its episode entries
        // are built only then.
        _watched = watched;
        // A new vector takes the place of the old one, which is never changed, so whoever still
        // holds the old one can go on reading it.
        _entries = std::make_shared<const std::vector<LibraryEntry>>(
            build_library_entries(ready, watched));
        _show_entries();
        _show_series();
    }
    if (timing_enabled())
        _trace_after_paint(_stack, "local library shown", start);
}

void LocalLibraryView::_show_entries()
{
    if (_disposed)
        return;
    // The positions index into *_entries, so both go to the list together. Their count is read for
    // the label before they are moved: 3 positions over 12 entries pass 3 and 12.
    auto positions = visible_positions(*_entries, _filter(), _query, _sort());
    gtk_label_set_text(GTK_LABEL(_count_label),
                       library_count_text(positions.size(), _entries->size()).c_str());
    _main.show(_entries, std::move(positions));
}

void LocalLibraryView::_show_series()
{
    // The open series is remembered by key and looked up again each time, since a fill replaces
    // the entries and would leave a stored pointer dangling.
    const LibraryEntry *series = nullptr;
    for (const auto &entry : *_entries)
        if (!_open_series.empty() && entry.key == _open_series)
            series = &entry;
    // Reached when no series is open and when the open one is gone from the entries; clearing the
    // key keeps it from opening again by itself at a later fill.
    if (!series) {
        _open_series.clear();
        _episodes.show(nullptr, {});
        gtk_stack_set_visible_child_name(GTK_STACK(_stack), "grid");
    } else {
        gtk_label_set_text(GTK_LABEL(_series_title), series->title.c_str());
        std::vector<LibraryEntry> episodes;
        for (const auto &item : series->items)
            episodes.push_back(file_entry(item, _watched));
        // Episodes are neither filtered nor sorted here, so each position is its own index: three
        // episodes give 0, 1, 2. The size is taken before the episodes are moved away below.
        std::vector<uint32_t> positions(episodes.size());
        for (size_t i = 0; i < positions.size(); ++i)
            positions[i] = uint32_t(i);
        _episodes.show(std::make_shared<const std::vector<LibraryEntry>>(std::move(episodes)),
                       std::move(positions));
        gtk_stack_set_visible_child_name(GTK_STACK(_stack), "series");
    }
    _update_visibility();
}

bool LocalLibraryView::open_series(const LibraryEntry &entry)
{
    if (!entry.is_series() || _disposed)
        return false;
    // Only the key is copied; _show_series() finds the entry again in _entries.
    _open_series = entry.key;
    _show_series();
    return true;
}

void LocalLibraryView::close_series()
{
    if (_disposed)
        return;
    _open_series.clear();
    _show_series();
}

void LocalLibraryView::_update_visibility()
{
    bool any = !_entries->empty();
    // The filter, sort and search act on the main list alone, so the bar is hidden while a series
    // is open.
    gtk_widget_set_visible(_bar, any && _open_series.empty());
    gtk_widget_set_visible(_stack, any);
}

void LocalLibraryView::dispose()
{
    if (_disposed)
        return;
    // Set before the teardown, so that a call arriving during it returns early.
    _disposed = true;
    // The handlers hold this as their data, and the widgets, owned by the page, may outlive the
    // view.
    g_signal_handlers_disconnect_by_data(_filter_dropdown, this);
    g_signal_handlers_disconnect_by_data(_sort_dropdown, this);
    g_signal_handlers_disconnect_by_data(_search_entry, this);
    _main.dispose();
    _episodes.dispose();
}

} // namespace orvalis
