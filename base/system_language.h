#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// Two-letter code of the desktop's language, or empty where the locale
// variables speak (Linux).
std::string desktop_language();
std::string windows_language();
std::string macos_language();
// The part of a locale name before the first "-", lower-cased: es-419 → es.
std::string _language_code(std::string_view locale_name);

} // namespace orvalis
