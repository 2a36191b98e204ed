/*
 * Builds and updates GTK widgets for the shell: labels, icon buttons, tooltips, dialogs and
 * shortcut names. The functions keep no global state. What must outlast a call hangs on the widget
 * as object data, or travels in a heap record freed along with its signal handler or async call.
 * Tooltip and label texts are compared with the current one first, so repeating a value costs
 * little. Everything here touches GTK objects and belongs on the main thread.
 */
#include "app/shell/widget_helpers.h"

#include "app/shell/zoom.h"
#include "base/boundary.h"
#include "base/gobject_ptr.h"
#include "base/language.h"
#include "base/timing.h"
#include "state/paths.h"

namespace orvalis {

GtkWidget *_label(const std::string &text, float xalign,
                  std::initializer_list<const char *> classes)
{
    GtkWidget *label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    // Null and empty names are skipped, so a caller can pass a class that applies only sometimes.
    for (const char *name : classes)
        if (name && *name)
            gtk_widget_add_css_class(label, name);
    return label;
}

GtkWidget *_icon_button(const char *icon, const std::string &tooltip, const char *style_class)
{
    GtkWidget *button = gtk_button_new_from_icon_name(icon);
    // An icon has no text to read out, so the tooltip also becomes the accessible label.
    _set_tooltip(button, tooltip);
    if (style_class && *style_class)
        gtk_widget_add_css_class(button, style_class);
    return button;
}

void _set_tooltip(GtkWidget *widget, const std::string &tooltip)
{
    // This may return early on an unchanged text, but the accessible label below is written on
    // each call.
    _set_tooltip_text(widget, tooltip);
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tooltip.c_str(), -1);
}

void _set_tooltip_text(GtkWidget *widget, const std::string &tooltip)
{
    const char *shown = gtk_widget_get_tooltip_text(widget);
    // GTK returns null for no tooltip, which counts as equal to an empty string here.
    if (shown ? tooltip == shown : tooltip.empty())
        return;
    // A widget not placed yet has no pointer to look for: hidden for the
    // moment, it skips the round trip.
    bool quiet = !gtk_widget_get_parent(widget) && gtk_widget_get_visible(widget);
    // Only a widget that was visible is hidden, so one the caller had hidden stays hidden
    // afterwards.
    if (quiet)
        gtk_widget_set_visible(widget, false);
    gtk_widget_set_tooltip_text(widget, tooltip.empty() ? nullptr : tooltip.c_str());
    if (quiet)
        gtk_widget_set_visible(widget, true);
}

namespace {

constexpr const char *TOOLTIP_KEY = "orvalis-tooltip-on-request";

} // namespace

// The first call stores a string on the widget and connects one handler; later calls only replace
// the string, which the handler reads when the pointer rests on the widget.
void _set_tooltip_on_request(GtkWidget *widget, const std::string &tooltip)
{
    auto *kept = static_cast<std::string *>(g_object_get_data(G_OBJECT(widget), TOOLTIP_KEY));
    if (!kept) {
        kept = new std::string();
        // The widget owns the string from here on: the destroy callback deletes it together with
        // the widget's data.
        g_object_set_data_full(G_OBJECT(widget), TOOLTIP_KEY, kept,
                               [](gpointer text) { delete static_cast<std::string *>(text); });
        // Connected only when the string is created, so repeated calls never stack up handlers.
        g_signal_connect(widget, "query-tooltip",
                         G_CALLBACK(+[](GtkWidget *widget, int, int, gboolean, GtkTooltip *tooltip,
                                        gpointer) -> gboolean {
                             auto *text = static_cast<std::string *>(
                                 g_object_get_data(G_OBJECT(widget), TOOLTIP_KEY));
                             // Returning false tells GTK to show nothing.
                             if (!text || text->empty())
                                 return false;
                             gtk_tooltip_set_text(tooltip, text->c_str());
                             return true;
                         }),
                         nullptr);
    } else if (*kept == tooltip) {
        // Only a repeated text ends here. A first call goes on even with an empty text, so the
        // flag and the description are set once.
        return;
    }
    *kept = tooltip;
    // GTK emits "query-tooltip" only while this flag is set, so an empty text also stops the
    // asking.
    gtk_widget_set_has_tooltip(widget, !tooltip.empty());
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   tooltip.c_str(), -1);
}

