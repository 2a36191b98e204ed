// The desktop's own language setting, where the locale variables do not
// speak for it (Windows and macOS); the calls live in their own files.
#include "base/system_language.h"

#include <glib.h>

#include "base/platform.h"

namespace orvalis {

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
#endif

#if !defined(__APPLE__)
std::string macos_language()
{
    return {};
}
#endif

} // namespace orvalis
