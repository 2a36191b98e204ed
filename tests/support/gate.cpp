/*
 * Releases waiting threads by setting a flag under the lock before waking them all.
 */
#include "tests/support/gate.h"

namespace orvalis::test {

void Gate::State::open_all()
{
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
}

void Gate::State::wait()
{
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return open; });
}

} // namespace orvalis::test
