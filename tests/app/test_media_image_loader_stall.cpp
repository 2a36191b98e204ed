// The main loop stays free while covers load: fifty posters that take a few
// milliseconds each to decode arrive from a local server the way a scrolling
// grid asks for them, and no main-loop dispatch may take long.  Timed, so it
// runs alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/catalog/media_image_loader.h"
#include "tests/app/cover_test_support.h"
#include "tests/support/http_server.h"

using namespace orvalis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int COVERS = 50;
constexpr int WAVE = 5;
constexpr auto WAVE_INTERVAL = std::chrono::milliseconds(30);
// The main thread's own work in one pass of the loop: decoding one poster
// there would take several times this.
constexpr double MAX_MAIN_THREAD_WORK_MS = 2.0;
// The wall-clock length of a pass also holds the time the system gave the
// six workers instead (two cores here); only a gross fault reaches this.
constexpr double MAX_STALL_MS = 50.0;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

TEST(CoverLoaderStall, FiftyCoversLoadWithoutStallingTheMainLoop)
{
    // Photographic noise: a 600 × 900 poster that decodes as slowly as a real one.
    const std::string poster = test::make_image("jpeg", 600, 900, true);
    test::HttpServer server;
    for (int i = 0; i < COVERS; ++i)
        server.serve_bytes("/poster" + std::to_string(i) + ".jpg", poster);

    MediaImageLoader loader;
    std::vector<std::shared_ptr<test::Answer>> answers;
    double longest = 0;
    double longest_work = 0;
    double decode_on_main = 0;
    {
        // What decoding one poster would cost the main thread instead.
        auto started = Clock::now();
        GBytes *bytes = g_bytes_new(poster.data(), poster.size());
        GdkTexture *texture = gdk_texture_new_from_bytes(bytes, nullptr);
        decode_on_main = ms(Clock::now() - started);
        g_clear_object(&texture);
        g_bytes_unref(bytes);
    }

    auto started = Clock::now();
    auto next_wave = started;
    auto done = [&] {
        return answers.size() == COVERS &&
               std::all_of(answers.begin(), answers.end(), [](auto &a) { return a->calls > 0; });
    };
    while (!done() && Clock::now() - started < std::chrono::seconds(30)) {
        auto before = Clock::now();
        // Cards that stayed on screen ask for their cover, a few at a time,
        // as the grid does while the user scrolls.
        if (before >= next_wave && answers.size() < COVERS &&
            loader.queued_count() + WAVE <= MediaImageLoader::MAX_QUEUED_REQUESTS) {
            for (int i = 0; i < WAVE && answers.size() < COVERS; ++i) {
                answers.push_back(std::make_shared<test::Answer>());
                loader.load(server.url("/poster" + std::to_string(answers.size() - 1) + ".jpg"),
                            test::record(answers.back()));
            }
            next_wave = before + WAVE_INTERVAL;
        }
        double cpu_before = thread_cpu_ms();
        while (g_main_context_iteration(nullptr, false)) {
        }
        longest_work = std::max(longest_work, thread_cpu_ms() - cpu_before);
        longest = std::max(longest, ms(Clock::now() - before));
        g_usleep(500);
    }
    double total = ms(Clock::now() - started);

    ASSERT_TRUE(done());
    for (const auto &answer : answers)
        EXPECT_EQ(answer->width(), 600);
    EXPECT_LE(loader.memory_items(), MediaImageLoader::MAX_MEMORY_ITEMS);
    EXPECT_LE(loader.memory_bytes(), MediaImageLoader::MAX_MEMORY_BYTES);
    std::printf("timing: cover_main_loop_longest_stall %.2f\n"
                "timing: cover_main_thread_longest_work %.2f\n"
                "timing: cover_decode_on_main_thread %.2f\n"
                "timing: cover_fifty_loaded %.0f\n"
                "cover memory: %zu textures, %llu bytes\n",
                longest, longest_work, decode_on_main, total, loader.memory_items(),
                static_cast<unsigned long long>(loader.memory_bytes()));
    EXPECT_LT(longest_work, MAX_MAIN_THREAD_WORK_MS);
    EXPECT_LT(longest, MAX_STALL_MS);
}

} // namespace
