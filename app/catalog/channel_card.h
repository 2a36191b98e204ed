#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "catalog/catalog.h"
#include "guide/now_and_next.h"

G_BEGIN_DECLS
#define ORVALIS_TYPE_CHANNEL_CARD (orvalis_channel_card_get_type())
G_DECLARE_FINAL_TYPE(OrvalisChannelCard, orvalis_channel_card, ORVALIS, CHANNEL_CARD, GtkButton)
G_END_DECLS

namespace orvalis {

class MediaImageLoader;

inline constexpr guint IMAGE_LOAD_DELAY_MS = 90;

// A card of the grid: a frameless button with the entry's art, pills, name
// and secondary line.  It asks for its cover only after staying on screen
// a moment, and forgets the request when it leaves.
namespace channel_card {

struct Options {
    bool show_kind_badge = false;
    bool favorite = false;
    std::string download_status;
    // Secondary click or long press at a point of the card.
    std::function<void(GtkWidget *card, double x, double y)> on_menu;
    // What a live channel shows at `now`; nothing for cards without a guide.
    std::optional<NowAndNext> guide;
    int64_t now = 0;
};

// A new floating card; `loader` outlives it (the window owns both).
GtkWidget *create(const EntryView &entry, MediaImageLoader &loader, Options options);
Catalog::Index index(GtkWidget *card);
void set_download_state(GtkWidget *card, std::string_view status);
// Shows what a live channel has on at `now` (its title and a thin bar of its
// time, the next programmes in the tooltip), or nothing.
void set_guide(GtkWidget *card, const std::optional<NowAndNext> &guide, int64_t now);
// The card's tooltip, as the pointer will be shown it.
const std::string &tooltip(GtkWidget *card);
void cancel_image_loading(GtkWidget *card);
// Opens the menu at the card's centre (keyboard).
void open_menu(GtkWidget *card);

} // namespace channel_card
} // namespace orvalis
