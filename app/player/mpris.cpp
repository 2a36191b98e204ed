/*
 * Publishes the player on the session bus as an MPRIS service. The constructor asks for the name,
 * _on_bus_acquired registers the two interfaces, and from then on GLib calls the static handlers,
 * which get the object back from their user data and read or drive the PlayerController. In the
 * other direction, changed() queues an idle callback that sends the current properties. Property
 * values are worked out at each request, so there is no copy of the playback state to keep in
 * step.
 */
#include "app/player/mpris.h"

#include <cmath>
#include <filesystem>

#include "app/catalog/media_image_loader.h"
#include "app/player/player_controller.h"
#include "app/shell/application.h"
#include "base/boundary.h"
#include "base/disk_cache.h"
#include "state/paths.h"

namespace orvalis {

namespace {

// The order of the interfaces matters: _on_bus_acquired takes the first as the root and the second
// as the player. GLib checks incoming calls against these signatures before the handlers run, so a
// changed argument type needs the matching format string in _player_method.
constexpr const char *INTROSPECTION = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

constexpr const char *ROOT_INTERFACE = "org.mpris.MediaPlayer2";
constexpr const char *PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
constexpr const char *NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Parsed on first use and kept for the rest of the process, so the interface descriptions outlive
// the registrations that use them.
GDBusNodeInfo *introspection()
{
    static GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    return info;
}

// MPRIS counts time in microseconds: 1.5 s becomes 1500000. NaN and infinity have no integer
// value, so they give 0.
int64_t microseconds(double seconds)
{
    return std::isfinite(seconds) ? int64_t(std::llround(seconds * 1e6)) : 0;
}

} // namespace

// "local-1" becomes "/org/orvalis/Track/local_2d1" and "local_1" becomes
// "/org/orvalis/Track/local_5f1".
std::string mpris_track_path(std::string_view id)
{
    // An object path element takes only [A-Za-z0-9_]: every other byte, and
    // '_' itself, becomes '_' and two hex digits, so that two ids never share
    // a path ("local-1" and "local_1" included).
    static constexpr char HEX[] = "0123456789abcdef";
    std::string path = "/org/orvalis/Track/";
    // A path may not end in '/'. The lone '_' cannot clash with another id, because in an escaped
    // id two hex digits follow every '_'.
    if (id.empty())
        return path + "_";
    // Unsigned, so that bytes from 0x80 up stay positive and index HEX properly: "é" in UTF-8
    // gives "_c3_a9".
    for (unsigned char c : id) {
        if (g_ascii_isalnum(c)) {
            path += char(c);
        } else {
            path += '_';
            path += HEX[c >> 4];
            path += HEX[c & 0xF];
        }
    }
    return path;
}

// The name is acquired asynchronously. _connection stays null until _on_bus_acquired runs from the
// main loop, so the code that sends signals depends on checks for it.
MprisService::MprisService(PlayerController &player) : _player(player)
{
    // GLib answers "no bus" through the lost-name callback; nothing shows.
    _owner_id = g_bus_own_name(G_BUS_TYPE_SESSION, MPRIS_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                               _on_bus_acquired, nullptr, nullptr, this, nullptr);
}

// The idle source, the two registrations and the name's callback all carry a raw pointer to this
// object, so each is undone here. A zero id means there is nothing to undo.
MprisService::~MprisService()
{
    if (_changes_source)
        g_source_remove(_changes_source);
    if (_connection) {
        if (_root_registration)
            g_dbus_connection_unregister_object(_connection, _root_registration);
        if (_player_registration)
            g_dbus_connection_unregister_object(_connection, _player_registration);
        g_object_unref(_connection);
    }
    if (_owner_id)
        g_bus_unown_name(_owner_id);
}

// GLib calls this before it requests the name, so the objects are already in place when clients
// see the name appear.
void MprisService::_on_bus_acquired(GDBusConnection *connection, const char *, gpointer data)
{
    auto *self = static_cast<MprisService *>(data);
    static const GDBusInterfaceVTable vtable = {
        _on_method_call, _on_get_property, _on_set_property, {}};
    // This reference is the service's own; the destructor drops it.
    self->_connection = G_DBUS_CONNECTION(g_object_ref(connection));
    GDBusNodeInfo *info = introspection();
    self->_root_registration = g_dbus_connection_register_object(
        connection, MPRIS_PATH, info->interfaces[0], &vtable, self, nullptr, nullptr);
    self->_player_registration = g_dbus_connection_register_object(
        connection, MPRIS_PATH, info->interfaces[1], &vtable, self, nullptr, nullptr);
}

// Both the metadata and the check in SetPosition use this value, so a client can send back the
// track id it was given and have it match.
std::string MprisService::_track_id() const
{
    const auto &entry = _player.current_channel();
    if (!entry)
        return NO_TRACK;
    return mpris_track_path(entry->id());
}

// Without an entry the dictionary holds the track id alone, set to NO_TRACK. The result is a
// floating variant, which whoever receives it takes over.
GVariant *MprisService::_metadata() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                          g_variant_new_object_path(_track_id().c_str()));
    const auto &entry = _player.current_channel();
    if (entry) {
        std::string title = entry->name;
        const std::string &series = _player.current_parent_title();
        // An episode shows its series as album and as artist; the artist field is a list of
        // strings in MPRIS, hence the null-terminated array.
        if (entry->content_type == "episode" && !series.empty()) {
            g_variant_builder_add(&builder, "{sv}", "xesam:album",
                                  g_variant_new_string(series.c_str()));
            const char *artists[] = {series.c_str(), nullptr};
            g_variant_builder_add(&builder, "{sv}", "xesam:artist",
                                  g_variant_new_strv(artists, -1));
        }
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
        double duration = _player.progress().second;
        // Live entries and unknown durations leave the key out instead of sending a length of 0. A
        // film of 5400 s gives 5400000000.
        if (entry->content_type != "live" && duration > 0)
            g_variant_builder_add(&builder, "{sv}", "mpris:length",
                                  g_variant_new_int64(microseconds(duration)));
        // Only a cover the loader already keeps on disk; nothing is fetched.
        if (!entry->logo.empty()) {
            std::filesystem::path cached =
                DiskCache(_player.image_cache_folder()).path_for(entry->logo);
            // With an error code, exists() answers false on a file system error instead of
            // throwing, and only the cover is left out.
            std::error_code error;
            if (!_player.image_cache_folder().empty() && std::filesystem::exists(cached, error))
                g_variant_builder_add(&builder, "{sv}", "mpris:artUrl",
                                      g_variant_new_string(file_uri(cached).c_str()));
        }
    }
    return g_variant_builder_end(&builder);
}

