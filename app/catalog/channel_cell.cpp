/*
 * Supplies two layout widgets for the catalogue grid: a cell that can state its size before its
 * card exists, and a frame that derives its height from a ratio. Cells pool what they know in one
 * shared record. Measuring a real card of a known kind teaches that record, and cells without a
 * card answer from it or from placeholder sizes. A new height lesson or a changed cell width
 * queues one idle callback, which asks the grid's cells to measure again. The record has no lock
 * because GTK calls all of this on the main thread.
 */
#include "app/catalog/channel_cell.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/catalog/channel_card.h"
#include "app/shell/zoom.h"
#include "catalog/card_sizes.h"

namespace orvalis {
namespace {

struct CellImpl {
    std::string key;
    GtkListItem *list_item = nullptr; // owns the cell's parent: never outlives it
    // While this is false, kind is only a filler value, so measuring checks the flag first.
    // Nothing here turns it off again once set_kind() has run.
    bool has_kind = false;
    ContentKind kind = ContentKind::LIVE;
    GtkWidget *card = nullptr;
    guint populate_source = 0;
};

// Class-wide: every cell answers for the width cells really have, with
// what the cards on screen taught.
struct Shared {
    // Zero means no cell has been allocated since the start or since the last
    // forget_learned_sizes(); measuring then falls back to the width GTK asks about.
    int allocated_width = 0;
    CardSizeMemory sizes;
    guint remeasure_source = 0;
    GtkWidget *remeasure_grid = nullptr; // weak: cleared when the grid goes
};

Shared &shared()
{
    static Shared state;
    return state;
}

int placeholder_height(ContentKind kind)
{
    return px(kind == ContentKind::LIVE ? LIVE_PLACEHOLDER_HEIGHT : MEDIA_PLACEHOLDER_HEIGHT);
}

} // namespace
} // namespace orvalis

using orvalis::CellImpl;

// GObject hands out zeroed memory and runs no C++ constructor, so the C++ members live behind a
// pointer that init creates and finalize deletes.
struct _OrvalisChannelCell {
    GtkWidget parent_instance;
    CellImpl *impl;
};

G_DEFINE_FINAL_TYPE(OrvalisChannelCell, orvalis_channel_cell, GTK_TYPE_WIDGET)

namespace orvalis {
namespace {

gboolean remeasure_cells(gpointer)
{
    Shared &state = shared();
    // The id is dropped first because this source ends with this call; a stale id would make
    // schedule_remeasure() refuse all later requests.
    state.remeasure_source = 0;
    GtkWidget *grid = std::exchange(state.remeasure_grid, nullptr);
    // Null when the grid died between scheduling and this turn. The weak pointer has then already
    // cleared itself and needs no removal.
    if (!grid)
        return G_SOURCE_REMOVE;
    g_object_remove_weak_pointer(G_OBJECT(grid),
                                 reinterpret_cast<gpointer *>(&state.remeasure_grid));
    // The grid view's direct children are its own item widgets, and the cell sits one level below
    // as their first child, hence the two steps and the type check.
    for (GtkWidget *child = gtk_widget_get_first_child(grid); child;
         child = gtk_widget_get_next_sibling(child)) {
        GtkWidget *first = gtk_widget_get_first_child(child);
        if (first && ORVALIS_IS_CHANNEL_CELL(first))
            gtk_widget_queue_resize(first);
    }
    return G_SOURCE_REMOVE;
}

// One idle for all cells: every cell measures again once, so the grid's
// estimate of the rows it has not reached follows what a card taught.
void schedule_remeasure(GtkWidget *cell)
{
    Shared &state = shared();
    if (state.remeasure_source)
        return;
    GtkWidget *grid = gtk_widget_get_ancestor(cell, GTK_TYPE_GRID_VIEW);
    if (!grid)
        return;
    state.remeasure_grid = grid;
    g_object_add_weak_pointer(G_OBJECT(grid), reinterpret_cast<gpointer *>(&state.remeasure_grid));
    // The callers are in the middle of a measure or an allocation, where queueing resizes at once
    // would disturb the layout pass under way, so the work waits for the main loop.
    state.remeasure_source = g_idle_add_full(G_PRIORITY_DEFAULT, remeasure_cells, nullptr, nullptr);
}

// Answers from the card if there is one, with zero if the cell has no kind yet, and otherwise from
// the shared sizes for its kind and zoom level. Only the first case teaches the shared record.
void cell_measure(GtkWidget *widget, GtkOrientation orientation, int for_size, int *minimum,
                  int *natural, int *minimum_baseline, int *natural_baseline)
{
    CellImpl &cell = *ORVALIS_CHANNEL_CELL(widget)->impl;
    Shared &state = shared();
    double lvl = level();
    *minimum_baseline = *natural_baseline = -1;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        if (cell.card) {
            gtk_widget_measure(cell.card, orientation, for_size, minimum, natural, nullptr,
                               nullptr);
            // Only an unconstrained measure is learned: a width given for one particular height
            // would not hold for cards in general.
            if (cell.has_kind && for_size < 0)
                state.sizes.learn_width(cell.kind, lvl, {*minimum, *natural});
            return;
        }
        if (!cell.has_kind) {
            *minimum = *natural = 0;
            return;
        }
        SizePair size =
            state.sizes.width(cell.kind, lvl)
                .value_or(SizePair{px(CHANNEL_PLACEHOLDER_WIDTH), px(CHANNEL_PLACEHOLDER_WIDTH)});
        *minimum = size.minimum;
        *natural = size.natural;
        return;
    }
    // The width cells really got wins over the one asked about. If GTK asks for the height at 180
    // while cells were last allocated 212, the answer is for 212, so cells with and without cards
    // agree.
    int width = state.allocated_width > 0 ? state.allocated_width : for_size;
    if (width <= 0)
        width = px(CHANNEL_PLACEHOLDER_WIDTH);
    if (cell.card) {
        gtk_widget_measure(cell.card, orientation, width, minimum, natural, nullptr, nullptr);
        // Scheduling depends on learn_height() returning true. Doing it after each measure would
        // loop without end, since the remeasure measures this card again.
        if (cell.has_kind && state.sizes.learn_height(cell.kind, lvl, width, {*minimum, *natural}))
            schedule_remeasure(widget);
        return;
    }
    if (!cell.has_kind) {
        *minimum = *natural = 0;
        return;
    }
    *minimum = *natural = state.sizes.height(cell.kind, lvl, width, px(CHANNEL_PLACEHOLDER_WIDTH),
                                             placeholder_height(cell.kind));
}

void cell_size_allocate(GtkWidget *widget, int width, int height, int baseline)
{
    CellImpl &cell = *ORVALIS_CHANNEL_CELL(widget)->impl;
    Shared &state = shared();
    // When the width goes from 200 to 220, the first cell allocated stores 220 and schedules the
    // remeasure; the following cells at 220 find nothing changed.
    if (width != state.allocated_width) {
        state.allocated_width = width;
        schedule_remeasure(widget);
    }
    if (cell.card)
        gtk_widget_allocate(cell.card, width, height, baseline, nullptr);
}

// Without this GTK would treat the widget as constant in size and ask for its height with no
// width. The aspect frame uses it too.
GtkSizeRequestMode cell_request_mode(GtkWidget *)
{
    return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

} // namespace
} // namespace orvalis

