/*
 * Builds the catalogue's cards as a GtkButton subclass whose C++ state hangs off the instance in a
 * CardImpl. Creation fills that state, assembles the art and the info row, then applies the first
 * guide and download state through the same setters that later updates use. Covers follow mapping:
 * mapping starts a delay timer, the timer asks the loader, and the loader's callback puts the
 * texture on the card; unmapping or disposal cancels whichever stage is pending. Guide updates
 * rebuild the shown texts from base texts kept at creation, so they can be repeated freely.
 */
#include "app/catalog/channel_card.h"

#include <optional>
#include <utility>

#include "app/catalog/channel_cell.h"
#include "app/catalog/media_image_loader.h"
#include "app/shell/widget_helpers.h"
#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/unicode_text.h"
#include "catalog/card_sizes.h"
#include "guide/guide_texts.h"
#include "state/card_texts.h"
#include "state/catalogue_filter.h"

namespace orvalis {
namespace {

// The widget pointers are borrowed from the card's widget tree, which owns them. The loader is
// borrowed too and must outlive a card that still has a request with it.
struct CardImpl {
    MediaImageLoader *loader = nullptr;
    Catalog::Index index = 0;
    std::string cover;
    std::function<void(GtkWidget *, double, double)> on_menu;
    // GLib id of the delay timer, 0 when none is pending. load_cover zeroes it as it starts,
    // because its timer ends on return and must not be removed a second time.
    guint image_source = 0;
    // Set while the loader works on the cover. Together with image_source it keeps on_map from
    // starting a second load.
    std::optional<ImageRequest> request;
    // Stays true once a texture was placed, so a card that is mapped again keeps its cover and
    // does not reload it.
    bool has_picture = false;
    GtkWidget *picture = nullptr;
    GtkWidget *shade = nullptr;
    GtkWidget *spinner = nullptr;
    GtkWidget *pill = nullptr;
    GtkWidget *pill_label = nullptr;
    // The live channel's current programme, over the foot of the art.
    GtkWidget *guide_strip = nullptr;
    // Like the strip itself, this and the progress bar exist on live cards alone; set_guide tests
    // guide_strip before touching them.
    GtkWidget *guide_title = nullptr;
    GtkWidget *guide_progress = nullptr;
    // This and accessible_label are the base texts without the guide. set_guide copies them each
    // time and never writes to them.
    std::string tooltip;
    std::string accessible_label;
    std::string shown_tooltip; // with the guide's lines
    std::string shown_label;   // the accessible label last given
    // The initial -1 equals neither 0 nor 1, so the first set_guide sets the opacity and the
    // accessible state whichever way it goes.
    int strip_shown = -1;      // whether the guide strip shows, once known
};

// The result becomes part of CSS class names ("media-", "preview-", "content-") and is the key
// given to content_label, so a changed string also needs its style rules and label changed.
const char *kind_name(ContentKind kind)
{
    switch (kind) {
    case ContentKind::MOVIE:
        return "movie";
    case ContentKind::SERIES:
        return "series";
    case ContentKind::EPISODE:
        return "episode";
    default:
        return "live";
    }
}

} // namespace
} // namespace orvalis

using orvalis::CardImpl;

// parent_instance must stay first, since GObject casts between the card and its base types by
// address. The state is behind a pointer because GObject allocates the instance as raw memory and
// runs no C++ constructors for its members.
struct _OrvalisChannelCard {
    GtkButton parent_instance;
    CardImpl *impl;
};

G_DEFINE_FINAL_TYPE(OrvalisChannelCard, orvalis_channel_card, GTK_TYPE_BUTTON)

static void orvalis_channel_card_init(OrvalisChannelCard *self)
{
    // Paired with the delete in finalize. Until create() fills it in, the loader and the widget
    // pointers are null, which cancel_image_loading allows for.
    self->impl = new CardImpl();
}

