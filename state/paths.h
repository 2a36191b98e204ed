#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/platform.h"

namespace orvalis {

inline constexpr const char *APP_DIRNAME = "orvalis";
inline constexpr const char *WINDOWS_APP_DIRNAME = "Orvalis";
inline constexpr const char *MACOS_APP_DIRNAME = "Orvalis";
inline constexpr int WINDOWS_MAX_PATH = 259;
inline constexpr const char *FOLDERID_DOWNLOADS = "{374DE290-123F-4565-9164-39C4925E467B}";

using Environment = std::map<std::string, std::string>;

// The process environment as a map (a copy; the caller owns it).
Environment process_environment();

std::filesystem::path data_dir();
std::filesystem::path cache_dir();

// Each folder, created when missing, and everything in it private to the
// user (links neither followed nor changed): runs before this one wrote
// with the umask's modes.
void make_app_folders_private(const std::vector<std::filesystem::path> &folders);
// The same for data_dir() and cache_dir(): the folders at once, what lies
// in them on a thread of its own, so that start-up does not wait for it.
void make_app_folders_private_in_background();

// The per-system rules behind data_dir and cache_dir, for any system.
std::filesystem::path _data_dir(const Environment &env, bool is_windows, bool is_macos);
std::filesystem::path _cache_dir(const Environment &env, bool is_windows, bool is_macos);
// `name`/APP_DIRNAME when the variable holds more than white space.
std::optional<std::filesystem::path> _configured_dir(const Environment &env,
                                                     const std::string &name);
// LOCALAPPDATA trimmed, or home/AppData/Local.
std::filesystem::path _local_appdata(const Environment &env);
// HOME when set and not blank, else the account's home folder.
std::filesystem::path _home_dir(const Environment &env);
std::filesystem::path home_dir();

// Characters left for a file name in `folder`; nothing means unlimited.
std::optional<int> path_room(const std::filesystem::path &folder, int reserved = 0);
std::optional<int> _path_room(const std::filesystem::path &folder, int reserved, bool is_windows);

// A file:// URI of the path made absolute and normalised first.
std::string file_uri(const std::filesystem::path &path);

std::optional<std::filesystem::path> windows_downloads_dir();

// Both act on the process environment; the map overloads are for tests.
void prepare_rendering();
void prepare_rendering(Environment &env);
void _prepare_rendering(Environment &env, bool is_windows);
void prepare_bundle();
void prepare_bundle(Environment &env);

// What the self-contained set-up depends on, apart from the environment.
struct BundleContext {
    std::optional<std::filesystem::path> bundle_dir; // nothing: not self-contained
    std::filesystem::path cache_dir;
    std::optional<std::filesystem::path> ca_file;
    bool is_windows = IS_WINDOWS;
};
void _prepare_bundle(Environment &env, const BundleContext &context);

// The folder of a self-contained build (its own GStreamer plugins in
// "gst_plugins"), or nothing for a build on the system's libraries.
std::optional<std::filesystem::path> _bundle_dir();
std::optional<std::filesystem::path> packaged_ca_file();
std::optional<std::filesystem::path>
_packaged_ca_file(const std::optional<std::filesystem::path> &bundle_dir, bool is_macos);
void set_app_user_model_id(const std::string &app_id);

// Platform back-ends (paths_windows.cpp, paths_macos.cpp); never throw.
std::optional<std::filesystem::path> _executable_dir();

} // namespace orvalis