void _set_label_text(GtkWidget *label, const std::string &text)
{
    if (text != gtk_label_get_text(GTK_LABEL(label)))
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

std::string _markup_of(const std::string &text)
{
    // Returns a new string that must go back through g_free. In "A & B" the ampersand becomes its
    // five-character entity, and the rest stays as it is.
    char *escaped = g_markup_escape_text(text.c_str(), -1);
    std::string markup = escaped;
    g_free(escaped);
    return markup;
}

// The response signal later carries either "cancel" or `action`, so `action` must be a different
// id from "cancel".
AdwAlertDialog *_destructive_question(const std::string &heading, const std::string &body,
                                      const std::string &keep_label, const char *action,
                                      const std::string &action_label)
{
    AdwAlertDialog *alert = ADW_ALERT_DIALOG(adw_alert_dialog_new(heading.c_str(), body.c_str()));
    adw_alert_dialog_add_response(alert, "cancel", keep_label.c_str());
    adw_alert_dialog_add_response(alert, action, action_label.c_str());
    adw_alert_dialog_set_response_appearance(alert, action, ADW_RESPONSE_DESTRUCTIVE);
    adw_alert_dialog_set_default_response(alert, "cancel");
    adw_alert_dialog_set_close_response(alert, "cancel");
    return alert;
}

std::string _primary_modifier()
{
    // "<Primary>" is read as Control on every system, so macOS names Meta.
    return IS_MACOS ? "<Meta>" : "<Control>";
}

// The word for Shift is translated at the time of the call, so a text built before a language
// change keeps the old word.
std::string _shortcut(const std::string &key, bool shift)
{
    if (IS_MACOS)
        return std::string(shift ? "⇧" : "") + "⌘" + key;
    return "Ctrl+" + (shift ? _("Mayús") + "+" : std::string()) + key;
}

void _trace_after_paint(GtkWidget *widget, const char *event, int64_t start_ns)
{
    // With the trace off nothing is allocated or connected, and no extra frame is drawn.
    if (!timing_enabled())
        return;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(widget);
    if (!clock) {
        // Nanoseconds become milliseconds: 16,700,000 is reported as 16.7.
        report_timing(event, double(timing_now_ns() - start_ns) / 1e6);
        return;
    }
    struct Pending {
        const char *event;
        int64_t start;
        gulong handler = 0;
    };
    auto *pending = new Pending{event, start_ns};
    // The id is stored after connecting; the signal cannot arrive in between, since frames are
    // painted from the same main loop.
    pending->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *clock, Pending *pending) {
            report_timing(pending->event, double(timing_now_ns() - pending->start) / 1e6);
            // Disconnecting makes the report happen once and releases the closure, whose notifier
            // deletes `pending`. Nothing may read the record after this.
            g_signal_handler_disconnect(clock, pending->handler);
        }),
        pending, [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); },
        GConnectFlags(0));
    // Without a queued draw an idle window might paint no frame, and the report would wait for an
    // unrelated one.
    gtk_widget_queue_draw(widget);
}

bool _draws_with_cairo(GtkWidget *widget)
{
    // A widget outside a window has no native, and an unrealized window has no renderer; both give
    // false.
    GtkNative *native = gtk_widget_get_native(widget);
    GskRenderer *renderer = native ? gtk_native_get_renderer(native) : nullptr;
    return renderer && GSK_IS_CAIRO_RENDERER(renderer);
}

void _zoom_dialog(AdwDialog *dialog)
{
    // The width is read back from the dialog and scaled in place, so a second call would scale it
    // again: call this once per dialog.
    if (!dialog || level() == 1.0)
        return;
    int width = adw_dialog_get_content_width(dialog);
    // A dialog with no width set reports -1 and keeps its natural size.
    if (width > 0)
        adw_dialog_set_content_width(dialog, px(width));
}

gboolean _grab_focus_once(gpointer widget)
{
    // No reference is taken, so the widget must still exist when the idle callback runs.
    if (widget)
        gtk_widget_grab_focus(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

void _open_one_file(GtkFileDialog *dialog, GtkFileFilter *filter, GtkWindow *parent,
                    GCancellable *cancellable, Lifetime::Token token,
                    std::function<void(std::optional<std::string> path)> done)
{
    auto filters = adopt(g_list_store_new(GTK_TYPE_FILE_FILTER));
    // The list store takes its own reference; the caller keeps the one it holds on `filter`.
    g_list_store_append(filters.get(), filter);
    gtk_file_dialog_set_filters(dialog, G_LIST_MODEL(filters.get()));
    gtk_file_dialog_set_default_filter(dialog, filter);
    // What the call carries back: the token is checked before anything is
    // touched, since the call may end after its owner is gone.
    struct Pending {
        Lifetime::Token token;
        std::function<void(std::optional<std::string>)> done;
    };
    gtk_file_dialog_open(
        dialog, parent, cancellable,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            // Takes the record back from the C callback, so each return below frees it.
            std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
            // Finished before the token check, so a chosen file is released even when the owner is
            // gone. Cancelling and errors both give null.
            auto file =
                adopt(gtk_file_dialog_open_finish(GTK_FILE_DIALOG(source), result, nullptr));
            if (!pending->token.is_current())
                return;
            // A file without a local path, such as one on some remote mounts, gives null here and
            // reaches `done` as nothing.
            GCharPtr local(file ? g_file_get_path(file.get()) : nullptr);
            std::optional<std::string> path;
            if (local)
                path = local.get();
            guarded(G_LOG_DOMAIN, "file dialog", [&] { pending->done(std::move(path)); });
        },
        new Pending{std::move(token), std::move(done)});
}

} // namespace orvalis