static void orvalis_channel_card_dispose(GObject *object)
{
    // Comes before the parent's dispose, which lets go of the child widgets: the cancel still
    // stops the spinner. It also removes the timer and the request, both of which hold the card as
    // a plain pointer.
    orvalis::channel_card::cancel_image_loading(GTK_WIDGET(object));
    G_OBJECT_CLASS(orvalis_channel_card_parent_class)->dispose(object);
}

static void orvalis_channel_card_finalize(GObject *object)
{
    // The state lasts until finalize, not just dispose, because handlers and accessors may still
    // reach it through the instance in between.
    delete ORVALIS_CHANNEL_CARD(object)->impl;
    G_OBJECT_CLASS(orvalis_channel_card_parent_class)->finalize(object);
}

static void orvalis_channel_card_class_init(OrvalisChannelCardClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = orvalis_channel_card_dispose;
    G_OBJECT_CLASS(klass)->finalize = orvalis_channel_card_finalize;
}

namespace orvalis::channel_card {
namespace {

CardImpl &impl_of(GtkWidget *card)
{
    return *ORVALIS_CHANNEL_CARD(card)->impl;
}

// A null texture means there is no picture: the spinner goes, has_picture stays false, and the
// next mapping tries again.
void show_texture(GtkWidget *card, GdkTexture *texture)
{
    CardImpl &impl = impl_of(card);
    // Cleared before the early returns, because the request is over in each case. Left set, it
    // would block on_map from loading again.
    impl.request.reset();
    if (!gtk_widget_get_mapped(card))
        return;
    gtk_spinner_stop(GTK_SPINNER(impl.spinner));
    gtk_widget_set_visible(impl.spinner, false);
    if (!texture)
        return;
    gtk_picture_set_paintable(GTK_PICTURE(impl.picture), GDK_PAINTABLE(texture));
    impl.has_picture = true;
    gtk_widget_set_visible(impl.shade, true);
    gtk_widget_add_css_class(impl.picture, "has-preview");
}

// The timer holds no reference on the card. The pointer is good because cancel_image_loading
// removes the timer before the card goes away.
gboolean load_cover(gpointer data)
{
    GtkWidget *card = GTK_WIDGET(data);
    CardImpl &impl = impl_of(card);
    impl.image_source = 0;
    if (!gtk_widget_get_mapped(card))
        return G_SOURCE_REMOVE;
    // The callback never outlives the card: unmapping and dispose cancel it.
    impl.request = impl.loader->load(impl.cover, [card](GdkTexture *texture) {
        guarded(G_LOG_DOMAIN, "card cover", [&] { show_texture(card, texture); });
    });
    return G_SOURCE_REMOVE;
}

// Starts a load only if there is a cover, none is placed yet and neither stage is running. A card
// mapped and unmapped within IMAGE_LOAD_DELAY_MS has its timer removed by on_unmap, so the loader
// is not called for it.
void on_map(GtkWidget *card, gpointer)
{
    CardImpl &impl = impl_of(card);
    if (impl.cover.empty() || impl.has_picture || impl.request || impl.image_source)
        return;
    // Cards that only pass by under a scroll never ask for their cover.
    impl.image_source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, IMAGE_LOAD_DELAY_MS, load_cover, card, nullptr);
    // The spinner runs during the delay as well, so the wait is visible from the moment of
    // mapping.
    gtk_widget_set_visible(impl.spinner, true);
    gtk_spinner_start(GTK_SPINNER(impl.spinner));
}

void on_unmap(GtkWidget *card, gpointer)
{
    // Without a cover on_map starts nothing, so there is nothing to cancel.
    if (!impl_of(card).cover.empty())
        cancel_image_loading(card);
}

// Returning false tells GTK to show no tooltip, which keeps an empty bubble from appearing.
gboolean on_query_tooltip(GtkWidget *card, int, int, gboolean, GtkTooltip *tooltip, gpointer)
{
    const std::string &text = impl_of(card).shown_tooltip;
    if (text.empty())
        return false;
    gtk_tooltip_set_text(tooltip, text.c_str());
    return true;
}

void on_secondary_press(GtkGestureClick *gesture, int, double x, double y, gpointer)
{
    GtkWidget *card = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
    // Claiming the press denies it to gestures further up the widget tree, so one click is not
    // handled twice.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    // on_menu can be called without a test here and in on_long_press, since create() adds these
    // gestures only when it is set. The coordinates are relative to the card.
    guarded(G_LOG_DOMAIN, "card menu", [&] { impl_of(card).on_menu(card, x, y); });
}

void on_long_press(GtkGestureLongPress *gesture, double x, double y, gpointer)
{
    GtkWidget *card = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
    guarded(G_LOG_DOMAIN, "card menu", [&] { impl_of(card).on_menu(card, x, y); });
}

// Needs impl.cover already set and must run before set_guide and set_download_state, which use the
// widgets stored here. Overlays stack in the order they are added, above the picture. The kind
// badge takes the top start corner, the rating or number the top end, the download pill the bottom
// start and the guide strip the bottom edge.
GtkWidget *build_art(CardImpl &impl, const EntryView &entry, ContentKind kind,
                     const Options &options)
{
    const char *name = kind_name(kind);
    GtkWidget *overlay = gtk_overlay_new();
    gtk_widget_add_css_class(overlay, "channel-art");
    gtk_widget_set_overflow(overlay, GTK_OVERFLOW_HIDDEN);

    impl.picture = gtk_picture_new();
    gtk_widget_add_css_class(impl.picture, "channel-preview");
    gtk_widget_add_css_class(impl.picture, (std::string("preview-") + name).c_str());
    // Without this the natural size of a large cover would become the minimum size of the card.
    gtk_picture_set_can_shrink(GTK_PICTURE(impl.picture), true);
    gtk_widget_set_hexpand(impl.picture, true);
    gtk_widget_set_vexpand(impl.picture, true);
    // CONTAIN shows a live channel's whole image with room around it; COVER fills the art of the
    // other kinds and crops what does not fit.
    gtk_picture_set_content_fit(GTK_PICTURE(impl.picture), kind == ContentKind::LIVE
                                                               ? GTK_CONTENT_FIT_CONTAIN
                                                               : GTK_CONTENT_FIT_COVER);
    gtk_overlay_set_child(GTK_OVERLAY(overlay), impl.picture);

    impl.shade = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(impl.shade, "preview-shade");
    // Pointer events pass through to what lies below, so the layer does not get in the way of the
    // button.
    gtk_widget_set_can_target(impl.shade, false);
    // Hidden until show_texture places a picture under it.
    gtk_widget_set_visible(impl.shade, false);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), impl.shade);

    impl.spinner = gtk_spinner_new();
    gtk_widget_add_css_class(impl.spinner, "art-spinner");
    gtk_widget_set_halign(impl.spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(impl.spinner, GTK_ALIGN_CENTER);
    // Visible from the start on cards with a cover, but it only turns once on_map starts it.
    gtk_widget_set_visible(impl.spinner, !impl.cover.empty());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), impl.spinner);

    if (options.show_kind_badge) {
        GtkWidget *badge = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(4));
        gtk_widget_add_css_class(badge, "live-pill");
        gtk_widget_add_css_class(badge, (std::string("content-") + name).c_str());
        gtk_widget_set_halign(badge, GTK_ALIGN_START);
        gtk_widget_set_valign(badge, GTK_ALIGN_START);
        GtkWidget *dot = gtk_label_new("●");
        gtk_widget_add_css_class(dot, "live-dot");
        gtk_box_append(GTK_BOX(badge), dot);
        // The label is UTF-8 and may hold accented letters, which a bytewise upper-casing would
        // miss. The call returns a new string, held by GCharPtr.
        GCharPtr upper(g_utf8_strup(content_label(name).c_str(), -1));
        gtk_box_append(GTK_BOX(badge), gtk_label_new(upper.get()));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), badge);
    }

    if (kind == ContentKind::LIVE) {
        impl.guide_strip = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(3));
        gtk_widget_add_css_class(impl.guide_strip, "guide-strip");
        gtk_widget_set_can_target(impl.guide_strip, false);
        gtk_widget_set_valign(impl.guide_strip, GTK_ALIGN_END);
        impl.guide_title = gtk_label_new(nullptr);
        gtk_widget_add_css_class(impl.guide_title, "guide-strip-title");
        gtk_label_set_xalign(GTK_LABEL(impl.guide_title), 0);
        gtk_label_set_ellipsize(GTK_LABEL(impl.guide_title), PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(GTK_LABEL(impl.guide_title), true);
        gtk_box_append(GTK_BOX(impl.guide_strip), impl.guide_title);
        impl.guide_progress = gtk_progress_bar_new();
        gtk_widget_add_css_class(impl.guide_progress, "guide-progress");
        gtk_box_append(GTK_BOX(impl.guide_strip), impl.guide_progress);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), impl.guide_strip);
    }

    // Built for every card, whatever its download state; set_download_state decides whether it
    // shows.
    impl.pill = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(4));
    gtk_widget_add_css_class(impl.pill, "download-pill");
    gtk_widget_set_can_target(impl.pill, false);
    gtk_widget_set_halign(impl.pill, GTK_ALIGN_START);
    gtk_widget_set_valign(impl.pill, GTK_ALIGN_END);
    gtk_box_append(GTK_BOX(impl.pill), gtk_image_new_from_icon_name("folder-download-symbolic"));
    impl.pill_label = gtk_label_new(nullptr);
    gtk_box_append(GTK_BOX(impl.pill), impl.pill_label);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), impl.pill);

    std::string rating = _format_rating(entry.rating());
    GtkWidget *corner = nullptr;
    // The two branches cover different kinds, so one corner widget is enough. A film without a
    // rating gets nothing there even if it has a number, and a number that strips to nothing gives
    // no pill.
    if ((kind == ContentKind::MOVIE || kind == ContentKind::SERIES) && !rating.empty()) {
        corner = gtk_label_new(rating.c_str());
        gtk_widget_add_css_class(corner, "rating-pill");
        _set_tooltip_text(corner, _("Calificación sobre 10"));
    } else if ((kind == ContentKind::LIVE || kind == ContentKind::EPISODE) &&
               !strip_text(entry.number()).empty()) {
        // Copied into a std::string because GTK needs null-terminated text.
        corner = gtk_label_new(std::string(strip_text(entry.number())).c_str());
        gtk_widget_add_css_class(corner, "number-pill");
    }
    if (corner) {
        gtk_widget_set_halign(corner, GTK_ALIGN_END);
        gtk_widget_set_valign(corner, GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), corner);
    }

    // The ratio depends on the kind and not on the loaded picture.
    GtkWidget *frame = media_aspect_frame_new(art_ratio(kind), overlay);
    gtk_widget_add_css_class(frame, "channel-art-frame");
    return frame;
}

