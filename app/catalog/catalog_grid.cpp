/*
 * Backs a GtkGridView with a small GListModel and fills the view's recycled cells with channel
 * cards. `show` hands the model its catalogue and entry indices, rebinds the cells both lists
 * share, and reports to GTK just the positions that were cut or added. Binding gives a cell its
 * key, and a short timer later turns that key back into an entry and builds the card, provided the
 * cell is still mapped and still has the same key. The model's list and `_entries` must describe
 * the same positions whenever GTK is told of a change, so the order of steps in `show` matters.
 * Sources run with a raw `this`, so `dispose` removes the scroll and row sources and the methods
 * that would start new ones return early afterwards.
 */
#include "app/catalog/catalog_grid.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/catalog/catalog_page.h"
#include "app/catalog/channel_card.h"
#include "app/catalog/channel_cell.h"
#include "base/boundary.h"
#include "base/language.h"
#include "state/card_texts.h"

// The list of keys behind the grid: items are made when the grid asks for
// them, never all at once.
struct EntryKeysImpl {
    // Shared with the grid's `_catalog`, so the catalogue that `entries` points into stays alive
    // as long as the model can be asked for a key.
    std::shared_ptr<const orvalis::Catalog> catalog;
    std::vector<orvalis::Catalog::Index> entries;
};

struct _OrvalisEntryKeys {
    GObject parent_instance;
    // GObject allocates this struct as plain memory and runs no C++ constructors, so the C++
    // members live behind a pointer made in init and deleted in finalize.
    EntryKeysImpl *impl;
};

G_DECLARE_FINAL_TYPE(OrvalisEntryKeys, orvalis_entry_keys, ORVALIS, ENTRY_KEYS, GObject)

static GType entry_keys_item_type(GListModel *)
{
    return GTK_TYPE_STRING_OBJECT;
}

static guint entry_keys_n_items(GListModel *model)
{
    return guint(ORVALIS_ENTRY_KEYS(model)->impl->entries.size());
}

static std::string entry_key(const EntryKeysImpl &impl, size_t position)
{
    // Checked against the model's own list, which during `show` can be shorter than `_entries`. A
    // position beyond it gives the empty key, which callers read as "no entry here".
    if (position >= impl.entries.size())
        return {};
    // Position 12 holding an entry with id text "abc" gives "12:abc". The position makes the key
    // unique even when the same id appears twice in the list.
    return std::to_string(position) + ":" + (*impl.catalog)[impl.entries[position]].id_text();
}

// An item stands for its position only: what a position shows is read when
// its cell is bound, so a new list can reuse the cells the grid holds.
static gpointer entry_keys_item(GListModel *model, guint position)
{
    const EntryKeysImpl &impl = *ORVALIS_ENTRY_KEYS(model)->impl;
    // GListModel asks for null past the end; callers use it to find where a list stops.
    if (position >= impl.entries.size())
        return nullptr;
    return gtk_string_object_new(std::to_string(position).c_str());
}

static void entry_keys_list_init(GListModelInterface *iface)
{
    iface->get_item_type = entry_keys_item_type;
    iface->get_n_items = entry_keys_n_items;
    iface->get_item = entry_keys_item;
}

G_DEFINE_FINAL_TYPE_WITH_CODE(OrvalisEntryKeys, orvalis_entry_keys, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, entry_keys_list_init))

static void orvalis_entry_keys_init(OrvalisEntryKeys *self)
{
    self->impl = new EntryKeysImpl();
}

static void orvalis_entry_keys_finalize(GObject *object)
{
    // Runs once, before the parent's finalize frees the memory that holds the pointer.
    delete ORVALIS_ENTRY_KEYS(object)->impl;
    G_OBJECT_CLASS(orvalis_entry_keys_parent_class)->finalize(object);
}

static void orvalis_entry_keys_class_init(OrvalisEntryKeysClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = orvalis_entry_keys_finalize;
}

