#pragma once

#include <gtk/gtk.h>

#include "app/player/idle_guard.h"
#include "base/gobject_ptr.h"

namespace orvalis {

// GTK's own inhibitor: the session manager, or the portal in a sandbox; a
// power request on Windows.
class SessionBackend final : public IdleBackend
{
  public:
    SessionBackend(GtkApplication *application, GtkWindow *window);
    const char *name() const override { return "SessionBackend"; }
    uint32_t inhibit(const std::string &reason) override;
    void uninhibit(uint32_t cookie) override;

  private:
    GObjectPtr<GtkApplication> _application;
    // The window is not kept alive by its guard; it owns the guard.
    GtkWindow *_window;
};

} // namespace orvalis
