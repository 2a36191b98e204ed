#pragma once

#include <string>

#include <gtk/gtk.h>

#include "catalog/catalog.h"

G_BEGIN_DECLS
#define ORVALIS_TYPE_CHANNEL_CELL (orvalis_channel_cell_get_type())
G_DECLARE_FINAL_TYPE(OrvalisChannelCell, orvalis_channel_cell, ORVALIS, CHANNEL_CELL, GtkWidget)
#define ORVALIS_TYPE_MEDIA_ASPECT_FRAME (orvalis_media_aspect_frame_get_type())
G_DECLARE_FINAL_TYPE(OrvalisMediaAspectFrame, orvalis_media_aspect_frame, ORVALIS,
                     MEDIA_ASPECT_FRAME, GtkWidget)
G_END_DECLS

namespace orvalis {

// One cell of the catalogue grid: holds at most one card, which it parents
// itself, and answers height questions for its kind at the width every cell
// really has, whether or not its card exists yet.  A plain widget, not a
// box: a box would measure through its layout manager and never ask us.
namespace channel_cell {

GtkWidget *create();
// The key of the entry bound last (empty when unbound) and its kind.
const std::string &key(OrvalisChannelCell *cell);
void set_key(OrvalisChannelCell *cell, std::string key);
bool has_kind(OrvalisChannelCell *cell);
ContentKind kind(OrvalisChannelCell *cell);
void set_kind(OrvalisChannelCell *cell, ContentKind kind);
// The list item the cell belongs to, for the whole life of the cell.
GtkListItem *list_item(OrvalisChannelCell *cell);
void set_list_item(OrvalisChannelCell *cell, GtkListItem *item);
// The card, or nullptr.
GtkWidget *card(OrvalisChannelCell *cell);
void set_card(OrvalisChannelCell *cell, GtkWidget *card);
// The pending populate timer, 0 when none; the cell removes it when cleared.
guint populate_source(OrvalisChannelCell *cell);
void set_populate_source(OrvalisChannelCell *cell, guint source);
// Drops the pending timer and the card (its image work cancelled first).
void clear(OrvalisChannelCell *cell);

// Shared by every cell: the learned sizes and the width cells last got.
int allocated_width();
void forget_learned_sizes();

} // namespace channel_cell

// A picture frame centred both ways that keeps its own ratio whatever its
// child asks: the card's art is as tall as the width says before the
// picture has arrived.
GtkWidget *media_aspect_frame_new(double ratio, GtkWidget *child);

} // namespace orvalis
