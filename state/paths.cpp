// Where files live and how they are replaced, for every system.  The rules
// here are plain logic taking the system as flags, so they are tested on
// Linux; only the calls into Windows and macOS live in their own files.
#include "state/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <glib.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvalis {
namespace {

std::string trimmed(std::string_view text)
{
    const char *space = " \t\n\r\f\v";
    size_t start = text.find_first_not_of(space);
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(space);
    return std::string(text.substr(start, end - start + 1));
}

std::string lookup(const Environment &env, const std::string &name)
{
    auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
}

fs::path path_from_utf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path &path)
{
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

[[noreturn]] void throw_error(const char *what, const fs::path &path, std::error_code error)
{
    throw fs::filesystem_error(what, path, error);
}

std::error_code last_error()
{
    return std::error_code(errno, std::generic_category());
}

// Writes and syncs the whole text to `path`, created or truncated.
std::error_code write_and_sync(const fs::path &path, std::string_view contents)
{
#if defined(_WIN32)
    int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
    if (fd < 0)
        return last_error();
    std::error_code error;
    const char *data = contents.data();
    size_t left = contents.size();
    while (left > 0 && !error) {
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1 << 30));
#if defined(_WIN32)
        auto written = _write(fd, data, chunk);
#else
        ssize_t written = ::write(fd, data, chunk);
#endif
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            error = last_error();
        else if (written == 0)
            error = std::make_error_code(std::errc::io_error);
        else {
            data += written;
            left -= static_cast<size_t>(written);
        }
    }
#if defined(_WIN32)
    if (!error && _commit(fd) != 0)
        error = last_error();
    if (_close(fd) != 0 && !error)
        error = last_error();
#else
    if (!error && ::fsync(fd) != 0)
        error = last_error();
    if (::close(fd) != 0 && !error)
        error = last_error();
#endif
    return error;
}

#if !defined(_WIN32)
std::error_code rename_once(const fs::path &source, const fs::path &target)
{
    if (std::rename(source.c_str(), target.c_str()) != 0)
        return last_error();
    return {};
}
#endif

} // namespace

#if defined(_WIN32)
// paths_windows.cpp: one MoveFileExW with MOVEFILE_REPLACE_EXISTING.
std::error_code _move_file_replacing(const fs::path &source, const fs::path &target);
#endif

