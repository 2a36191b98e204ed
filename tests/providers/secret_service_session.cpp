#include "tests/providers/secret_service_session.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvalis::test {

namespace {

// A bus with no service directories, so nothing is started on demand: the
// keyring is there only when the test starts it.
constexpr const char *BUS_CONFIG = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>> &set)
{
    std::vector<std::string> out;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const auto &[name, value] : set)
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        if (!replaced)
            out.push_back(text);
    }
    for (const auto &[name, value] : set)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (auto &text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// In the child before it runs: a test process that dies without its
// destructor (a crash, a time-out's kill) takes the bus and keyring along.
void end_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

void stop(GPid &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
}

} // namespace

SecretServiceSession::SecretServiceSession(bool with_keyring)
{
    char *dir = g_dir_make_tmp("orvalis-bus-XXXXXX", nullptr);
    _root = dir;
    g_free(dir);
    for (const char *sub : {"data", "home", "run"})
        fs::create_directories(_root / sub);
    fs::permissions(_root / "run", fs::perms::owner_all);
    if (_start_bus() && with_keyring && _start_keyring())
        _wait_for_default_collection();
}

SecretServiceSession::~SecretServiceSession()
{
    // The process's bus connection would otherwise end the process when
    // the bus goes away.
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
    stop(_keyring_pid);
    stop(_bus_pid);
    std::error_code ec;
    fs::remove_all(_root, ec);
}

bool SecretServiceSession::_start_bus()
{
    std::string config = BUS_CONFIG;
    std::string socket = (_root / "bus").string();
    config.replace(config.find("@SOCKET@"), 8, socket);
    std::ofstream(_root / "bus.conf") << config;

    std::string config_arg = "--config-file=" + (_root / "bus.conf").string();
    const char *argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
                          nullptr};
    int out = -1;
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  end_with_parent, nullptr, &_bus_pid, nullptr, &out, nullptr,
                                  &error)) {
        _failure = std::string("dbus-daemon: ") + error->message;
        g_error_free(error);
        return false;
    }
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
        line += c;
    close(out);
    if (line.empty()) {
        _failure = "dbus-daemon printed no address";
        return false;
    }
    _address = line;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), TRUE);
    return true;
}

bool SecretServiceSession::_start_keyring()
{
    std::vector<std::string> env = environment_with({
        {"DBUS_SESSION_BUS_ADDRESS", _address},
        {"XDG_DATA_HOME", (_root / "data").string()},
        {"XDG_CONFIG_HOME", (_root / "data").string()},
        {"HOME", (_root / "home").string()},
        {"XDG_RUNTIME_DIR", (_root / "run").string()},
    });
    auto envp = pointers(env);
    const char *argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                          "--components=secrets", nullptr};
    int in = -1;
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char **>(argv), envp.data(),
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                        G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            end_with_parent, nullptr, &_keyring_pid, &in, nullptr, nullptr, &error)) {
        _failure = std::string("gnome-keyring-daemon: ") + error->message;
        g_error_free(error);
        return false;
    }
    // The daemon reads the unlock password until end of input.
    std::string password = KEYRING_PASSWORD;
    bool written = write(in, password.data(), password.size()) == ssize_t(password.size());
    close(in);
    if (!written)
        _failure = "could not hand the unlock password to gnome-keyring-daemon";
    return written;
}

bool SecretServiceSession::_wait_for_default_collection()
{
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        _address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        _failure = std::string("bus: ") + error->message;
        g_error_free(error);
        return false;
    }
    std::string alias;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        GVariant *reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply) {
            const char *path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            alias = path;
            g_variant_unref(reply);
            if (alias != "/")
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (alias.empty() || alias == "/") {
        _failure = "the keyring never offered a default collection";
        return false;
    }
    return true;
}

} // namespace orvalis::test
