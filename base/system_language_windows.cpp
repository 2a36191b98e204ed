// The user's display language on Windows.
#if defined(_WIN32)

#include "base/system_language.h"

#include <memory>

#include <glib.h>

#include <windows.h>

#include "base/platform.h"

namespace orvalis {

std::string windows_language()
{
    LANGID language = GetUserDefaultUILanguage();
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // A result of 0 means failure and gives an empty code.
    if (LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) == 0)
        return {};
    // wchar_t has 16 bits on Windows, so the cast fits; -1 reads up to the terminator, and GLib's
    // buffer goes back through g_free.
    std::unique_ptr<gchar, decltype(&g_free)> text(
        g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(name), -1, nullptr, nullptr, nullptr),
        g_free);
    return text ? _language_code(text.get()) : std::string();
}

} // namespace orvalis

#endif