static void orvalis_channel_cell_init(OrvalisChannelCell *self)
{
    self->impl = new CellImpl();
    gtk_widget_add_css_class(GTK_WIDGET(self), "channel-cell");
}

// Dispose can run more than once, which clear() tolerates because it empties each field as it
// goes. The card has to be unparented here, before finalize, while impl still exists.
static void orvalis_channel_cell_dispose(GObject *object)
{
    orvalis::channel_cell::clear(ORVALIS_CHANNEL_CELL(object));
    G_OBJECT_CLASS(orvalis_channel_cell_parent_class)->dispose(object);
}

static void orvalis_channel_cell_finalize(GObject *object)
{
    delete ORVALIS_CHANNEL_CELL(object)->impl;
    G_OBJECT_CLASS(orvalis_channel_cell_parent_class)->finalize(object);
}

static void orvalis_channel_cell_class_init(OrvalisChannelCellClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = orvalis_channel_cell_dispose;
    object_class->finalize = orvalis_channel_cell_finalize;
    GtkWidgetClass *widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->measure = orvalis::cell_measure;
    widget_class->size_allocate = orvalis::cell_size_allocate;
    widget_class->get_request_mode = orvalis::cell_request_mode;
    gtk_widget_class_set_css_name(widget_class, "channelcell");
    gtk_widget_class_set_accessible_role(widget_class, GTK_ACCESSIBLE_ROLE_GROUP);
}

namespace orvalis::channel_cell {

GtkWidget *create()
{
    return GTK_WIDGET(g_object_new(ORVALIS_TYPE_CHANNEL_CELL, nullptr));
}

const std::string &key(OrvalisChannelCell *cell)
{
    return cell->impl->key;
}

void set_key(OrvalisChannelCell *cell, std::string key)
{
    cell->impl->key = std::move(key);
}

bool has_kind(OrvalisChannelCell *cell)
{
    return cell->impl->has_kind;
}

ContentKind kind(OrvalisChannelCell *cell)
{
    return cell->impl->kind;
}

void set_kind(OrvalisChannelCell *cell, ContentKind kind)
{
    cell->impl->has_kind = true;
    cell->impl->kind = kind;
}

GtkListItem *list_item(OrvalisChannelCell *cell)
{
    return cell->impl->list_item;
}

// Keeps a bare pointer and takes no reference.
void set_list_item(OrvalisChannelCell *cell, GtkListItem *item)
{
    cell->impl->list_item = item;
}

GtkWidget *card(OrvalisChannelCell *cell)
{
    return cell->impl->card;
}

// The card must be new and without a parent. clear() runs first, so this also removes a pending
// populate timer, and setting the parent takes over the card's floating reference.
void set_card(OrvalisChannelCell *cell, GtkWidget *card)
{
    clear(cell);
    cell->impl->card = card;
    gtk_widget_set_parent(card, GTK_WIDGET(cell));
}

guint populate_source(OrvalisChannelCell *cell)
{
    return cell->impl->populate_source;
}

// Only stores the id. A source that ends by itself must be followed by a 0 here, or clear() would
// try to remove an id that no longer exists.
void set_populate_source(OrvalisChannelCell *cell, guint source)
{
    cell->impl->populate_source = source;
}

// Key and kind stay, so an emptied cell goes on answering with the learned size for its kind.
void clear(OrvalisChannelCell *cell)
{
    CellImpl &impl = *cell->impl;
    if (impl.populate_source)
        g_source_remove(std::exchange(impl.populate_source, 0));
    // The field is null before the card is unparented, so nothing that runs meanwhile can reach a
    // card on its way out. Cancelling comes first because unparenting may drop the last reference.
    if (GtkWidget *card = std::exchange(impl.card, nullptr)) {
        channel_card::cancel_image_loading(card);
        gtk_widget_unparent(card);
    }
}

int allocated_width()
{
    return shared().allocated_width;
}

// Does not queue a remeasure itself. With the width back at 0, the next allocation at a positive
// width, even the same one as before, counts as a change and schedules it.
void forget_learned_sizes()
{
    shared().sizes = CardSizeMemory();
    shared().allocated_width = 0;
}

} // namespace orvalis::channel_cell

