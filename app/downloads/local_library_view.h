#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/downloads/library_list.h"
#include "downloads/local_library.h"

namespace orvalis {

// The lower zone of the downloads page: the library bar (count, filter,
// sort, search) and the stack of the main list and the page of one series.
// A change of the download list rebuilds the entries; a filter, search or
// sort change only reorders positions over them.
class LocalLibraryView
{
  public:
    explicit LocalLibraryView(LibraryRowActions actions);
    LocalLibraryView(const LocalLibraryView &) = delete;
    LocalLibraryView &operator=(const LocalLibraryView &) = delete;

    // Floating until the page takes them.
    GtkWidget *bar() const { return _bar; }
    GtkWidget *stack() const { return _stack; }

    // The done items in list order.  The open series stays open while it
    // still gathers two episodes.
    void fill(const std::vector<DownloadItem> &ready, const WatchedFraction &watched);
    // A series entry opens its page; false for any other entry.
    bool open_series(const LibraryEntry &entry);
    void close_series();
    // Entries shown in the main list (tests and traces).
    size_t shown() const { return _main.size(); }
    void dispose();

  private:
    GtkWidget *_build_bar();
    GtkWidget *_build_series_page();
    void _show_entries();
    void _show_series();
    void _update_visibility();
    std::string _filter() const;
    std::string _sort() const;

    LibraryList _main;
    LibraryList _episodes;
    LibraryList::Entries _entries = std::make_shared<const std::vector<LibraryEntry>>();
    WatchedFraction _watched;
    std::string _query;
    std::string _open_series;
    bool _disposed = false;

    // Widgets, owned by the page.
    GtkWidget *_bar = nullptr;
    GtkWidget *_count_label = nullptr;
    GtkWidget *_filter_dropdown = nullptr;
    GtkWidget *_sort_dropdown = nullptr;
    GtkWidget *_search_entry = nullptr;
    GtkWidget *_stack = nullptr;
    GtkWidget *_series_title = nullptr;
};

} // namespace orvalis
