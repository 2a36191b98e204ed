#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "catalog/catalog.h"

namespace orvalis {

class CatalogPage;
class MediaImageLoader;

// The grid of cards: a GtkGridView over the keys of the entries shown, with
// cells that build their card a moment after they appear and drop it when
// they leave.  The keys are "position:identifier", made only for the items
// the grid asks for, so a refill of 200,000 entries costs one splice.
class CatalogGrid
{
  public:
    CatalogGrid(CatalogPage &page, MediaImageLoader &loader);
    CatalogGrid(const CatalogGrid &) = delete;
    CatalogGrid &operator=(const CatalogGrid &) = delete;

    // The heading and the scrolled grid, floating until the page takes it.
    GtkWidget *widget() const { return _content; }
    GtkGridView *grid_view() const { return _grid; }
    void set_heading(const std::string &text);
    // Shows `entries` of `catalog`.  With `same_cards`, an entry staying at
    // its position keeps its card: say so only when nothing a card shows
    // (favourite, view) changed since the last call.
    void show(std::shared_ptr<const Catalog> catalog, std::vector<Catalog::Index> entries,
              bool same_cards = false);
    size_t size() const { return _entries.size(); }
    // The entry behind a cell's key, if the key still belongs to the model.
    std::optional<Catalog::Index> entry_of(const std::string &key) const;
    std::string key_at(size_t position) const;
    // Back to the first item, now and once more after the grid settled.
    void scroll_to_top();
    // Visits the cards on screen.
    void for_each_card(const std::function<void(GtkWidget *card)> &visit);
    // Visits the cards on screen a row per frame, the top row at once: a
    // change to every card then costs each frame one row's layout and
    // drawing.  A new call replaces the rows not visited yet.
    void visit_cards_by_row(std::function<void(GtkWidget *card)> visit);
    // Cards built since the grid was made (tests and traces).
    size_t cards_built() const { return _cards_built; }
    void dispose();

  private:
    static void _setup(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *self);
    static void _bind(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *self);
    static void _unbind(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *self);
    void _bind_cell(GtkListItem *item);
    // Binds again the cells of positions below `below`, except, with
    // `keep_cards`, those whose entry stays.
    void _rebind_cells(size_t below, bool keep_cards);
    void _schedule_card(GtkWidget *cell);
    void _populate(GtkWidget *cell, const std::string &key);
    void _open_focused_menu();
    void _scroll_now();
    // Visits the next row of `_row_cards`; false when none is left.
    bool _visit_next_row();

    CatalogPage &_page;
    MediaImageLoader &_loader;
    GtkWidget *_content = nullptr;
    GtkWidget *_heading = nullptr;
    GtkScrolledWindow *_scroller = nullptr;
    GtkGridView *_grid = nullptr;
    GObjectPtr<GListModel> _keys;
    std::shared_ptr<const Catalog> _catalog;
    std::vector<Catalog::Index> _entries;
    guint _scroll_source = 0;
    guint _scroll_idle = 0;
    // The cards waiting for `_row_visit`, top row first, with their rows.
    std::vector<std::pair<double, GObjectPtr<GtkWidget>>> _row_cards;
    std::function<void(GtkWidget *card)> _row_visit;
    guint _row_tick = 0;
    int64_t _row_frame = -1; // the frame that draws the row visited last
    size_t _cards_built = 0;
    bool _disposed = false;
};

} // namespace orvalis