namespace orvalis {

namespace {

// A cell has to stay mapped, with the same key, for this long before its card is built.
constexpr guint POPULATE_DELAY_MS = 35;
constexpr guint SCROLL_SETTLE_MS = 90;

// What a waiting card needs to know: the cell to fill and the key it had when the timer started.
// The key is a copy, so a cell bound to something else meanwhile can be told apart.
struct PopulateTimer {
    CatalogGrid *grid;
    GtkWidget *cell;
    std::string key;
};

} // namespace

CatalogGrid::CatalogGrid(CatalogPage &page, MediaImageLoader &loader) : _page(page), _loader(loader)
{
    _content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(_content, "catalog-content");
    _heading = gtk_label_new(_("Todos los canales").c_str());
    gtk_label_set_xalign(GTK_LABEL(_heading), 0);
    gtk_widget_add_css_class(_heading, "grid-heading");
    gtk_box_append(GTK_BOX(_content), _heading);

    _keys = adopt(G_LIST_MODEL(g_object_new(orvalis_entry_keys_get_type(), nullptr)));
    GtkListItemFactory *factory = gtk_signal_list_item_factory_new();
    g_signal_connect(factory, "setup", G_CALLBACK(_setup), this);
    g_signal_connect(factory, "bind", G_CALLBACK(_bind), this);
    g_signal_connect(factory, "unbind", G_CALLBACK(_unbind), this);
    // The selection model takes over the reference it is given, so one is added here and `_keys`
    // keeps its own. The grid view takes over `selection` and `factory` in the same way.
    GtkNoSelection *selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(_keys.get())));
    _grid = GTK_GRID_VIEW(gtk_grid_view_new(GTK_SELECTION_MODEL(selection), factory));
    gtk_widget_add_css_class(GTK_WIDGET(_grid), "channel-grid");
    gtk_grid_view_set_min_columns(_grid, 1);
    gtk_grid_view_set_max_columns(_grid, 4);
    // A pointer click is answered by the card's own "clicked" handler, connected in `_populate`,
    // so the view need not activate items on a single click.
    gtk_grid_view_set_single_click_activate(_grid, false);
    gtk_accessible_update_property(GTK_ACCESSIBLE(_grid), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Catálogo").c_str(), -1);
    // Enter on a focused item.
    g_signal_connect(_grid, "activate",
                     G_CALLBACK(+[](GtkGridView *, guint position, CatalogGrid *self) {
                         guarded(G_LOG_DOMAIN, "grid activate", [&] {
                             // GTK's position is an index into `_entries`; the bound is checked
                             // before it is used.
                             if (position < self->_entries.size())
                                 self->_page.activate_entry(self->_entries[position]);
                         });
                     }),
                     this);
    // The card's menu from the keyboard: the Menu key and Shift+F10.
    GtkEventController *keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Menu|<Shift>F10"),
                         gtk_callback_action_new(
                             +[](GtkWidget *, GVariant *, gpointer self) -> gboolean {
                                 guarded(G_LOG_DOMAIN, "card menu key", [&] {
                                     static_cast<CatalogGrid *>(self)->_open_focused_menu();
                                 });
                                 // The key counts as handled even when no menu opened, so GTK
                                 // passes it to no other widget.
                                 return true;
                             },
                             this, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(_grid), keys);

    _scroller = GTK_SCROLLED_WINDOW(gtk_scrolled_window_new());
    gtk_widget_add_css_class(GTK_WIDGET(_scroller), "catalog-scroll");
    gtk_scrolled_window_set_policy(_scroller, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(GTK_WIDGET(_scroller), true);
    gtk_scrolled_window_set_child(_scroller, GTK_WIDGET(_grid));
    gtk_box_append(GTK_BOX(_content), GTK_WIDGET(_scroller));
}

void CatalogGrid::set_heading(const std::string &text)
{
    gtk_label_set_text(GTK_LABEL(_heading), text.c_str());
}

void CatalogGrid::show(std::shared_ptr<const Catalog> catalog, std::vector<Catalog::Index> entries,
                       bool same_cards)
{
    if (_disposed)
        return;
    EntryKeysImpl &impl = *ORVALIS_ENTRY_KEYS(_keys.get())->impl;
    // Compared before `impl.catalog` is replaced below; afterwards the two would be equal for any
    // call. A different catalogue rebuilds the cards even if the caller passed `same_cards`.
    bool keep_cards = same_cards && catalog == impl.catalog;
    size_t before = impl.entries.size();
    // Five entries replaced by three give 3: the model signals two items removed at position 3 and
    // adds none. Three replaced by eight also give 3: nothing is removed and five are added at
    // position 3.
    size_t common = std::min(before, entries.size());
    impl.catalog = catalog;
    _catalog = std::move(catalog);
    _entries = std::move(entries);
    // The positions both lists share stay in the model and their cells take
    // their new entries here: a splice over them would make GTK destroy the
    // hundred-odd cells it holds and build as many again (20 ms a view).
    impl.entries.assign(_entries.begin(), _entries.begin() + ptrdiff_t(common));
    // The model holds exactly the shared positions at this point, so the keys made while rebinding
    // belong to the new list. The removal is signalled next, when the model's count already equals
    // what GTK will compute from it.
    _rebind_cells(common, keep_cards);
    if (before > common)
        g_list_model_items_changed(_keys.get(), guint(common), guint(before - common), 0);
    // The full list goes in before the second signal, because GTK asks for the added items while
    // that signal is being handled.
    impl.entries = _entries;
    if (_entries.size() > common)
        g_list_model_items_changed(_keys.get(), guint(common), 0, guint(_entries.size() - common));
}

void CatalogGrid::_rebind_cells(size_t below, bool keep_cards)
{
    for (GtkWidget *child = gtk_widget_get_first_child(GTK_WIDGET(_grid)); child;
         child = gtk_widget_get_next_sibling(child)) {
        GtkWidget *cell = gtk_widget_get_first_child(child);
        if (!cell || !ORVALIS_IS_CHANNEL_CELL(cell))
            continue;
        GtkListItem *item = channel_cell::list_item(ORVALIS_CHANNEL_CELL(cell));
        // An unbound item's position is GTK_INVALID_LIST_POSITION.
        guint position = item ? gtk_list_item_get_position(item) : GTK_INVALID_LIST_POSITION;
        // The invalid position is the largest guint, so this one test skips unbound cells too.
        // Cells at or past `below` are left to the unbind and bind that the model's own signals
        // cause.
        if (position >= below)
            continue;
        // Equal keys mean the same position and the same id, and `keep_cards` has already ensured
        // the same catalogue, so the card in the cell still shows the right entry.
        if (keep_cards && channel_cell::key(ORVALIS_CHANNEL_CELL(cell)) == key_at(position))
            continue;
        _bind_cell(item);
    }
}

// Reads the position in front of the colon and then compares the whole key with the one made now
// for that position. "12:abc" is refused once position 12 holds another id, or once the list has
// 12 entries or fewer.
std::optional<Catalog::Index> CatalogGrid::entry_of(const std::string &key) const
{
    size_t position = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), position);
    // The end test comes before `*end`, so a key made of digits alone is refused without reading
    // past its last character. An empty key fails in `from_chars` already.
    if (error != std::errc() || end == key.data() + key.size() || *end != ':' ||
        position >= _entries.size())
        return std::nullopt;
    if (key != key_at(position))
        return std::nullopt;
    return _entries[position];
}

