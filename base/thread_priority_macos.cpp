/*
 * Lowers the calling thread through its quality-of-service class, utility or the lower background;
 * results are ignored.
 */
#include "base/thread_priority.h"

#if defined(__APPLE__)

#include <pthread.h>

namespace orvalis {

void lower_thread_priority()
{
    pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
}

void idle_thread_priority()
{
    pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, 0);
}

} // namespace orvalis

#endif