// Null means an unknown property, which _on_get_property turns into a D-Bus error.
GVariant *MprisService::_root_property(const std::string &property) const
{
    if (property == "CanQuit" || property == "HasTrackList")
        return g_variant_new_boolean(false);
    if (property == "CanRaise")
        return g_variant_new_boolean(true);
    if (property == "Identity")
        return g_variant_new_string("Orvalis");
    if (property == "DesktopEntry")
        return g_variant_new_string(APP_ID);
    // The explicit length 0 makes an empty list; with -1 GLib would look for a terminator through
    // the null pointer.
    if (property == "SupportedUriSchemes" || property == "SupportedMimeTypes")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// An entry counts only while the player page is showing. With the library in front, a channel that
// is still loaded reads as "Stopped", at position 0, and cannot be played, paused or sought.
GVariant *MprisService::_player_property(const std::string &property) const
{
    bool has_entry = _player.current_channel().has_value() && _player.on_player_page();
    if (property == "PlaybackStatus") {
        const char *status = !has_entry ? "Stopped" : _player.playing() ? "Playing" : "Paused";
        return g_variant_new_string(status);
    }
    // Equal minimum and maximum rates tell clients that the speed cannot be changed.
    if (property == "Rate" || property == "MinimumRate" || property == "MaximumRate" ||
        property == "Volume")
        return g_variant_new_double(1.0);
    if (property == "Metadata")
        return _metadata();
    if (property == "Position")
        return g_variant_new_int64(has_entry ? microseconds(_player.progress().first) : 0);
    if (property == "CanGoNext" || property == "CanGoPrevious")
        return g_variant_new_boolean(false);
    if (property == "CanPlay" || property == "CanPause")
        return g_variant_new_boolean(has_entry);
    if (property == "CanSeek")
        return g_variant_new_boolean(has_entry && _player.seekable_now());
    if (property == "CanControl")
        return g_variant_new_boolean(true);
    return nullptr;
}

// GDBus needs either a value or an error from this handler. `value` is still null when the name is
// unknown or the lookup did not finish, and both cases end in the error below.
GVariant *MprisService::_on_get_property(GDBusConnection *, const char *, const char *,
                                         const char *interface, const char *property,
                                         GError **error, gpointer data)
{
    auto *self = static_cast<MprisService *>(data);
    GVariant *value = nullptr;
    guarded(G_LOG_DOMAIN, "mpris property", [&] {
        value = g_strcmp0(interface, ROOT_INTERFACE) == 0 ? self->_root_property(property)
                                                          : self->_player_property(property);
    });
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return value;
}

gboolean MprisService::_on_set_property(GDBusConnection *, const char *, const char *, const char *,
                                        const char *property, GVariant *, GError **error, gpointer)
{
    // Rate and volume stay the page's own.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is not settable",
                property);
    return false;
}

