// Each reader's time on an input eight times larger than another of the same
// shape must stay within twelve times: a reader that grows with the square of
// some count hangs on an answer or file well inside the size limits.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "fuzz/growth.h"

namespace orvalis::fuzz {
namespace {

constexpr double MAX_RATIO = 12.0;

double best_seconds(const GrowthShape &shape, const std::string &input)
{
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        shape.read(input);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

TEST(LinearGrowth, EveryReaderGrowsWithItsInput)
{
    if (UNDER_ADDRESS_SANITIZER)
        GTEST_SKIP() << "timed in the plain build";
#if defined(__GLIBC__)
    // Large buffers would come fresh from the system on every run, and
    // touching fresh pages costs more than reading them: kept pages leave
    // the reader's own growth to measure.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    for (const GrowthShape &shape : growth_shapes()) {
        SCOPED_TRACE(shape.name);
        std::string small = shape.input(1), large = shape.input(8);
        double once = 0, eight = 0, ratio = 1e9;
        // A second try before failing: a busy machine can slow one run down.
        for (int attempt = 0; attempt < 2 && ratio >= MAX_RATIO; ++attempt) {
            once = best_seconds(shape, small);
            eight = best_seconds(shape, large);
            ratio = eight / once;
        }
        std::printf("%-34s x8 input: %5.2f times as long (%.2f ms, then %.2f ms)\n",
                    std::string(shape.name).c_str(), ratio, once * 1e3, eight * 1e3);
        EXPECT_LT(ratio, MAX_RATIO) << once * 1e3 << " ms for " << small.size() << " bytes, "
                                    << eight * 1e3 << " ms for " << large.size() << " bytes";
    }
}

} // namespace
} // namespace orvalis::fuzz
