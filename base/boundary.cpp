/*
 * Rethrows the exception handed over by guarded to read its text, then logs it at GLib's critical
 * level under the caller's domain.
 */
#include "base/boundary.h"

#include <exception>

#include <glib.h>

namespace orvalis {

void log_boundary_error(const char *domain, const char *where, std::exception_ptr error) noexcept
{
    const char *what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    g_log(domain, G_LOG_LEVEL_CRITICAL, "%s: %s", where, what);
}

} // namespace orvalis
