#pragma once

#include <string>

#include <adwaita.h>

namespace orvalis {

class WindowImpl;

// Builds and presents the preferences dialog over `window`; every change is
// stored at once.  Returns the dialog (owned by the window it is presented on).
AdwDialog *show_preferences(WindowImpl &window);

// Where a remembered provider password goes, by platform (the subtitle of
// the provider dialog's "Recordar contraseña" row).
std::string _keyring_hint();

} // namespace orvalis
