#pragma once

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

} // namespace orvalis::bench
