// Memory a worker thread frees leaves the process, even after a large block
// has come and gone (which by default lets every arena keep more).
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/free_memory.h"
#include "fuzz/growth.h"

namespace orvalis {
namespace {

// Keeps the compiler from eliding an allocation that is only written.
void escape(void *pointer)
{
    asm volatile("" : : "r"(pointer) : "memory");
}

TEST(FreeMemory, AWorkersFreedBlocksLeaveTheProcess)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    GTEST_SKIP() << "glibc's allocator only";
#endif
    limit_kept_free_memory();
    // A large list freed, as a catalogue's replaced lists are.
    void *large = std::malloc(16 << 20);
    std::memset(large, 1, 16 << 20);
    escape(large);
    std::free(large);

    long before = fuzz::memory_status_kib("VmRSS:");
    long during = 0;
    std::thread([&] {
        std::vector<void *> blocks;
        for (int i = 0; i < 1536; ++i) {
            blocks.push_back(std::malloc(16 << 10));
            std::memset(blocks.back(), 1, 16 << 10);
            escape(blocks.back());
        }
        during = fuzz::memory_status_kib("VmRSS:");
        for (auto at = blocks.rbegin(); at != blocks.rend(); ++at)
            std::free(*at);
    }).join();
    long after = fuzz::memory_status_kib("VmRSS:");

    EXPECT_GT(during - before, 20 << 10) << "the blocks were made";
    EXPECT_LT(after - before, 4 << 10) << "KiB still resident of 24 MiB freed";
}

} // namespace
} // namespace orvalis
