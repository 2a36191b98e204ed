#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/downloads/library_row.h"
#include "base/gobject_ptr.h"
#include "downloads/local_library.h"

namespace orvalis {

// A list of local-library entries in a GtkListView: rows are made only for
// what is on screen and bound to the entry at their position.  The model
// holds the entries and the positions shown, so a new filter, search or sort
// is one splice of positions and never rebuilds the rows.
class LibraryList
{
  public:
    using Entries = std::shared_ptr<const std::vector<LibraryEntry>>;

    LibraryList(LibraryRowActions actions, const std::string &accessible_label);
    LibraryList(const LibraryList &) = delete;
    LibraryList &operator=(const LibraryList &) = delete;

    // The scrolled list, floating until the page takes it.
    GtkWidget *widget() const { return _scroller; }
    GtkListView *list_view() const { return _view; }
    // Shows `positions` of `entries`, in that order, in one splice.
    void show(Entries entries, std::vector<uint32_t> positions);
    size_t size() const;
    // The entry shown at a position, or nullptr; valid until the next show.
    const LibraryEntry *entry_at(size_t position) const;
    // Empties the list and cuts the view's calls into this object, which the
    // widgets may outlive.
    void dispose();

  private:
    static void _setup(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *self);
    static void _bind(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *self);
    static void _unbind(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *self);
    // One more screen of the list; false once all of it is shown.
    bool _grow();

    LibraryRowActions _actions;
    GtkWidget *_scroller = nullptr;
    GtkListView *_view = nullptr;
    GtkListItemFactory *_factory = nullptr; // owned by the view
    GObjectPtr<GListModel> _model;
    guint _grow_tick = 0;
    int _grow_after = 0;   // frames to let by before the list grows
    size_t _rows_made = 0; // the most rows the view has been given at once
};

} // namespace orvalis