std::string CatalogGrid::key_at(size_t position) const
{
    return entry_key(*ORVALIS_ENTRY_KEYS(_keys.get())->impl, position);
}

void CatalogGrid::_setup(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *self)
{
    GtkWidget *cell = channel_cell::create();
    // Lets `_rebind_cells` get from a widget found in the grid back to its list item, and so to
    // its position.
    channel_cell::set_list_item(ORVALIS_CHANNEL_CELL(cell), item);
    // Mapping starts the wait for a card and unmapping clears the cell. A cell that was bound
    // while out of sight gets its card through this signal.
    g_signal_connect(cell, "map", G_CALLBACK(+[](GtkWidget *cell, CatalogGrid *self) {
                         guarded(G_LOG_DOMAIN, "cell map", [&] { self->_schedule_card(cell); });
                     }),
                     self);
    g_signal_connect(cell, "unmap", G_CALLBACK(+[](GtkWidget *cell, gpointer) {
                         channel_cell::clear(ORVALIS_CHANNEL_CELL(cell));
                     }),
                     nullptr);
    gtk_list_item_set_child(item, cell);
}

void CatalogGrid::_bind(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *self)
{
    guarded(G_LOG_DOMAIN, "cell bind", [&] { self->_bind_cell(item); });
}

// Shared by the factory's "bind" and by `_rebind_cells`, so it must cope with a cell that still
// shows another entry. The cell is cleared first, then takes its new key, and a card is scheduled
// at the end.
void CatalogGrid::_bind_cell(GtkListItem *item)
{
    auto *cell = ORVALIS_CHANNEL_CELL(gtk_list_item_get_child(item));
    channel_cell::clear(cell);
    guint position = gtk_list_item_get_position(item);
    // A key is made only for a position the model holds, whose entry is then
    // `_entries[position]`.
    channel_cell::set_key(cell, key_at(position));
    // An empty key leaves the cell blank, and `_schedule_card` below then does nothing with it.
    if (!channel_cell::key(cell).empty()) {
        Catalog::Index index = _entries[position];
        EntryView entry = (*_catalog)[index];
        channel_cell::set_kind(cell, card_kind(entry.kind()));
        gtk_list_item_set_accessible_label(item, _page.accessible_label(index).c_str());
        gtk_widget_queue_resize(GTK_WIDGET(cell));
    }
    // A cell that is already mapped gets no new "map" signal when it is bound again, so its card
    // has to be scheduled here.
    if (gtk_widget_get_mapped(GTK_WIDGET(cell)))
        _schedule_card(GTK_WIDGET(cell));
}

