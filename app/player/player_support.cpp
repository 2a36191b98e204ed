/*
 * Runs std::function callbacks from GLib timers: each callback is moved to the heap, called
 * through guarded, and freed by the destroy notify however the source ends, whether it finishes or
 * is removed early.
 */
#include "app/player/player_support.h"

#include <string>

#include "base/boundary.h"

namespace orvalis {

// The caller's copy of the id is not cleared when the timer fires, so `work` has to zero it before
// remove_source sees it again.
guint timeout_once(guint ms, std::function<void()> work)
{
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            guarded(G_LOG_DOMAIN, "player timer", *static_cast<std::function<void()> *>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

guint timeout_repeat(guint ms, std::function<bool()> work)
{
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto again =
                guarded(G_LOG_DOMAIN, "player timer", *static_cast<std::function<bool()> *>(data));
            // An empty result, left by work that threw, counts as true, so one failed tick does
            // not stop the timer.
            return again.value_or(true) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::function<bool()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<bool()> *>(data); });
}

void remove_source(guint &source)
{
    // The id is zeroed before the removal runs, so a repeated call does nothing.
    if (source)
        g_source_remove(std::exchange(source, 0));
}

GtkWidget *with_classes(GtkWidget *widget, std::initializer_list<const char *> classes)
{
    for (const char *name : classes)
        gtk_widget_add_css_class(widget, name);
    return widget;
}

} // namespace orvalis
