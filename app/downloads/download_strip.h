#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/downloads/download_row.h"
#include "base/gobject_ptr.h"
#include "downloads/download_item.h"

namespace orvalis {

// The strip of downloads still arriving or stopped: a caption over a
// GtkListView of item ids.  Rows are made only for the items on screen; the
// strip keeps the newest copy of every item it lists, so a progress report
// changes the labels of its row when that row is shown and nothing else.
class DownloadStrip
{
  public:
    explicit DownloadStrip(DownloadRowActions actions);
    ~DownloadStrip();
    DownloadStrip(const DownloadStrip &) = delete;
    DownloadStrip &operator=(const DownloadStrip &) = delete;

    // Floating until the page takes it.
    GtkWidget *widget() const { return _box; }
    // The pending items in the order shown.  Rows for new items arrive one
    // per main-loop turn; the items themselves are listed at once.
    void show(std::vector<DownloadItem> pending, bool suspended);
    bool contains(const std::string &id) const { return _items.count(id) > 0; }
    // The status the strip last showed for the item, empty when not listed.
    std::string status_of(const std::string &id) const;
    // A newer copy of a listed item: its row changes in place if shown.
    void update(const DownloadItem &item, bool suspended);
    // Caption from every item of the list ("EN CURSO · 2").
    void set_caption(const std::string &caption);
    size_t size() const { return _items.size(); }
    void dispose();

  private:
    static void _setup(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self);
    static void _bind(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self);
    static void _unbind(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self);
    // Brings the list view one row closer to `_order`.
    void _splice_step();

    DownloadRowActions _actions;
    std::map<std::string, DownloadItem> _items;
    std::vector<std::string> _order; // ids of `_items` in the order shown
    guint _next_splice = 0;
    std::map<std::string, DownloadRow *> _bound; // rows on screen, by item id
    bool _suspended = false;
    GObjectPtr<GtkStringList> _ids;
    GtkListItemFactory *_factory = nullptr; // owned by the view
    GtkWidget *_box = nullptr;
    GtkWidget *_caption = nullptr;
    GtkWidget *_view = nullptr;
};

} // namespace orvalis
