#include "base/free_memory.h"

#include <cstdlib> // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvalis {

void return_free_memory()
{
// AddressSanitizer's allocator stands in for malloc and does not survive
// glibc's trim walking arenas it never made.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    malloc_trim(0);
#endif
}

} // namespace orvalis
