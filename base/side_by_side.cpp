/*
 * Picks a number of workers for a job and runs them, the calling thread taking a share.
 */
#include "base/side_by_side.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace orvalis {

size_t workers_for(size_t size, size_t parallel_from)
{
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1.
    return size < parallel_from ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void run_side_by_side(size_t count, const std::function<void(size_t)> &task)
{
    // One slot per worker, so no lock is needed.
    std::vector<std::exception_ptr> failures(count);
    auto guarded = [&](size_t w) {
        try {
            task(w);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < count; ++w) {
        try {
            threads.emplace_back(guarded, w);
        } catch (const std::system_error &) {
            guarded(w);
        }
    }
    if (count > 0)
        guarded(0);
    for (std::thread &thread : threads)
        thread.join();
    // The lowest-numbered failure is the one rethrown; the others are dropped.
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace orvalis
