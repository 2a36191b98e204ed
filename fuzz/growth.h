#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvalis::fuzz {

// Times and peaks measured under AddressSanitizer tell of its allocator, its
// quarantine and its shadow memory more than of the code.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// One shape of input for a reader, made at any scale, and the reader alone as
// the program calls it.  A reader whose time grows faster than its input is a
// hang waiting for a large enough answer or file.
struct GrowthShape {
    std::string_view name;
    std::string (*input)(int scale); // about `scale` times the base size
    void (*read)(std::string_view bytes);
};

std::span<const GrowthShape> growth_shapes();

// The peak resident size of the process made its present size again; false
// where the system does not allow it.
bool reset_peak_memory();
// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when unknown.
long memory_status_kib(const char *field);

} // namespace orvalis::fuzz
