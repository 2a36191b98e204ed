#include "app/shell/widget_helpers.h"

#include "app/shell/zoom.h"
#include "base/language.h"
#include "base/timing.h"
#include "state/paths.h"

namespace orvalis {

GtkWidget *_label(const std::string &text, float xalign,
                  std::initializer_list<const char *> classes)
{
    GtkWidget *label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    for (const char *name : classes)
        if (name && *name)
            gtk_widget_add_css_class(label, name);
    return label;
}

GtkWidget *_icon_button(const char *icon, const std::string &tooltip, const char *style_class)
{
    GtkWidget *button = gtk_button_new_from_icon_name(icon);
    _set_tooltip(button, tooltip);
    if (style_class && *style_class)
        gtk_widget_add_css_class(button, style_class);
    return button;
}

void _set_tooltip(GtkWidget *widget, const std::string &tooltip)
{
    gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tooltip.c_str(), -1);
}

std::string _primary_modifier()
{
    // "<Primary>" is read as Control on every system, so macOS names Meta.
    return IS_MACOS ? "<Meta>" : "<Control>";
}

std::string _shortcut(const std::string &key, bool shift)
{
    if (IS_MACOS)
        return std::string(shift ? "⇧" : "") + "⌘" + key;
    return "Ctrl+" + (shift ? _("Mayús") + "+" : std::string()) + key;
}

void _trace_after_paint(GtkWidget *widget, const char *event, int64_t start_ns)
{
    if (!timing_enabled())
        return;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(widget);
    if (!clock) {
        report_timing(event, double(timing_now_ns() - start_ns) / 1e6);
        return;
    }
    struct Pending {
        const char *event;
        int64_t start;
        gulong handler = 0;
    };
    auto *pending = new Pending{event, start_ns};
    pending->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *clock, Pending *pending) {
            report_timing(pending->event, double(timing_now_ns() - pending->start) / 1e6);
            g_signal_handler_disconnect(clock, pending->handler);
        }),
        pending, [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); },
        GConnectFlags(0));
    gtk_widget_queue_draw(widget);
}

void _zoom_dialog(AdwDialog *dialog)
{
    if (!dialog || level() == 1.0)
        return;
    int width = adw_dialog_get_content_width(dialog);
    if (width > 0)
        adw_dialog_set_content_width(dialog, px(width));
}

gboolean _grab_focus_once(gpointer widget)
{
    if (widget)
        gtk_widget_grab_focus(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

} // namespace orvalis
