/*
 * Forwards each request to GTK's application inhibitor, for the idle state only.
 */
#include "app/player/idle_session_backend.h"

namespace orvalis {

SessionBackend::SessionBackend(GtkApplication *application, GtkWindow *window)
    : _application(retain(application)), _window(window)
{}

// GTK returns 0 when it cannot inhibit, which IdleGuard reads as a refusal before trying the next
// back-end.
uint32_t SessionBackend::inhibit(const std::string &reason)
{
    return gtk_application_inhibit(_application.get(), _window, GTK_APPLICATION_INHIBIT_IDLE,
                                   reason.c_str());
}

void SessionBackend::uninhibit(uint32_t cookie)
{
    gtk_application_uninhibit(_application.get(), cookie);
}

} // namespace orvalis
