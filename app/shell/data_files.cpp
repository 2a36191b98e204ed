/*
 * Finds a data file by trying three places in turn: beside the running executable's prefix, in the
 * source tree, then at the configured install location. executable_path supplies the first, and
 * data_file returns the first regular file it meets.
 */
#include "app/shell/data_files.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace orvalis {
namespace {

// Returns an empty path on failure. On Windows a length equal to the buffer size means the name
// was cut off, so that counts as failure too.
std::filesystem::path executable_path()
{
#if defined(_WIN32)
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return length > 0 && length < std::size(buffer) ? std::filesystem::path(buffer)
                                                    : std::filesystem::path();
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    return _NSGetExecutablePath(buffer, &size) == 0 ? std::filesystem::path(buffer)
                                                    : std::filesystem::path();
#else
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

} // namespace

// The name should be relative, as an absolute one would replace the base directory. From
// /opt/app/bin/orvalis, "a.css" gives /opt/app/share/orvalis/a.css.
std::filesystem::path data_file(std::string_view name)
{
    std::error_code error;
    std::filesystem::path executable = executable_path();
    if (!executable.empty()) {
        // An installed program finds its data at <prefix>/share/orvalis.
        auto installed =
            (executable.parent_path() / ".." / "share" / "orvalis" / name).lexically_normal();
        // The error argument stops exceptions; a failed check simply moves on to the next place.
        if (std::filesystem::is_regular_file(installed, error))
            return installed;
    }
    std::filesystem::path source = std::filesystem::path(ORVALIS_DATA_SOURCE_DIR) / name;
    if (std::filesystem::is_regular_file(source, error))
        return source;
    // A relocated build tree still finds a copy installed at the configured prefix.
    std::filesystem::path configured = std::filesystem::path(ORVALIS_DATA_INSTALL_DIR) / name;
    if (std::filesystem::is_regular_file(configured, error))
        return configured;
    // An empty path tells the caller that nothing was found.
    return {};
}

} // namespace orvalis
