// The first preferred language on macOS, read through CoreFoundation loaded
// at run time.
#if defined(__APPLE__)

#include "base/system_language.h"

#include <cstdint>
#include <string>

#include <dlfcn.h>

#include "base/platform.h"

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
    // The static is set once, so a failed load is remembered and later calls return empty without
    // another try.
    if (!library)
        return {};
    auto copy_languages =
        reinterpret_cast<CopyPreferredLanguages>(dlsym(library, "CFLocaleCopyPreferredLanguages"));
    auto get_count = reinterpret_cast<ArrayGetCount>(dlsym(library, "CFArrayGetCount"));
    auto get_value =
        reinterpret_cast<ArrayGetValueAtIndex>(dlsym(library, "CFArrayGetValueAtIndex"));
    auto get_cstring = reinterpret_cast<StringGetCString>(dlsym(library, "CFStringGetCString"));
    auto release = reinterpret_cast<Release>(dlsym(library, "CFRelease"));
    // One missing function is enough to give up, before anything has been obtained that would need
    // releasing.
    if (!copy_languages || !get_count || !get_value || !get_cstring || !release)
        return {};
    // A Copy function hands its result over to the caller, so the array has to be released below.
    CFArrayRef languages = copy_languages();
    if (!languages)
        return {};
    std::string answer;
    if (get_count(languages) >= 1) {
        // The size passed on includes the terminator; a name that does not fit fails to convert
        // and the answer stays empty.
        char buffer[LOCALE_NAME_MAX_LENGTH] = {};
        // The element belongs to the array: it gets no release of its own and must be read before
        // the array goes. "pt-BR" gives "pt".
        if (get_cstring(get_value(languages, 0), buffer, sizeof buffer, CF_STRING_ENCODING_UTF8))
            answer = _language_code(buffer);
    }
    release(languages);
    return answer;
}

} // namespace orvalis

#endif