// The star is decided here once and no setter changes it, so a card whose favourite state changes
// has to be created anew.
GtkWidget *build_info(const EntryView &entry, ContentKind kind, bool favorite)
{
    GtkWidget *info = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, px(8));
    gtk_widget_add_css_class(info, "card-info");
    GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, px(2));
    gtk_widget_set_hexpand(texts, true);
    GtkWidget *name = gtk_label_new(std::string(entry.name()).c_str());
    gtk_widget_add_css_class(name, "channel-name");
    GtkWidget *line = gtk_label_new(card_secondary_line(entry, current_calendar_year()).c_str());
    gtk_widget_add_css_class(line, "channel-group");
    for (GtkWidget *label : {name, line}) {
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // With the single-line mode below, this keeps a long name from widening the card or adding
        // a line to it.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(GTK_LABEL(label), true);
        gtk_box_append(GTK_BOX(texts), label);
    }
    gtk_box_append(GTK_BOX(info), texts);
    if (kind == ContentKind::SERIES) {
        GtkWidget *icon = gtk_image_new_from_icon_name("view-list-symbolic");
        gtk_widget_add_css_class(icon, "series-indicator");
        _set_tooltip_text(icon, _("Ver temporadas y episodios"));
        gtk_box_append(GTK_BOX(info), icon);
    }
    if (favorite) {
        GtkWidget *icon = gtk_image_new_from_icon_name("starred-symbolic");
        gtk_widget_add_css_class(icon, "favorite-indicator");
        _set_tooltip_text(icon, _("Favorito"));
        gtk_box_append(GTK_BOX(info), icon);
    }
    return info;
}

} // namespace

