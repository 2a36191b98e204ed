#include "app/downloads/library_list.h"

#include <algorithm>
#include <utility>

#include "app/shell/zoom.h"
#include "base/boundary.h"

// One entry of the model: the shared entries and a place in them, so a row
// bound to it reads a live entry even after the list moved on.
struct LibraryItemImpl {
    orvalis::LibraryList::Entries entries;
    uint32_t index = 0;
};

struct _OrvalisLibraryItem {
    GObject parent_instance;
    LibraryItemImpl *impl;
};

G_DECLARE_FINAL_TYPE(OrvalisLibraryItem, orvalis_library_item, ORVALIS, LIBRARY_ITEM, GObject)
G_DEFINE_FINAL_TYPE(OrvalisLibraryItem, orvalis_library_item, G_TYPE_OBJECT)

static void orvalis_library_item_init(OrvalisLibraryItem *self)
{
    self->impl = new LibraryItemImpl();
}

static void orvalis_library_item_finalize(GObject *object)
{
    delete ORVALIS_LIBRARY_ITEM(object)->impl;
    G_OBJECT_CLASS(orvalis_library_item_parent_class)->finalize(object);
}

static void orvalis_library_item_class_init(OrvalisLibraryItemClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = orvalis_library_item_finalize;
}

// The list the view reads: items are made when the view asks for them.
struct LibraryModelImpl {
    orvalis::LibraryList::Entries entries;
    std::vector<uint32_t> positions;
    // The first `exposed` positions are what the view sees; the rest come a
    // screen per frame (see LibraryList::show).
    size_t exposed = 0;
};

struct _OrvalisLibraryModel {
    GObject parent_instance;
    LibraryModelImpl *impl;
};

G_DECLARE_FINAL_TYPE(OrvalisLibraryModel, orvalis_library_model, ORVALIS, LIBRARY_MODEL, GObject)

static GType library_model_item_type(GListModel *)
{
    return orvalis_library_item_get_type();
}

static guint library_model_n_items(GListModel *model)
{
    return guint(ORVALIS_LIBRARY_MODEL(model)->impl->exposed);
}

static gpointer library_model_item(GListModel *model, guint position)
{
    const LibraryModelImpl &impl = *ORVALIS_LIBRARY_MODEL(model)->impl;
    if (position >= impl.exposed)
        return nullptr;
    auto *item = ORVALIS_LIBRARY_ITEM(g_object_new(orvalis_library_item_get_type(), nullptr));
    item->impl->entries = impl.entries;
    item->impl->index = impl.positions[position];
    return item;
}

static void library_model_list_init(GListModelInterface *iface)
{
    iface->get_item_type = library_model_item_type;
    iface->get_n_items = library_model_n_items;
    iface->get_item = library_model_item;
}

G_DEFINE_FINAL_TYPE_WITH_CODE(OrvalisLibraryModel, orvalis_library_model, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, library_model_list_init))

static void orvalis_library_model_init(OrvalisLibraryModel *self)
{
    self->impl = new LibraryModelImpl();
}

static void orvalis_library_model_finalize(GObject *object)
{
    delete ORVALIS_LIBRARY_MODEL(object)->impl;
    G_OBJECT_CLASS(orvalis_library_model_parent_class)->finalize(object);
}

static void orvalis_library_model_class_init(OrvalisLibraryModelClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = orvalis_library_model_finalize;
}

namespace orvalis {

namespace {

// A list view makes a row for up to 200 items around what it shows, at once,
// whatever the screen holds; a list of thousands is shown a screen first and
// grows by a screen per frame, so no frame makes more than a screen of rows.
constexpr size_t ROWS_PER_FRAME = 40;
// Rows are never lower than this, so a screen of them is the list's height
// over it (or a screen of a tall window before the list has a height).
constexpr int ROW_HEIGHT_AT_LEAST = 48;
constexpr size_t ROWS_THE_VIEW_KEEPS = 210;

// Whether a row bound to `shown` shows and does what one bound to `next`
// would: its texts, and the entry its actions reach.
bool same_row(const LibraryEntry &shown, const LibraryEntry &next)
{
    return shown.key == next.key && shown.title == next.title && shown.detail == next.detail &&
           shown.kind == next.kind && shown.item_id() == next.item_id();
}

const LibraryEntry *entry_of(gpointer object)
{
    if (!object || !ORVALIS_IS_LIBRARY_ITEM(object))
        return nullptr;
    const LibraryItemImpl &impl = *ORVALIS_LIBRARY_ITEM(object)->impl;
    if (!impl.entries || impl.index >= impl.entries->size())
        return nullptr;
    return &(*impl.entries)[impl.index];
}

} // namespace

LibraryList::LibraryList(LibraryRowActions actions, const std::string &accessible_label)
    : _actions(std::move(actions))
{
    _model = adopt(G_LIST_MODEL(g_object_new(orvalis_library_model_get_type(), nullptr)));
    _factory = gtk_signal_list_item_factory_new();
    g_signal_connect(_factory, "setup", G_CALLBACK(_setup), this);
    g_signal_connect(_factory, "bind", G_CALLBACK(_bind), this);
    g_signal_connect(_factory, "unbind", G_CALLBACK(_unbind), this);
    GtkNoSelection *selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(_model.get())));
    _view = GTK_LIST_VIEW(gtk_list_view_new(GTK_SELECTION_MODEL(selection), _factory));
    gtk_widget_add_css_class(GTK_WIDGET(_view), "downloads-list");
    // A click on a row opens it, as activatable list rows do.
    gtk_list_view_set_single_click_activate(_view, true);
    gtk_accessible_update_property(GTK_ACCESSIBLE(_view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   accessible_label.c_str(), -1);
    g_signal_connect(_view, "activate",
                     G_CALLBACK(+[](GtkListView *, guint position, LibraryList *self) {
                         guarded(G_LOG_DOMAIN, "library row", [&] {
                             const LibraryEntry *entry = self->entry_at(position);
                             if (!entry)
                                 return;
                             // The action may show other entries.
                             LibraryEntry copy = *entry;
                             self->_actions.open(copy);
                         });
                     }),
                     this);

    _scroller = gtk_scrolled_window_new();
    gtk_widget_add_css_class(_scroller, "catalog-scroll");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(_scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(_scroller, true);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(_scroller), GTK_WIDGET(_view));
}

