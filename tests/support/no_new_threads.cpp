/*
 * Swaps the process-wide default thread attributes and puts them back at the end, so overlapping
 * instances must end in reverse order.
 */
#include "tests/support/no_new_threads.h"

#include <cstdint>

namespace orvalis::test {

NoNewThreads::NoNewThreads()
{
    pthread_getattr_default_np(&_saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, SIZE_MAX / 4);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
}

NoNewThreads::~NoNewThreads()
{
    pthread_setattr_default_np(&_saved);
    pthread_attr_destroy(&_saved);
}

} // namespace orvalis::test
