/*
 * Names the target system as constants, so that code can branch on it in ordinary conditions, and
 * holds fixed values for system interfaces.
 */
#pragma once

namespace orvalis {

#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
inline constexpr bool IS_MACOS = false;
#elif defined(__APPLE__)
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MACOS = true;
#else
// Linux and any other system land here.
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MACOS = false;
#endif

inline constexpr const char *COREFOUNDATION =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
inline constexpr unsigned CF_STRING_ENCODING_UTF8 = 0x08000100; // kCFStringEncodingUTF8
inline constexpr int LOCALE_NAME_MAX_LENGTH = 85;

} // namespace orvalis
