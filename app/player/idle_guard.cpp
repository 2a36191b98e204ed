/*
 * Holds at most one inhibit token, taken by trying the back-ends in order. hold() stores the
 * cookie together with the back-end that granted it, and release() hands it back to that same one.
 * Failures are traced and go no further, so the caller carries on without a token.
 */
#include "app/player/idle_guard.h"

#include <exception>

#include "app/player/idle_screensaver_backend.h"
#include "app/player/idle_session_backend.h"
#include "base/language.h"
#include "player/trace.h"

namespace orvalis {

IdleGuard::IdleGuard(std::vector<std::unique_ptr<IdleBackend>> backends, std::string reason)
    : _backends(std::move(backends)), _reason(std::move(reason))
{}

IdleGuard::~IdleGuard()
{
    // The destructor's body runs before the members are destroyed, so _holder still points to a
    // living back-end.
    release();
}

void IdleGuard::hold()
{
    if (held())
        return;
    // Never what is being watched: the text ends up in session logs.
    std::string reason = _reason.empty() ? _("Reproduciendo un vídeo") : _reason;
    for (auto &backend : _backends) {
        uint32_t cookie = 0;
        try {
            cookie = backend->inhibit(reason);
        } catch (const std::exception &error) {
            trace(std::string("pantalla: ") + backend->name() + " no pudo bloquear el apagado (" +
                  error.what() + ")");
            // A failure, like the zero cookie below, only passes the turn to the next back-end.
            continue;
        }
        if (cookie != 0) {
            _holder = backend.get();
            _cookie = cookie;
            trace(std::string("pantalla: apagado automático bloqueado por ") + backend->name());
            return;
        }
        trace(std::string("pantalla: ") + backend->name() + " devolvió un permiso vacío");
    }
    trace("pantalla: ningún servicio aceptó bloquear el apagado");
}

void IdleGuard::release()
{
    if (!held())
        return;
    // Both fields are cleared before the call: if uninhibit throws, the guard still counts as free
    // and a later hold() asks again.
    IdleBackend *holder = std::exchange(_holder, nullptr);
    uint32_t cookie = std::exchange(_cookie, 0);
    try {
        holder->uninhibit(cookie);
        trace("pantalla: apagado automático restablecido");
    } catch (const std::exception &error) {
        trace(std::string("pantalla: no se pudo liberar el permiso (") + error.what() + ")");
    }
}

std::unique_ptr<IdleGuard> guard_for(GtkWindow *window)
{
    // Without an application the session back-end is left out. The chain may then be empty on
    // Windows, and hold() just traces that nobody accepted.
    std::vector<std::unique_ptr<IdleBackend>> chain;
    GtkApplication *application = window ? gtk_window_get_application(window) : nullptr;
    if (application)
        chain.push_back(std::make_unique<SessionBackend>(application, window));
#ifndef G_OS_WIN32
    chain.push_back(std::make_unique<ScreenSaverBackend>());
#endif
    return std::make_unique<IdleGuard>(std::move(chain));
}

} // namespace orvalis