// The aspect frame.

struct _OrvalisMediaAspectFrame {
    GtkWidget parent_instance;
    // Width divided by height: at 1.5, a width of 300 gives a height of 200.
    double ratio;
};

G_DEFINE_FINAL_TYPE(OrvalisMediaAspectFrame, orvalis_media_aspect_frame, GTK_TYPE_WIDGET)

namespace orvalis {
namespace {

void frame_measure(GtkWidget *widget, GtkOrientation orientation, int for_size, int *minimum,
                   int *natural, int *minimum_baseline, int *natural_baseline)
{
    double ratio = ORVALIS_MEDIA_ASPECT_FRAME(widget)->ratio;
    *minimum_baseline = *natural_baseline = -1;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        *minimum = px(ART_MIN_WIDTH);
        *natural = px(CHANNEL_PLACEHOLDER_WIDTH);
        return;
    }
    int width = for_size > 0 ? for_size : px(CHANNEL_PLACEHOLDER_WIDTH);
    *minimum = *natural = int(std::nearbyint(double(width) / ratio));
}

void frame_size_allocate(GtkWidget *widget, int width, int height, int baseline)
{
    GtkWidget *child = gtk_widget_get_first_child(widget);
    if (!child)
        return;
    // Centred both ways at the frame's own ratio, whatever the child wants.
    double ratio = ORVALIS_MEDIA_ASPECT_FRAME(widget)->ratio;
    // Starts from the full width and shrinks if that is too tall. In 300 by 200 with ratio 1.0 the
    // height would be 300, so both sides become 200 and the child is shifted 50 to the right.
    int w = width, h = int(std::nearbyint(double(width) / ratio));
    if (h > height) {
        h = height;
        w = int(std::nearbyint(double(height) * ratio));
    }
    graphene_point_t offset =
        GRAPHENE_POINT_INIT(float(width - w) / 2.0f, float(height - h) / 2.0f);
    GskTransform *at = gsk_transform_translate(nullptr, &offset);
    // The allocation takes ownership of the transform, so it is not released here.
    gtk_widget_allocate(child, w, h, baseline, at);
}

} // namespace
} // namespace orvalis

static void orvalis_media_aspect_frame_init(OrvalisMediaAspectFrame *self)
{
    // Instance memory starts zeroed, and a ratio of 0 would make the measure divide by zero.
    self->ratio = 1.0;
}

static void orvalis_media_aspect_frame_dispose(GObject *object)
{
    while (GtkWidget *child = gtk_widget_get_first_child(GTK_WIDGET(object)))
        gtk_widget_unparent(child);
    G_OBJECT_CLASS(orvalis_media_aspect_frame_parent_class)->dispose(object);
}

static void orvalis_media_aspect_frame_class_init(OrvalisMediaAspectFrameClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = orvalis_media_aspect_frame_dispose;
    GtkWidgetClass *widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->measure = orvalis::frame_measure;
    widget_class->size_allocate = orvalis::frame_size_allocate;
    widget_class->get_request_mode = orvalis::cell_request_mode;
    gtk_widget_class_set_css_name(widget_class, "aspectframe");
}

namespace orvalis {

GtkWidget *media_aspect_frame_new(double ratio, GtkWidget *child)
{
    auto *frame =
        ORVALIS_MEDIA_ASPECT_FRAME(g_object_new(ORVALIS_TYPE_MEDIA_ASPECT_FRAME, nullptr));
    // Keeps the divisor positive: a ratio of 0 becomes 0.1, a frame ten times as tall as it is
    // wide.
    frame->ratio = std::max(ratio, 0.1);
    gtk_widget_set_halign(GTK_WIDGET(frame), GTK_ALIGN_FILL);
    gtk_widget_set_parent(child, GTK_WIDGET(frame));
    return GTK_WIDGET(frame);
}

} // namespace orvalis
