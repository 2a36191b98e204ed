#pragma once

#include <filesystem>
#include <string>

#include <glib.h>

namespace orvalis::test {

// A private D-Bus session bus for this test process, optionally with a real
// gnome-keyring-daemon on it, unlocked with a test password and keeping its
// files in a folder of its own.  The process's session bus address points at
// it for the rest of the run; the user's bus and keyring are never touched.
class SecretServiceSession
{
  public:
    static constexpr const char *KEYRING_PASSWORD = "keyring test password";

    explicit SecretServiceSession(bool with_keyring);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession &) = delete;
    SecretServiceSession &operator=(const SecretServiceSession &) = delete;

    // Empty when everything started; otherwise why not.
    const std::string &failure() const { return _failure; }
    const std::string &address() const { return _address; }

  private:
    bool _start_bus();
    bool _start_keyring();
    bool _wait_for_default_collection();

    std::filesystem::path _root;
    std::string _address;
    std::string _failure;
    GPid _bus_pid = 0;
    GPid _keyring_pid = 0;
};

} // namespace orvalis::test
