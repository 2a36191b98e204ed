// The one-step file move of Windows.
#if defined(_WIN32)

#include <filesystem>
#include <system_error>

#include <windows.h>

namespace fs = std::filesystem;

namespace orvalis {

std::error_code _move_file_replacing(const fs::path &source, const fs::path &target)
{
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return {};
    // Kept in system_category with the raw Windows value, because _is_replace_refusal looks for 5
    // and 32 in that category before it allows another try.
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

} // namespace orvalis

#endif
