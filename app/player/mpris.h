#pragma once

#include <string>
#include <string_view>

#include <gio/gio.h>

namespace orvalis {

class PlayerController;

inline constexpr const char *MPRIS_BUS_NAME = "org.mpris.MediaPlayer2.orvalis";
inline constexpr const char *MPRIS_PATH = "/org/mpris/MediaPlayer2";

// The MPRIS track of an entry: a valid object path, one per id.
std::string mpris_track_path(std::string_view id);

// The desktop's media controls (top bar, lock screen, media keys) through
// MPRIS on the session bus, for as long as it lives.  Nothing happens when
// there is no session bus.  Main loop only.
class MprisService
{
  public:
    explicit MprisService(PlayerController &player);
    ~MprisService();
    MprisService(const MprisService &) = delete;
    MprisService &operator=(const MprisService &) = delete;

    // Something the properties show changed; signalled once per idle.
    void changed();

  private:
    static void _on_bus_acquired(GDBusConnection *connection, const char *name, gpointer self);
    static void _on_method_call(GDBusConnection *, const char *, const char *,
                                const char *interface, const char *method, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer self);
    static GVariant *_on_get_property(GDBusConnection *, const char *, const char *,
                                      const char *interface, const char *property, GError **,
                                      gpointer self);
    static gboolean _on_set_property(GDBusConnection *, const char *, const char *, const char *,
                                     const char *property, GVariant *value, GError **,
                                     gpointer self);
    GVariant *_root_property(const std::string &property) const;
    GVariant *_player_property(const std::string &property) const;
    GVariant *_metadata() const;
    std::string _track_id() const;
    void _player_method(const std::string &method, GVariant *parameters);
    void _emit_changes();

    PlayerController &_player;
    guint _owner_id = 0;
    GDBusConnection *_connection = nullptr;
    guint _root_registration = 0;
    guint _player_registration = 0;
    guint _changes_source = 0;
    std::string _last_status;
    std::string _last_metadata;
};

} // namespace orvalis