// Routes by interface name, since both registrations share one table of handlers.
void MprisService::_on_method_call(GDBusConnection *, const char *, const char *,
                                   const char *interface, const char *method, GVariant *parameters,
                                   GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<MprisService *>(data);
    guarded(G_LOG_DOMAIN, "mpris call", [&] {
        if (g_strcmp0(interface, ROOT_INTERFACE) == 0) {
            if (g_strcmp0(method, "Raise") == 0)
                self->_player.present_window();
        } else {
            self->_player_method(method, parameters);
        }
    });
    // Each invocation must be answered once, and this call also gives up its reference. Methods
    // that do nothing here, such as Quit or Next, get the same empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Does nothing unless an entry is loaded and the player page is showing, the same condition under
// which CanPlay and CanPause are true.
void MprisService::_player_method(const std::string &method, GVariant *parameters)
{
    bool active = _player.current_channel() && _player.on_player_page();
    if (!active)
        return;
    if (method == "Play")
        _player.set_playing(true);
    else if (method == "Pause")
        _player.set_playing(false);
    else if (method == "PlayPause")
        _player.toggle_playback();
    else if (method == "Stop")
        _player.show_library();
    else if (method == "Seek" || method == "SetPosition") {
        double target = 0;
        if (method == "Seek") {
            gint64 offset = 0;
            g_variant_get(parameters, "(x)", &offset);
            // The offset is relative and may be negative: at 30 s, an offset of -45000000 gives 30
            // - 45 = -15, which is raised to 0 before seeking.
            target = _player.progress().first + double(offset) / 1e6;
        } else {
            const char *track = nullptr;
            gint64 position = 0;
            // "&o" lends the string held by `parameters`, so `track` is not freed and must not
            // outlive them.
            g_variant_get(parameters, "(&ox)", &track, &position);
            // A position for another track is ignored, as MPRIS asks.
            if (_track_id() != track)
                return;
            target = double(position) / 1e6;
            // An absolute position outside the track is ignored, not clamped as a negative Seek
            // result is. While the duration reads 0, only position 0 gets through.
            if (target < 0 || target > _player.progress().second)
                return;
        }
        // Seeked goes out only when seek_to returns true, and carries the requested position, not
        // one read back from the player. Clients need it because _emit_changes does not announce
        // Position.
        if (_player.seek_to(std::max(0.0, target)) && _connection)
            g_dbus_connection_emit_signal(
                _connection, nullptr, MPRIS_PATH, PLAYER_INTERFACE, "Seeked",
                g_variant_new("(x)", microseconds(std::max(0.0, target))), nullptr);
    }
}

// Several calls before the main loop is idle end in one signal, which carries the state at that
// later moment. Before the bus is acquired there is nowhere to send it, so the call is dropped.
void MprisService::changed()
{
    if (_changes_source || !_connection)
        return;
    _changes_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto *self = static_cast<MprisService *>(data);
            // Cleared first, so that a change reported during the emission can queue a new
            // callback and the destructor does not remove a source that has already ended.
            self->_changes_source = 0;
            guarded(G_LOG_DOMAIN, "mpris changes", [self] { self->_emit_changes(); });
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// Each name listed must be one that _player_property answers with a value, since a null cannot go
// into the dictionary. g_variant_new consumes the builder, and the null after it stands for an
// empty list of invalidated properties.
void MprisService::_emit_changes()
{
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    for (const char *property : {"PlaybackStatus", "Metadata", "CanSeek", "CanPlay", "CanPause"})
        g_variant_builder_add(&changed, "{sv}", property, _player_property(property));
    g_dbus_connection_emit_signal(
        _connection, nullptr, MPRIS_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", PLAYER_INTERFACE, &changed, nullptr), nullptr);
}

} // namespace orvalis
