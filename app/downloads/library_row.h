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

// A new activatable row for one local-library entry (floating until the
// list box takes it).  The row keeps a copy of its entry; `library_row_entry`
// reads it back when the row is activated.
GtkWidget *library_row_new(const LibraryEntry &entry, const LibraryRowActions &actions);
const LibraryEntry *library_row_entry(GtkListBoxRow *row);

} // namespace orvalis
