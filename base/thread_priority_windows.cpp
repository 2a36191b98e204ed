/*
 * Lowers the calling thread's scheduling priority through its pseudo-handle, which needs no
 * closing; results are ignored.
 */
#include "base/thread_priority.h"

#if defined(_WIN32)

#include <windows.h>

namespace orvalis {

void lower_thread_priority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void idle_thread_priority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

} // namespace orvalis

#endif
