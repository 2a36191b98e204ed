#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

namespace orvalis {

class WindowImpl;

// The catalogue area: the page that shows the current source's entries, its
// empty page, and the operations other areas call when the catalogue changes.
class CatalogPage
{
  public:
    explicit CatalogPage(WindowImpl &window);
    CatalogPage(const CatalogPage &) = delete;
    CatalogPage &operator=(const CatalogPage &) = delete;

    // The page's root widget, floating until the window's stack takes it.
    GtkWidget *widget() const { return GTK_WIDGET(_stack); }

    // The window actions of the catalogue.
    void install_actions();

    // The page's content for the current Library.
    void refresh_library(bool reset_view = true);
    // The widgets are going away with the window.
    void dispose() { _disposed = true; }

  private:
    GtkWidget *_build_empty_page();

    WindowImpl &_window;
    GtkStack *_stack = nullptr;
    AdwStatusPage *_summary_page = nullptr;
    bool _disposed = false;
};

} // namespace orvalis