void CatalogGrid::_unbind(GtkSignalListItemFactory *, GtkListItem *item, CatalogGrid *)
{
    auto *cell = ORVALIS_CHANNEL_CELL(gtk_list_item_get_child(item));
    // With the key gone, a card timer carrying the old key no longer matches this cell in
    // `_populate`.
    channel_cell::set_key(cell, {});
    channel_cell::clear(cell);
}

void CatalogGrid::_schedule_card(GtkWidget *widget)
{
    auto *cell = ORVALIS_CHANNEL_CELL(widget);
    // Nothing is scheduled after dispose, for an unbound cell, while a timer is waiting, or when a
    // card is there already. That makes the call harmless to repeat from both "map" and
    // `_bind_cell`.
    if (_disposed || channel_cell::key(cell).empty() || channel_cell::populate_source(cell) ||
        channel_cell::card(cell))
        return;
    // Rows that pass by under a fast scroll never get a card.
    auto *timer = new PopulateTimer{this, widget, channel_cell::key(cell)};
    // The cell holds the source id, while the destroy notify at the end deletes the timer data
    // whether the source fires or is removed early.
    channel_cell::set_populate_source(
        cell, g_timeout_add_full(
                  G_PRIORITY_DEFAULT, POPULATE_DELAY_MS,
                  [](gpointer data) -> gboolean {
                      auto *timer = static_cast<PopulateTimer *>(data);
                      // The source ends with this call, so its id is forgotten first; left in
                      // place, it would make `_schedule_card` believe that a card is still on its
                      // way.
                      channel_cell::set_populate_source(ORVALIS_CHANNEL_CELL(timer->cell), 0);
                      guarded(G_LOG_DOMAIN, "populate card",
                              [&] { timer->grid->_populate(timer->cell, timer->key); });
                      return G_SOURCE_REMOVE;
                  },
                  timer, [](gpointer data) { delete static_cast<PopulateTimer *>(data); }));
}

