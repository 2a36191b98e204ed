/*
 * Serves a small screen saver interface on the session bus and keeps a list of the calls it gets.
 * The constructor starts a thread that connects, registers the object, takes the bus name and then
 * runs its own main loop, where the calls are handled. The test's thread reads the list through
 * methods that share one lock with the handler. The destructor ends the loop and joins the thread
 * before it frees the loop and its context.
 */
#include "tests/app/screensaver_service.h"

#include <chrono>

namespace orvalis::test {

namespace {

constexpr const char *XML = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg direction="in" type="s"/><arg direction="in" type="s"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="UnInhibit"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

} // namespace

ScreenSaverService::ScreenSaverService()
{
    _context = g_main_context_new();
    _loop = g_main_loop_new(_context, false);
    _thread = std::thread([this] { _run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up after ten seconds without an error: the caller learns of it from ready(), which
    // then stays false.
    while (!_ready && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ScreenSaverService::~ScreenSaverService()
{
    // The service thread owns the context while it serves, so the quit is dispatched there, even
    // if it was asked for just before the loop started.
    g_main_context_invoke(
        _context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        _loop);
    _thread.join();
    g_main_loop_unref(_loop);
    g_main_context_unref(_context);
}

void ScreenSaverService::_run()
{
    // GDBus calls an object's handlers in the context that was the thread's default at
    // registration, so this comes first.
    g_main_context_push_thread_default(_context);
    GError *error = nullptr;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection) {
        GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(XML, nullptr);
        static const GDBusInterfaceVTable vtable = {_on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        // Asked for after the object is registered, so that whoever finds the name also finds the
        // object.
        GVariant *reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            _ready = true;
            g_main_loop_run(_loop);
        }
        g_dbus_node_info_unref(info);
        g_object_unref(connection);
    }
    g_clear_error(&error);
    g_main_context_pop_thread_default(_context);
}

void ScreenSaverService::_on_call(GDBusConnection *, const char *, const char *, const char *,
                                  const char *method, GVariant *parameters,
                                  GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<ScreenSaverService *>(data);
    std::lock_guard guard(self->_lock);
    Call call;
    call.method = method;
    if (call.method == "Inhibit") {
        const char *application = nullptr, *reason = nullptr;
        g_variant_get(parameters, "(&s&s)", &application, &reason);
        call.application = application;
        call.reason = reason;
        // Counts up before use: the first cookie is 42, the next 43.
        call.cookie = ++self->_next_cookie;
        self->_calls.push_back(call);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.cookie));
        return;
    }
    // GDBus checks calls against the XML, so only UnInhibit gets here.
    g_variant_get(parameters, "(u)", &call.cookie);
    self->_calls.push_back(call);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<ScreenSaverService::Call> ScreenSaverService::calls() const
{
    std::lock_guard guard(_lock);
    return _calls;
}

int ScreenSaverService::held() const
{
    std::lock_guard guard(_lock);
    int held = 0;
    // Two Inhibit calls and one UnInhibit give 1; cookies are not matched.
    for (const auto &call : _calls)
        held += call.method == "Inhibit" ? 1 : -1;
    return held;
}

void ScreenSaverService::forget()
{
    std::lock_guard guard(_lock);
    _calls.clear();
}

} // namespace orvalis::test
