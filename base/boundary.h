#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvalis {

// Logs a critical in `domain` naming `where` and what was thrown.
void log_boundary_error(const char *domain, const char *where, std::exception_ptr error) noexcept;

// Runs `work` where no exception may pass: a GLib or libcurl callback, a
// GStreamer streaming-thread handler, a thread's entry.  What is thrown is
// logged with the caller's domain (pass G_LOG_DOMAIN) and swallowed.
// Returns whether `work` finished (void work) or its value, if it did.
template <class Work>
auto guarded(const char *domain, const char *where, Work &&work) noexcept
{
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        try {
            std::forward<Work>(work)();
            return true;
        } catch (...) {
            log_boundary_error(domain, where, std::current_exception());
            return false;
        }
    } else {
        try {
            return std::optional<Result>(std::forward<Work>(work)());
        } catch (...) {
            log_boundary_error(domain, where, std::current_exception());
            return std::optional<Result>();
        }
    }
}

} // namespace orvalis