void CatalogGrid::_populate(GtkWidget *widget, const std::string &key)
{
    auto *cell = ORVALIS_CHANNEL_CELL(widget);
    // The delay gave the cell time to scroll away or take another entry, so both conditions are
    // tested again before the costly part.
    if (!gtk_widget_get_mapped(widget) || channel_cell::key(cell) != key)
        return;
    std::optional<Catalog::Index> index = entry_of(key);
    if (!index)
        return;
    // The options are read at build time, so a card made late still gets the favourite mark,
    // download state and programmes of that moment.
    GtkWidget *card =
        channel_card::create((*_catalog)[*index], _loader, _page.card_options(*index));
    // The handler asks the card for its index instead of capturing one, so the signal data is just
    // the grid.
    g_signal_connect(card, "clicked", G_CALLBACK(+[](GtkButton *card, CatalogGrid *self) {
                         guarded(G_LOG_DOMAIN, "card click", [&] {
                             self->_page.activate_entry(channel_card::index(GTK_WIDGET(card)));
                         });
                     }),
                     this);
    channel_cell::set_card(cell, card);
    ++_cards_built;
}

// Climbs from the focused widget to the direct child of the grid that contains it. With no focus,
// or focus outside the grid, the climb ends at null and nothing opens.
void CatalogGrid::_open_focused_menu()
{
    GtkRoot *root = gtk_widget_get_root(GTK_WIDGET(_grid));
    GtkWidget *focus = root ? gtk_root_get_focus(root) : nullptr;
    // The focused item is a child of the grid; its first child is the cell.
    while (focus && gtk_widget_get_parent(focus) != GTK_WIDGET(_grid))
        focus = gtk_widget_get_parent(focus);
    GtkWidget *cell = focus ? gtk_widget_get_first_child(focus) : nullptr;
    if (!cell || !ORVALIS_IS_CHANNEL_CELL(cell))
        return;
    // A cell still waiting for its card has no menu to open.
    if (GtkWidget *card = channel_cell::card(ORVALIS_CHANNEL_CELL(cell)))
        channel_card::open_menu(card);
}

void CatalogGrid::for_each_card(const std::function<void(GtkWidget *card)> &visit)
{
    for (GtkWidget *child = gtk_widget_get_first_child(GTK_WIDGET(_grid)); child;
         child = gtk_widget_get_next_sibling(child)) {
        GtkWidget *cell = gtk_widget_get_first_child(child);
        if (!cell || !ORVALIS_IS_CHANNEL_CELL(cell))
            continue;
        if (GtkWidget *card = channel_cell::card(ORVALIS_CHANNEL_CELL(cell)))
            visit(card);
    }
}

