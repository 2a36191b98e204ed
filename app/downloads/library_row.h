#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "downloads/local_library.h"

namespace orvalis {

struct LibraryRowActions {
    std::function<void(const LibraryEntry &)> open;
    std::function<void(const std::string &id)> open_folder;
    std::function<void(const std::string &id)> remove;
};

// The content of one local-library row in a list view: made once by the
// list's factory (floating until the list item takes it) and bound to each
// entry it shows.  The entry belongs to the list's model, which keeps it
// while the row is bound; buttons and the menu copy it before acting.
GtkWidget *library_row_new(const LibraryRowActions &actions);
// nullptr when the row is unbound.
void library_row_bind(GtkWidget *row, const LibraryEntry *entry);
const LibraryEntry *library_row_entry(GtkWidget *row);
// The sentence a screen reader hears for the row: title, then detail.
std::string library_row_label(const LibraryEntry &entry);

} // namespace orvalis
