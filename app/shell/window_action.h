#pragma once

#include <gio/gio.h>

#include "app/shell/window.h"
#include "base/boundary.h"

namespace orvalis {

// The activate callback of a window action ("win.*") whose entry's user data
// is the window: runs `Act` unless the window is disposed already.
template <void (*Act)(WindowImpl &)>
void window_action(GSimpleAction *, GVariant *, gpointer window)
{
    if (WindowImpl *self = WindowImpl::of(window))
        guarded(G_LOG_DOMAIN, "window action", [self] { Act(*self); });
}

// Adds `entries` to the window; those without a callback are the actions of
// pages not built yet, and stay disabled rather than pretending to work.
void add_window_actions(GtkWindow *window, const GActionEntry *entries, int count);

} // namespace orvalis
