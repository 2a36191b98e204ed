// Where files live, for every system.  The rules
// here are plain logic taking the system as flags, so they are tested on
// Linux; only the calls into Windows and macOS live in their own files.
#include "state/paths.h"

#include "base/atomic_file.h"
#include "base/boundary.h"
#include "base/unicode_text.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include <glib.h>

namespace fs = std::filesystem;

namespace orvalis {
namespace {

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

} // namespace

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
    std::string home = std::string(trim_ascii(lookup(env, "HOME")));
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
    std::string value = std::string(trim_ascii(lookup(env, name)));
    if (value.empty())
        return std::nullopt;
    return path_from_utf8(value) / APP_DIRNAME;
}

fs::path _local_appdata(const Environment &env)
{
    std::string value = std::string(trim_ascii(lookup(env, "LOCALAPPDATA")));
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

namespace {

// Left in a folder once everything in it has been made private: what this
// program writes is private from the start, so later starts need not walk
// tens of thousands of covers again.
constexpr const char *PRIVATE_MARK = ".private";

// The folder itself, created when missing.
void close_folder(const fs::path &folder)
{
    std::error_code ignored;
    create_private_directories(folder, ignored);
    make_private(folder);
}

// Everything below the folder, unless a start did it before.
void make_contents_private(const fs::path &folder)
{
    fs::path mark = folder / PRIVATE_MARK;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(mark, error)))
        return;
    make_private(folder, true);
    try {
        write_file_atomically(mark, std::string_view{});
    } catch (const fs::filesystem_error &) {
        // Walked again at the next start.
    }
}

} // namespace

void make_app_folders_private(const std::vector<fs::path> &folders)
{
    for (const fs::path &folder : folders) {
        close_folder(folder);
        make_contents_private(folder);
    }
}

void make_app_folders_private_in_background()
{
    std::vector<fs::path> folders{data_dir(), cache_dir()};
    // The folders themselves first: closed, they keep what lies below from
    // other users while the walk goes on.
    for (const fs::path &folder : folders)
        close_folder(folder);
    try {
        std::thread([folders] {
            guarded(G_LOG_DOMAIN, "private folders", [&] {
                for (const fs::path &folder : folders)
                    make_contents_private(folder);
            });
        }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the walk waits for the next start.
        g_warning("could not start the thread that makes stored files private");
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

#if !defined(_WIN32)
std::optional<fs::path> windows_downloads_dir()
{
    return std::nullopt;
}

void set_app_user_model_id(const std::string &) {}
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
    create_private_directories(context.cache_dir, error);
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
