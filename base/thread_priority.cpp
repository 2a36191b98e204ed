#include "base/thread_priority.h"

// Linux; the other systems have files of their own.
#if !defined(_WIN32) && !defined(__APPLE__)

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orvalis {

namespace {

// Far enough below the interface that the scheduler lets it run first,
// not so far that a busy machine starves the transfer.
constexpr int BACKGROUND_NICE = 10;

} // namespace

void lower_thread_priority()
{
    // On Linux a thread id names one thread here, not the whole process.
    setpriority(PRIO_PROCESS, id_t(gettid()), BACKGROUND_NICE);
}

void idle_thread_priority()
{
    sched_param none{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        lower_thread_priority();
}

} // namespace orvalis

#endif