// Returns a floating widget, which the container that takes it will own. The loader is kept by
// address. The order of the steps matters: the cover before build_art, then the widgets and the
// base texts before the two setters.
GtkWidget *create(const EntryView &entry, MediaImageLoader &loader, Options options)
{
    GtkWidget *card = GTK_WIDGET(g_object_new(ORVALIS_TYPE_CHANNEL_CARD, nullptr));
    CardImpl &impl = impl_of(card);
    impl.loader = &loader;
    impl.index = entry.index();
    impl.cover = std::string(strip_text(entry.logo()));
    ContentKind kind = card_kind(entry.kind());
    gtk_button_set_has_frame(GTK_BUTTON(card), false);
    gtk_widget_add_css_class(card, "channel-card");
    gtk_widget_add_css_class(card, (std::string("media-") + kind_name(kind)).c_str());
    // The grid's item takes the keyboard focus; the card is for the pointer.
    gtk_widget_set_focusable(card, false);

    GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), build_art(impl, entry, kind, options));
    gtk_box_append(GTK_BOX(column), build_info(entry, kind, options.favorite));
    gtk_button_set_child(GTK_BUTTON(card), column);
    impl.tooltip = card_tooltip(entry);
    impl.accessible_label =
        card_accessible_label(entry, options.favorite, options.download_status == "done");
    // Called even without a guide, because this is what hides a live card's strip and gives the
    // card its accessible label.
    set_guide(card, options.guide, options.now);
    set_download_state(card, options.download_status);

    // Without a handler neither gesture is added, and open_menu does nothing.
    if (options.on_menu) {
        impl.on_menu = std::move(options.on_menu);
        GtkGesture *click = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_SECONDARY);
        g_signal_connect(click, "pressed", G_CALLBACK(on_secondary_press), nullptr);
        // The widget takes ownership of the controller, so there is no unref here.
        gtk_widget_add_controller(card, GTK_EVENT_CONTROLLER(click));
        GtkGesture *press = gtk_gesture_long_press_new();
        // Limited to touch, so holding a mouse button down does not open the menu.
        gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(press), true);
        g_signal_connect(press, "pressed", G_CALLBACK(on_long_press), nullptr);
        gtk_widget_add_controller(card, GTK_EVENT_CONTROLLER(press));
    }
    // The tooltip is asked for when shown: a guide refresh changes those of
    // every live card on screen, and each set would cost a round trip to
    // the display server.
    gtk_widget_set_has_tooltip(card, true);
    g_signal_connect(card, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
    // Connected before the card is handed out, so the first mapping already starts the cover.
    g_signal_connect(card, "map", G_CALLBACK(on_map), nullptr);
    g_signal_connect(card, "unmap", G_CALLBACK(on_unmap), nullptr);
    return card;
}

