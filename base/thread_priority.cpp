#include "base/thread_priority.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace orvalis {

namespace {

// Far enough below the interface that the scheduler lets it run first,
// not so far that a busy machine starves the transfer.
constexpr int BACKGROUND_NICE = 10;

} // namespace

void lower_thread_priority()
{
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__APPLE__)
    pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#else
    // On Linux a thread id names one thread here, not the whole process.
    setpriority(PRIO_PROCESS, id_t(gettid()), BACKGROUND_NICE);
#endif
}

} // namespace orvalis