Environment process_environment()
{
    Environment env;
    gchar **entries = g_get_environ();
    for (gchar **entry = entries; entry && *entry; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    g_strfreev(entries);
    return env;
}

fs::path _home_dir(const Environment &env)
{
    std::string home = trimmed(lookup(env, "HOME"));
    if (!home.empty())
        return path_from_utf8(home);
    return path_from_utf8(g_get_home_dir());
}

fs::path home_dir()
{
    return _home_dir(process_environment());
}

std::optional<fs::path> _configured_dir(const Environment &env, const std::string &name)
{
    std::string value = trimmed(lookup(env, name));
    if (value.empty())
        return std::nullopt;
    return path_from_utf8(value) / APP_DIRNAME;
}

fs::path _local_appdata(const Environment &env)
{
    std::string value = trimmed(lookup(env, "LOCALAPPDATA"));
    if (!value.empty())
        return path_from_utf8(value);
    return _home_dir(env) / "AppData" / "Local";
}

fs::path _data_dir(const Environment &env, bool is_windows, bool is_macos)
{
    if (auto configured = _configured_dir(env, "XDG_DATA_HOME"))
        return *configured;
    if (is_windows)
        return _local_appdata(env) / WINDOWS_APP_DIRNAME;
    if (is_macos)
        return _home_dir(env) / "Library" / "Application Support" / MACOS_APP_DIRNAME;
    return _home_dir(env) / ".local" / "share" / APP_DIRNAME;
}

fs::path _cache_dir(const Environment &env, bool is_windows, bool is_macos)
{
    if (auto configured = _configured_dir(env, "XDG_CACHE_HOME"))
        return *configured;
    if (is_windows)
        return _local_appdata(env) / WINDOWS_APP_DIRNAME / "cache";
    if (is_macos)
        return _home_dir(env) / "Library" / "Caches" / MACOS_APP_DIRNAME;
    return _home_dir(env) / ".cache" / APP_DIRNAME;
}

fs::path data_dir()
{
    return _data_dir(process_environment(), IS_WINDOWS, IS_MACOS);
}

fs::path cache_dir()
{
    return _cache_dir(process_environment(), IS_WINDOWS, IS_MACOS);
}

int _replace_attempts(bool is_windows)
{
    return is_windows ? REPLACE_ATTEMPTS : 1;
}

bool _is_replace_refusal(const std::error_code &error)
{
#if defined(_WIN32)
    // ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION.
    if (error.category() == std::system_category() && (error.value() == 5 || error.value() == 32))
        return true;
#endif
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::error_code
_replace_with_retries(const ReplaceAttempt &attempt, int attempts, const Sleeper &sleep,
                      const std::function<bool(const std::error_code &)> &is_refusal)
{
    std::error_code error;
    for (int number = 1; number <= attempts; ++number) {
        error = attempt();
        if (!error || !is_refusal(error) || number == attempts)
            return error;
        sleep(REPLACE_DELAY_SECONDS * number);
    }
    return error;
}

void replace_file(const fs::path &source, const fs::path &target)
{
#if defined(_WIN32)
    auto attempt = [&] { return _move_file_replacing(source, target); };
#else
    auto attempt = [&] { return rename_once(source, target); };
#endif
    auto sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    std::error_code error =
        _replace_with_retries(attempt, _replace_attempts(IS_WINDOWS), sleep, _is_replace_refusal);
    if (error)
        throw fs::filesystem_error("replace_file", source, target, error);
}

void write_file_atomically(const fs::path &target, std::string_view contents,
                           const fs::path &temporary)
{
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            throw_error("create_directories", parent, error);
    }
    fs::path temp = temporary;
    if (temp.empty()) {
        temp = target;
        temp.replace_extension(".tmp");
        // A target named *.tmp would otherwise be its own temporary file.
        if (temp == target)
            temp += ".tmp";
    }
    if (std::error_code error = write_and_sync(temp, contents)) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw_error("write_file_atomically", temp, error);
    }
    try {
        replace_file(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::optional<int> _path_room(const fs::path &folder, int reserved, bool is_windows)
{
    if (!is_windows)
        return std::nullopt;
    // Windows counts UTF-16 units.
    long length = 0;
    std::string text = utf8_of(folder);
    for (const char *p = text.c_str(); *p; p = g_utf8_next_char(p))
        length += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
    return WINDOWS_MAX_PATH - static_cast<int>(length) - 1 - reserved;
}

std::optional<int> path_room(const fs::path &folder, int reserved)
{
    return _path_room(folder, reserved, IS_WINDOWS);
}

std::string file_uri(const fs::path &path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    std::string text = utf8_of(absolute.lexically_normal());
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(text.c_str(), nullptr, nullptr),
                                                  g_free);
    return uri ? std::string(uri.get()) : std::string();
}

std::string _language_code(std::string_view locale_name)
{
    std::string code(locale_name.substr(0, locale_name.find('-')));
    for (char &c : code)
        c = g_ascii_tolower(c);
    return code;
}

std::string desktop_language()
{
    if constexpr (IS_WINDOWS)
        return windows_language();
    else if constexpr (IS_MACOS)
        return macos_language();
    else
        return {};
}

#if !defined(_WIN32)
std::string windows_language()
{
    return {};
}

std::optional<fs::path> windows_downloads_dir()
{
    return std::nullopt;
}

void set_app_user_model_id(const std::string &) {}
#endif

#if !defined(__APPLE__)
std::string macos_language()
{
    return {};
}
#endif

#if !defined(_WIN32) && !defined(__APPLE__)
std::optional<fs::path> _executable_dir()
{
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty())
        return std::nullopt;
    return exe.parent_path();
}
#endif

namespace {

// Applies the changes a rule made to a copy of the process environment.
void apply_environment(const Environment &before, const Environment &after)
{
    for (const auto &[name, value] : before)
        if (!after.contains(name))
            g_unsetenv(name.c_str());
    for (const auto &[name, value] : after) {
        auto found = before.find(name);
        if (found == before.end() || found->second != value)
            g_setenv(name.c_str(), value.c_str(), TRUE);
    }
}

} // namespace

void _prepare_rendering(Environment &env, bool is_windows)
{
    if (!is_windows)
        return;
    // GTK's hardware renderers need DirectComposition on Windows, and OpenGL
    // draws the translucent shadow black; a value the user set wins.
    env.try_emplace("GDK_DEBUG", "dcomp");
    env.try_emplace("GSK_RENDERER", "vulkan");
}

void prepare_rendering(Environment &env)
{
    _prepare_rendering(env, IS_WINDOWS);
}

void prepare_rendering()
{
    Environment before = process_environment();
    Environment after = before;
    prepare_rendering(after);
    apply_environment(before, after);
}

std::optional<fs::path> _bundle_dir()
{
    std::optional<fs::path> folder = _executable_dir();
    if (!folder)
        return std::nullopt;
    if constexpr (IS_MACOS)
        folder = folder->parent_path() / "Frameworks";
    std::error_code error;
    if (!fs::is_directory(*folder / "gst_plugins", error))
        return std::nullopt;
    return folder;
}

std::optional<fs::path> _packaged_ca_file(const std::optional<fs::path> &bundle_dir, bool is_macos)
{
    if (!is_macos || !bundle_dir)
        return std::nullopt;
    fs::path file = *bundle_dir / "certs" / "cert.pem";
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return std::nullopt;
    return file;
}

std::optional<fs::path> packaged_ca_file()
{
    return _packaged_ca_file(_bundle_dir(), IS_MACOS);
}

void _prepare_bundle(Environment &env, const BundleContext &context)
{
    if (!context.bundle_dir)
        return;
    const fs::path &bundle = *context.bundle_dir;
    std::error_code error;
    // A registry the user cannot write would make every start rescan all plugins.
    fs::create_directories(context.cache_dir, error);
    env["GST_REGISTRY"] = utf8_of(context.cache_dir / "gstreamer-registry.bin");
    env["GST_PLUGIN_PATH"] = utf8_of(bundle / "gst_plugins");
    env["GST_PLUGIN_SYSTEM_PATH"] = "";
    fs::path scanner =
        bundle / (context.is_windows ? "gst-plugin-scanner.exe" : "gst-plugin-scanner");
    if (fs::is_regular_file(scanner, error)) {
        // Inspection in the scanner's own process: a crashing plugin cannot
        // bring the player down.
        env["GST_PLUGIN_SCANNER"] = utf8_of(scanner);
        env.erase("GST_REGISTRY_FORK");
    }
    if (context.is_windows)
        env.try_emplace("FONTCONFIG_PATH", utf8_of(bundle / "etc" / "fonts"));
    if (context.ca_file)
        env.try_emplace("SSL_CERT_FILE", utf8_of(*context.ca_file));
    env.try_emplace("GGML_NO_BACKTRACE", "1");
}

void prepare_bundle(Environment &env)
{
    BundleContext context;
    context.bundle_dir = _bundle_dir();
    if (!context.bundle_dir)
        return;
    context.cache_dir = _cache_dir(env, IS_WINDOWS, IS_MACOS);
    context.ca_file = _packaged_ca_file(context.bundle_dir, IS_MACOS);
    _prepare_bundle(env, context);
}

void prepare_bundle()
{
    Environment before = process_environment();
    Environment after = before;
    prepare_bundle(after);
    apply_environment(before, after);
}

} // namespace orvalis
