/*
 * Sends Inhibit and UnInhibit to the desktop's screen saver through call(), a blocking helper that
 * turns a missing bus or a failed call into IdleError.
 */
#include "app/player/idle_screensaver_backend.h"

#include <gio/gio.h>

namespace orvalis {

namespace {

using ErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// Consumes the floating `arguments` on every path; the caller must unref the result.
GVariant *call(const char *method, GVariant *arguments, const GVariantType *reply)
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ErrorPtr owned(error, g_error_free);
        // No D-Bus call will take the floating arguments here, so they are sunk and freed by hand.
        g_variant_unref(g_variant_ref_sink(arguments));
        throw IdleError(owned ? owned->message : "no session bus");
    }
    GVariant *result = g_dbus_connection_call_sync(
        bus, SCREENSAVER_NAME, SCREENSAVER_PATH, SCREENSAVER_NAME, method, arguments, reply,
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!result) {
        ErrorPtr owned(error, g_error_free);
        throw IdleError(owned ? owned->message : "no answer");
    }
    return result;
}

} // namespace

uint32_t ScreenSaverBackend::inhibit(const std::string &reason)
{
    // GLib checks the reply against "(u)" and reports another type as an error, so the unpacking
    // below can rely on it.
    GVariant *result =
        call("Inhibit", g_variant_new("(ss)", _application_name.c_str(), reason.c_str()),
             G_VARIANT_TYPE("(u)"));
    guint32 cookie = 0;
    g_variant_get(result, "(u)", &cookie);
    g_variant_unref(result);
    return cookie;
}

void ScreenSaverBackend::uninhibit(uint32_t cookie)
{
    g_variant_unref(call("UnInhibit", g_variant_new("(u)", cookie), nullptr));
}

} // namespace orvalis
