#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include <gtk/gtk.h>

namespace orvalis {

// Runs `work` once after `ms` milliseconds on the main loop; the returned
// source id removes it.  Exceptions are logged, never passed to GLib.
guint timeout_once(guint ms, std::function<void()> work);
// Runs `work` every `ms` milliseconds while it returns true.
guint timeout_repeat(guint ms, std::function<bool()> work);
// Removes a source and zeroes its id; nothing for 0.
void remove_source(guint &source);
// Adds each CSS class to `widget`, which it returns.
GtkWidget *with_classes(GtkWidget *widget, std::initializer_list<const char *> classes);

} // namespace orvalis
