/*
 * Keeps a scrolling list of unfinished downloads in step with what the page hands over. `show`
 * replaces the item copies and the wanted order, then moves the list of ids toward that order,
 * adding at most one row per step. The factory callbacks look the copies up by id when the view
 * asks for a row, so the copies have to be in place before a splice. Rows on screen are found
 * again through `_bound`, which lets `update` change one row without touching the model. After
 * `dispose`, `_view` is null and `show` does nothing.
 */
#include "app/downloads/download_strip.h"

#include <utility>

#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/language.h"

namespace orvalis {

namespace {

constexpr int STRIP_MAX_HEIGHT = 260;

} // namespace

DownloadStrip::DownloadStrip(DownloadRowActions actions) : _actions(std::move(actions))
{
    _box = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(8));
    gtk_widget_add_css_class(_box, "downloads-strip");
    _caption = _label({}, 0, {"filter-label"});

    _ids = adopt(gtk_string_list_new(nullptr));
    _factory = gtk_signal_list_item_factory_new();
    g_signal_connect(_factory, "setup", G_CALLBACK(_setup), this);
    g_signal_connect(_factory, "bind", G_CALLBACK(_bind), this);
    g_signal_connect(_factory, "unbind", G_CALLBACK(_unbind), this);
    // The selection model takes over the reference it is given, so it gets an extra one and `_ids`
    // keeps its own.
    GtkNoSelection *selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(_ids.get())));
    _view = gtk_list_view_new(GTK_SELECTION_MODEL(selection), _factory);
    gtk_widget_add_css_class(_view, "downloads-list");
    gtk_accessible_update_property(GTK_ACCESSIBLE(_view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Descargas").c_str(), -1);

    GtkWidget *scroll = gtk_scrolled_window_new();
    gtk_widget_add_css_class(scroll, "catalog-scroll");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // The strip grows with its rows up to the maximum set below and scrolls beyond it.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), true);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), px(STRIP_MAX_HEIGHT));
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), _view);
    gtk_box_append(GTK_BOX(_box), _caption);
    gtk_box_append(GTK_BOX(_box), scroll);
    gtk_widget_set_visible(_box, false);
}

DownloadStrip::~DownloadStrip()
{
    // The pending turn points at this strip.
    if (_next_splice)
        g_source_remove(_next_splice);
}

void DownloadStrip::show(std::vector<DownloadItem> pending, bool suspended)
{
    if (!_view)
        return;
    _suspended = suspended;
    _items.clear();
    _order.clear();
    for (auto &item : pending) {
        // A repeated id keeps its first copy and first place, so `_order` holds each key of
        // `_items` exactly once.
        auto [it, fresh] = _items.emplace(item.id, std::move(item));
        if (fresh)
            _order.push_back(it->first);
    }
    _splice_step();
    // A splice does not bind again the rows it leaves in place, so they are given their new copies
    // here.
    for (auto &[id, row] : _bound)
        if (auto found = _items.find(id); found != _items.end())
            row->update(found->second, suspended);
    gtk_widget_set_visible(_box, !_items.empty());
}

void DownloadStrip::_splice_step()
{
    // Only the stretch that differs is spliced: the rows of items listed
    // before and after keep their widgets.  The list view builds a new row's
    // widgets inside the splice (several milliseconds each), so rows arrive
    // one per main-loop turn and frames are drawn between them.
    GListModel *model = G_LIST_MODEL(_ids.get());
    size_t shown = g_list_model_get_n_items(model);
    auto shown_id = [&](size_t position) {
        return std::string_view(gtk_string_list_get_string(_ids.get(), guint(position)));
    };
    size_t head = 0;
    while (head < shown && head < _order.size() && shown_id(head) == _order[head])
        ++head;
    size_t tail = 0;
    // Counting only what the head left over keeps a row from being matched twice and the two
    // subtractions below from wrapping: with A B shown and A B wanted, head is 2 and tail stays 0.
    while (tail < shown - head && tail < _order.size() - head &&
           shown_id(shown - 1 - tail) == _order[_order.size() - 1 - tail])
        ++tail;
    // Example: A B C is shown and A X Y C is wanted. Head and tail are 1, so B gives way to X in
    // this step; the next finds head 2, tail 1, and inserts Y.
    size_t missing = _order.size() - head - tail;
    size_t removed = shown - head - tail;
    if (missing == 0 && removed == 0)
        return;
    // The array ends at its first null, so with nothing missing the splice only removes.
    const char *added[] = {missing > 0 ? _order[head].c_str() : nullptr, nullptr};
    gtk_string_list_splice(_ids.get(), guint(head), guint(removed), added);
    // A turn already waiting is enough, because it compares with `_order` as it stands when it
    // runs.
    if (missing > 1 && !_next_splice)
        _next_splice = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                auto *self = static_cast<DownloadStrip *>(data);
                // Cleared before the step, which may schedule the next turn; this source ends on
                // return and its id must not be removed later.
                self->_next_splice = 0;
                guarded(G_LOG_DOMAIN, "download rows", [self] { self->_splice_step(); });
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
}

std::string DownloadStrip::status_of(const std::string &id) const
{
    auto found = _items.find(id);
    return found == _items.end() ? std::string() : found->second.status;
}

void DownloadStrip::update(const DownloadItem &item, bool suspended)
{
    auto found = _items.find(item.id);
    if (found == _items.end())
        return;
    // Stored even when the row is off screen, so its next bind shows the newest state.
    found->second = item;
    _suspended = suspended;
    if (auto row = _bound.find(item.id); row != _bound.end())
        row->second->update(item, suspended);
}

void DownloadStrip::set_caption(const std::string &caption)
{
    gtk_label_set_text(GTK_LABEL(_caption), caption.c_str());
}

void DownloadStrip::_setup(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self)
{
    auto *row = new DownloadRow(item, self->_actions);
    gtk_list_item_set_child(item, row->widget());
}

void DownloadStrip::_bind(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self)
{
    guarded(G_LOG_DOMAIN, "download row bind", [&] {
        DownloadRow *row = DownloadRow::of(gtk_list_item_get_child(item));
        const char *id =
            gtk_string_object_get_string(GTK_STRING_OBJECT(gtk_list_item_get_item(item)));
        auto found = self->_items.find(id);
        if (!row || found == self->_items.end())
            return;
        row->update(found->second, self->_suspended);
        self->_bound[found->first] = row;
    });
}

void DownloadStrip::_unbind(GtkSignalListItemFactory *, GtkListItem *item, DownloadStrip *self)
{
    DownloadRow *row = DownloadRow::of(gtk_list_item_get_child(item));
    if (!row)
        return;
    auto bound = self->_bound.find(row->item_id());
    // If another row has since been bound to this id, the entry belongs to that row and stays.
    if (bound != self->_bound.end() && bound->second == row)
        self->_bound.erase(bound);
    row->unbind();
}

void DownloadStrip::dispose()
{
    if (!_view)
        return;
    if (_next_splice)
        g_source_remove(std::exchange(_next_splice, 0));
    // Emptied while the handlers are still connected, so that rows can be unbound; an empty order
    // schedules no further turn.
    show({}, false);
    g_signal_handlers_disconnect_by_data(_factory, this);
    _bound.clear();
    _view = nullptr;
}

} // namespace orvalis
