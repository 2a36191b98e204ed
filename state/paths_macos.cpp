// The macOS calls behind the path rules: the first preferred language, read
// through CoreFoundation loaded at run time, and the executable's folder.
#if defined(__APPLE__)

#include "state/paths.h"

#include <cstdint>
#include <string>

#include <dlfcn.h>
#include <mach-o/dyld.h>

namespace fs = std::filesystem;

namespace orvalis {
namespace {

using CFTypeRef = const void *;
using CFArrayRef = const void *;
using CFStringRef = const void *;
using CFIndex = long;

using CopyPreferredLanguages = CFArrayRef (*)();
using ArrayGetCount = CFIndex (*)(CFArrayRef);
using ArrayGetValueAtIndex = const void *(*)(CFArrayRef, CFIndex);
using StringGetCString = unsigned char (*)(CFStringRef, char *, CFIndex, uint32_t);
using Release = void (*)(CFTypeRef);

} // namespace

std::string macos_language()
{
    // Kept loaded for the process: the credential vault uses it too.
    static void *library = dlopen(COREFOUNDATION, RTLD_LAZY);
    if (!library)
        return {};
    auto copy_languages =
        reinterpret_cast<CopyPreferredLanguages>(dlsym(library, "CFLocaleCopyPreferredLanguages"));
    auto get_count = reinterpret_cast<ArrayGetCount>(dlsym(library, "CFArrayGetCount"));
    auto get_value =
        reinterpret_cast<ArrayGetValueAtIndex>(dlsym(library, "CFArrayGetValueAtIndex"));
    auto get_cstring = reinterpret_cast<StringGetCString>(dlsym(library, "CFStringGetCString"));
    auto release = reinterpret_cast<Release>(dlsym(library, "CFRelease"));
    if (!copy_languages || !get_count || !get_value || !get_cstring || !release)
        return {};
    CFArrayRef languages = copy_languages();
    if (!languages)
        return {};
    std::string answer;
    if (get_count(languages) >= 1) {
        char buffer[LOCALE_NAME_MAX_LENGTH] = {};
        if (get_cstring(get_value(languages, 0), buffer, sizeof buffer, CF_STRING_ENCODING_UTF8))
            answer = _language_code(buffer);
    }
    release(languages);
    return answer;
}

std::optional<fs::path> _executable_dir()
{
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::nullopt;
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    std::error_code error;
    fs::path exe = fs::canonical(buffer, error);
    return (error ? fs::path(buffer) : exe).parent_path();
}

} // namespace orvalis

#endif
