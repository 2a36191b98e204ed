#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include <adwaita.h>
#include <gtk/gtk.h>

#include "base/main_loop.h"

namespace orvalis {

// Each returns a new floating widget; the parent it is added to owns it.
GtkWidget *_label(const std::string &text = {}, float xalign = 0,
                  std::initializer_list<const char *> classes = {});
// Its accessible label is its tooltip, as for every icon-only control.
GtkWidget *_icon_button(const char *icon, const std::string &tooltip,
                        const char *style_class = "circular-control");
// Sets the tooltip of a control without visible text, and the same text as
// its accessible label, so screen readers name what the pointer shows.
void _set_tooltip(GtkWidget *widget, const std::string &tooltip);
// Sets a tooltip (none when empty) only when it differs from the one shown.
// GTK asks the display server where the pointer is whenever a shown
// widget's tooltip is set, even to the same text: a blocking round trip on
// X11, which code run on every progress report must not pay.
void _set_tooltip_text(GtkWidget *widget, const std::string &tooltip);
// For a tooltip that follows changing state (a count): the text is kept
// and given when GTK asks for it, so a change costs no round trip even
// while the widget is shown; screen readers read it as the description.
void _set_tooltip_on_request(GtkWidget *widget, const std::string &tooltip);
// Sets a label's text only when it differs: a label given its own text
// again still measures it anew and lays out the window once more.
void _set_label_text(GtkWidget *label, const std::string &text);
// Plain text for the few texts libadwaita always reads as markup (a status
// page's description, a preferences group's title): a search, a name or an
// error from outside then shows as written.
std::string _markup_of(const std::string &text);

// A new floating question whose one action (`action`, labelled
// `action_label`) is destructive: `keep_label` ("cancel") is the default and
// the close response, so Escape or a stray Enter never does the harm.
AdwAlertDialog *_destructive_question(const std::string &heading, const std::string &body,
                                      const std::string &keep_label, const char *action,
                                      const std::string &action_label);

// "<Meta>" on macOS (GTK reports Command as Meta), "<Control>" elsewhere.
std::string _primary_modifier();
// The shortcut as the system writes it: ⇧⌘O on macOS, Ctrl+Mayús+O elsewhere.
std::string _shortcut(const std::string &key, bool shift);

// Runs a file dialog over `parent` with its one `filter`.  `done` gets the
// local path chosen, or nothing, and runs only while `token` is current (a
// window rebuilt or closed meanwhile cancels `cancellable`).
void _open_one_file(GtkFileDialog *dialog, GtkFileFilter *filter, GtkWindow *parent,
                    GCancellable *cancellable, Lifetime::Token token,
                    std::function<void(std::optional<std::string> path)> done);

// With the timing trace on, reports `event` from `start_ns` to the end of
// the next frame `widget`'s window paints (at once when it has no frame
// clock).  `event` must outlive that frame: a string literal.
void _trace_after_paint(GtkWidget *widget, const char *event, int64_t start_ns);

// Whether the realized `widget`'s window draws through the cairo renderer,
// which does all its work on the processor.
bool _draws_with_cairo(GtkWidget *widget);

// Scales a dialog's content width by the zoom level.
void _zoom_dialog(AdwDialog *dialog);
// Focuses `widget` (a GtkWidget); returns G_SOURCE_REMOVE, for g_idle_add.
gboolean _grab_focus_once(gpointer widget);

} // namespace orvalis
