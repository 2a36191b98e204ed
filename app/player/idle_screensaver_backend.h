#pragma once

#include <string>

#include "app/player/idle_guard.h"

namespace orvalis {

inline constexpr const char *SCREENSAVER_NAME = "org.freedesktop.ScreenSaver";
inline constexpr const char *SCREENSAVER_PATH = "/org/freedesktop/ScreenSaver";
inline constexpr int CALL_TIMEOUT_MS = 2000;

// The freedesktop screen saver on the session bus, for desktops without
// GNOME's session manager.  Calls block for at most CALL_TIMEOUT_MS.
class ScreenSaverBackend final : public IdleBackend
{
  public:
    explicit ScreenSaverBackend(std::string application_name = "Orvalis")
        : _application_name(std::move(application_name))
    {}
    const char *name() const override { return "ScreenSaverBackend"; }
    uint32_t inhibit(const std::string &reason) override;
    void uninhibit(uint32_t cookie) override;

  private:
    std::string _application_name;
};

} // namespace orvalis
