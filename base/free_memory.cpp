#include "base/free_memory.h"

#include <atomic>
#include <cstdlib> // defines __GLIBC__ where it applies
#include <thread>

#include "base/boundary.h"
#include "base/timing.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvalis {

void limit_kept_free_memory()
{
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Setting either fixes both: glibc stops moving them once one is set.
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
#endif
}

void return_free_memory()
{
// AddressSanitizer's allocator stands in for malloc and does not survive
// glibc's trim walking arenas it never made.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    malloc_trim(0);
#endif
}

void return_free_memory_in_background()
{
    static std::atomic<bool> running{false};
    if (running.exchange(true))
        return;
    // At the normal priority: the trim holds each arena's lock in turn, and
    // a lowered thread preempted while holding one would stall every
    // allocation of the threads that use that arena.
    std::thread([] {
        guarded(G_LOG_DOMAIN, "memory release", [] {
            TimingScope timing("memory release");
            return_free_memory();
        });
        running = false;
    }).detach();
}

} // namespace orvalis