void LibraryList::show(Entries entries, std::vector<uint32_t> positions)
{
    LibraryModelImpl &impl = *ORVALIS_LIBRARY_MODEL(_model.get())->impl;
    Entries before = std::move(impl.entries);
    std::vector<uint32_t> before_positions = std::move(impl.positions);
    size_t before_exposed = impl.exposed;
    impl.entries = std::move(entries);
    impl.positions = std::move(positions);
    // Rows already made are bound again, never made anew: only a list that
    // outgrows them is shown a screen at a time.
    int height = _scroller ? gtk_widget_get_height(_scroller) : 0;
    size_t screen = height > 0 ? size_t(height / px(ROW_HEIGHT_AT_LEAST)) + 2 : 24;
    size_t rows = std::max(_rows_made, screen);
    impl.exposed = std::min(impl.positions.size(), rows);
    // Only the stretch that differs is spliced: a download that finished adds
    // its row and leaves the rows around it bound as they are.
    auto old_at = [&](size_t position) { return &(*before)[before_positions[position]]; };
    auto new_at = [&](size_t position) { return &(*impl.entries)[impl.positions[position]]; };
    size_t head = 0, tail = 0;
    if (before && impl.entries) {
        while (head < before_exposed && head < impl.exposed &&
               same_row(*old_at(head), *new_at(head)))
            ++head;
        while (tail < before_exposed - head && tail < impl.exposed - head &&
               same_row(*old_at(before_exposed - 1 - tail), *new_at(impl.exposed - 1 - tail)))
            ++tail;
    }
    guint removed = guint(before_exposed - head - tail);
    guint added = guint(impl.exposed - head - tail);
    if (removed > 0 || added > 0)
        g_list_model_items_changed(_model.get(), guint(head), removed, added);
    _grow_after = 1;
    if (impl.exposed < impl.positions.size() && !_grow_tick && _view)
        _grow_tick = gtk_widget_add_tick_callback(
            GTK_WIDGET(_view),
            [](GtkWidget *, GdkFrameClock *, gpointer self) -> gboolean {
                auto *list = static_cast<LibraryList *>(self);
                bool more = false;
                guarded(G_LOG_DOMAIN, "library rows", [&] { more = list->_grow(); });
                if (!more)
                    list->_grow_tick = 0;
                return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
}

bool LibraryList::_grow()
{
    LibraryModelImpl &impl = *ORVALIS_LIBRARY_MODEL(_model.get())->impl;
    // The frame that shows the first screen goes out as it is.
    if (_grow_after > 0) {
        --_grow_after;
        return impl.exposed < impl.positions.size();
    }
    size_t before = impl.exposed;
    _rows_made = std::max(_rows_made, before);
    // Past the rows the view keeps, the rest costs no widget.
    size_t next = before + ROWS_PER_FRAME >= ROWS_THE_VIEW_KEEPS ? impl.positions.size()
                                                                 : before + ROWS_PER_FRAME;
    impl.exposed = std::min(impl.positions.size(), next);
    if (impl.exposed > before)
        g_list_model_items_changed(_model.get(), guint(before), 0, guint(impl.exposed - before));
    return impl.exposed < impl.positions.size();
}

void LibraryList::dispose()
{
    if (!_view)
        return;
    show(nullptr, {});
    if (_grow_tick)
        gtk_widget_remove_tick_callback(GTK_WIDGET(_view), std::exchange(_grow_tick, 0));
    g_signal_handlers_disconnect_by_data(_view, this);
    g_signal_handlers_disconnect_by_data(_factory, this);
    _view = nullptr;
}

size_t LibraryList::size() const
{
    return ORVALIS_LIBRARY_MODEL(_model.get())->impl->positions.size();
}

const LibraryEntry *LibraryList::entry_at(size_t position) const
{
    const LibraryModelImpl &impl = *ORVALIS_LIBRARY_MODEL(_model.get())->impl;
    if (position >= impl.positions.size() || !impl.entries ||
        impl.positions[position] >= impl.entries->size())
        return nullptr;
    return &(*impl.entries)[impl.positions[position]];
}

void LibraryList::_setup(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *self)
{
    gtk_list_item_set_child(item, library_row_new(self->_actions));
}

void LibraryList::_bind(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *)
{
    guarded(G_LOG_DOMAIN, "library bind", [&] {
        const LibraryEntry *entry = entry_of(gtk_list_item_get_item(item));
        library_row_bind(gtk_list_item_get_child(item), entry);
        if (entry)
            gtk_list_item_set_accessible_label(item, library_row_label(*entry).c_str());
    });
}

void LibraryList::_unbind(GtkSignalListItemFactory *, GtkListItem *item, LibraryList *)
{
    library_row_bind(gtk_list_item_get_child(item), nullptr);
}

} // namespace orvalis
