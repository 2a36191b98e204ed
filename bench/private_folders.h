#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvalis::bench {

// The XDG variables that point the program's data, cache and configuration
// at folders of `root` (made here), never at the user's.
inline std::vector<std::pair<std::string, std::filesystem::path>>
private_folders(const std::filesystem::path &root)
{
    std::vector<std::pair<std::string, std::filesystem::path>> folders = {
        {"XDG_DATA_HOME", root / "data"},
        {"XDG_CACHE_HOME", root / "cache"},
        {"XDG_CONFIG_HOME", root / "config"},
    };
    for (const auto &[variable, folder] : folders)
        std::filesystem::create_directories(folder);
    return folders;
}

// The GL driver's compiled shaders outlive a run, as they do in a user's
// cache folder: the first run of a build measures a machine's first launch
// (on a software rasteriser, compiling GTK's shaders takes most of a second),
// later runs every launch after it.  ORVALIS_BENCH_COLD_SHADERS=1 measures
// the first launch again.  Called before GTK starts.
inline void keep_shader_cache()
{
    std::error_code error;
    std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "shader-cache";
    if (error)
        return;
    const char *cold = std::getenv("ORVALIS_BENCH_COLD_SHADERS");
    if (cold && std::string(cold) == "1")
        std::filesystem::remove_all(folder, error);
    bool warm = !std::filesystem::is_empty(folder, error) && !error;
    std::filesystem::create_directories(folder, error);
    setenv("MESA_SHADER_CACHE_DIR", folder.c_str(), true);
    std::fprintf(stderr, "figure: GL shader cache %s\n", warm ? "warm" : "cold");
}

} // namespace orvalis::bench
