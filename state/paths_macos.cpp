// The macOS call behind the path rules: the executable's folder.
#if defined(__APPLE__)

#include "state/paths.h"

#include <cstdint>
#include <string>

#include <mach-o/dyld.h>

namespace fs = std::filesystem;

namespace orvalis {
std::optional<fs::path> _executable_dir()
{
    uint32_t size = 0;
    // Without a buffer the call only reports the size it needs, terminator included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::nullopt;
    // Cuts the terminator and any padding, which would otherwise become part of the path.
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    std::error_code error;
    fs::path exe = fs::canonical(buffer, error);
    // Links are resolved where possible; otherwise the reported path serves.
    return (error ? fs::path(buffer) : exe).parent_path();
}

} // namespace orvalis

#endif