Catalog::Index index(GtkWidget *card)
{
    return impl_of(card).index;
}

// A status whose pill text is empty hides the pill and leaves its old label in place, unseen.
// Adding or removing the class twice has no further effect, so the same status may be set
// repeatedly.
void set_download_state(GtkWidget *card, std::string_view status)
{
    CardImpl &impl = impl_of(card);
    DownloadPill pill = download_pill(status);
    gtk_widget_set_visible(impl.pill, !pill.text.empty());
    if (pill.text.empty())
        return;
    gtk_label_set_text(GTK_LABEL(impl.pill_label), pill.text.c_str());
    _set_tooltip_text(impl.pill, pill.tooltip);
    if (status == "done")
        gtk_widget_remove_css_class(impl.pill, "pending");
    else
        gtk_widget_add_css_class(impl.pill, "pending");
}

// Can be called at any time after create(). Cards without a strip ignore the guide and just get
// their base texts. A guide with no current programme hides the strip but may still add lines to
// the tooltip.
void set_guide(GtkWidget *card, const std::optional<NowAndNext> &guide, int64_t now)
{
    CardImpl &impl = impl_of(card);
    // Starting from the base texts keeps the guide's lines from piling up over repeated calls.
    std::string tooltip = impl.tooltip;
    std::string label = impl.accessible_label;
    bool on_now = guide && guide->now;
    if (impl.guide_strip) {
        // The strip is always laid out and only shown or hidden by its
        // opacity: a guide reaching the cards on screen then costs a redraw
        // of their strips, not a new style and layout for each of them.
        if (impl.strip_shown != int(on_now)) {
            impl.strip_shown = on_now;
            gtk_widget_set_opacity(impl.guide_strip, on_now ? 1 : 0);
            // What the strip shows is in the card's label; unseen, it is
            // not read out either.
            gtk_accessible_update_state(GTK_ACCESSIBLE(impl.guide_strip),
                                        GTK_ACCESSIBLE_STATE_HIDDEN, !on_now, -1);
        }
        _set_label_text(impl.guide_title, on_now ? guide->now->title : std::string());
        double fraction = on_now ? slot_progress(*guide->now, now) : 0;
        // As time passes this runs again and again, and an unchanged fraction is not set anew.
        if (fraction != gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(impl.guide_progress)))
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(impl.guide_progress), fraction);
        // With the base label "Canal 5" and the title "Noticias", the untranslated label reads
        // "Canal 5. En emisión: Noticias, " followed by the times.
        if (on_now)
            label +=
                ". " + format(format(_("En emisión: {title}, {times}"), "title", guide->now->title),
                              "times", guide_slot_times(*guide->now));
        if (guide) {
            // A blank line separates the guide from the base tooltip. With an empty base the
            // guide's lines stand alone, without leading line breaks.
            std::string lines = guide_card_tooltip(*guide);
            if (!lines.empty())
                tooltip += (tooltip.empty() ? "" : "\n\n") + lines;
        }
    }
    impl.shown_tooltip = std::move(tooltip);
    // Only a changed label is passed on to the accessibility layer. shown_label starts empty, so
    // the first label that has text is always sent.
    if (label != impl.shown_label) {
        impl.shown_label = label;
        gtk_accessible_update_property(GTK_ACCESSIBLE(card), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       label.c_str(), -1);
    }
}