void CatalogGrid::visit_cards_by_row(std::function<void(GtkWidget *card)> visit)
{
    if (_disposed)
        return;
    // Rows left from an earlier call are dropped here, together with the references to their
    // cards.
    _row_cards.clear();
    _row_visit = std::move(visit);
    for_each_card([&](GtkWidget *card) {
        graphene_point_t at{};
        graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
        // The card's top edge in grid coordinates serves as its row number, so cards at 0, 0, 210
        // and 210 make two rows. A card whose position can't be computed counts as being at 0.
        if (!gtk_widget_compute_point(card, GTK_WIDGET(_grid), &origin, &at))
            at.y = 0;
        // The added reference keeps the pointer valid over the coming frames, even if the cell
        // drops the card before its turn.
        _row_cards.emplace_back(at.y, retain(card));
    });
    // A stable sort keeps cards with the same top in the order the grid lists them.
    std::stable_sort(_row_cards.begin(), _row_cards.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    GdkFrameClock *clock = gtk_widget_get_frame_clock(GTK_WIDGET(_grid));
    // The frame clock counts the frames begun: the next one draws this row.
    _row_frame = clock ? gdk_frame_clock_get_frame_counter(clock) + 1 : -1;
    // Visits the top row now and stops if no row is left. With a tick callback still installed
    // from an earlier call, that one goes on with the new rows and no second one is added.
    if (!_visit_next_row() || _row_tick)
        return;
    // Each further row in a frame of its own, just before its layout.
    _row_tick = gtk_widget_add_tick_callback(
        GTK_WIDGET(_grid),
        [](GtkWidget *, GdkFrameClock *clock, gpointer data) -> gboolean {
            auto *self = static_cast<CatalogGrid *>(data);
            // With the counter at 100 when the visit began, `_row_frame` is 101: the tick of frame
            // 101 is skipped and frame 102 takes the second row.
            int64_t frame = gdk_frame_clock_get_frame_counter(clock);
            if (frame <= self->_row_frame)
                return G_SOURCE_CONTINUE;
            self->_row_frame = frame;
            bool more = false;
            guarded(G_LOG_DOMAIN, "card row", [&] { more = self->_visit_next_row(); });
            if (more)
                return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE ends the callback, so the id is cleared to let the next
            // visit install a new one.
            self->_row_tick = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool CatalogGrid::_visit_next_row()
{
    // Cards join the row when their top equals the first card's exactly. With no cards waiting,
    // which happens when a new call emptied the list under a running tick, nothing is visited and
    // the answer is false.
    double row = _row_cards.empty() ? 0 : _row_cards.front().first;
    size_t end = 0;
    for (; end < _row_cards.size() && _row_cards[end].first == row; ++end) {
        GtkWidget *card = _row_cards[end].second.get();
        // A card its cell dropped meanwhile is no longer on screen.
        if (gtk_widget_get_parent(card))
            _row_visit(card);
    }
    _row_cards.erase(_row_cards.begin(), _row_cards.begin() + ptrdiff_t(end));
    if (!_row_cards.empty())
        return true;
    // Releases whatever the visitor captured as soon as the last row is done.
    _row_visit = nullptr;
    return false;
}

void CatalogGrid::_scroll_now()
{
    // Item 0 exists only in a list that isn't empty. Scrolling to it also moves the focus there,
    // and the adjustment below then takes the view to its very top.
    if (!_entries.empty())
        gtk_grid_view_scroll_to(_grid, 0, GTK_LIST_SCROLL_FOCUS, nullptr);
    GtkAdjustment *adjustment = gtk_scrolled_window_get_vadjustment(_scroller);
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
}

void CatalogGrid::scroll_to_top()
{
    if (_disposed)
        return;
    // A new request replaces the pending pair, so several refreshes in a row end in one pair of
    // scrolls.
    if (_scroll_idle)
        g_source_remove(_scroll_idle);
    if (_scroll_source)
        g_source_remove(_scroll_source);
    // Twice: once when idle, and once after the grid settled its first rows.
    _scroll_idle = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<CatalogGrid *>(data);
            // Cleared before the scroll so that `scroll_to_top` and `dispose` don't remove a
            // source that is already ending.
            self->_scroll_idle = 0;
            guarded(G_LOG_DOMAIN, "scroll to top", [&] { self->_scroll_now(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    _scroll_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, SCROLL_SETTLE_MS,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<CatalogGrid *>(data);
            self->_scroll_source = 0;
            guarded(G_LOG_DOMAIN, "scroll to top", [&] { self->_scroll_now(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void CatalogGrid::dispose()
{
    if (_disposed)
        return;
    // Set before the sources are removed, so later calls to `show`, `scroll_to_top`,
    // `visit_cards_by_row` and `_schedule_card` return at once. A second dispose has nothing left
    // to do.
    _disposed = true;
    if (_scroll_idle)
        g_source_remove(std::exchange(_scroll_idle, 0));
    if (_scroll_source)
        g_source_remove(std::exchange(_scroll_source, 0));
    if (_row_tick)
        gtk_widget_remove_tick_callback(GTK_WIDGET(_grid), std::exchange(_row_tick, 0));
    // Gives up the references to cards that were still waiting for their row.
    _row_cards.clear();
    _row_visit = nullptr;
}

} // namespace orvalis