// The reference holds the text until the next set_guide changes it, and is valid only as long as
// the card's state exists.
const std::string &tooltip(GtkWidget *card)
{
    return impl_of(card).shown_tooltip;
}

// Handles both stages of a load, the waiting timer and the running request, and does nothing for a
// stage that is not active. Afterwards on_map is free to start over.
void cancel_image_loading(GtkWidget *card)
{
    CardImpl &impl = impl_of(card);
    // The id is zeroed in the same step as the removal, so a later call cannot remove a source
    // that is already gone.
    if (impl.image_source)
        g_source_remove(std::exchange(impl.image_source, 0));
    if (impl.request) {
        if (impl.loader)
            impl.loader->cancel(impl.request);
        impl.request.reset();
    }
    // Null on a card whose art was not built yet. The spinner is stopped but not hidden; the next
    // on_map starts it again.
    if (impl.spinner)
        gtk_spinner_stop(GTK_SPINNER(impl.spinner));
}

// Opens the menu without a pointer position, at the card's centre: a card of 180 by 240 gives (90,
// 120).
void open_menu(GtkWidget *card)
{
    CardImpl &impl = impl_of(card);
    if (impl.on_menu)
        impl.on_menu(card, gtk_widget_get_width(card) / 2.0, gtk_widget_get_height(card) / 2.0);
}

} // namespace orvalis::channel_card
