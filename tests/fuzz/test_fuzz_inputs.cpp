// Every input a fuzz run or a probe found a fault with is kept in
// tests/fuzz_inputs/<reader>/ and fed again to the same promise checks the
// harnesses use; a broken promise aborts this test.  The shared samples go
// through them too.
#include <filesystem>

#include <gtest/gtest.h>

#include "fuzz/checks.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis::fuzz {
namespace {

// Returns how many files were fed.
size_t replay(const Reader &reader, const fs::path &folder, uintmax_t largest = UINTMAX_MAX)
{
    size_t fed = 0;
    if (!fs::is_directory(folder))
        return fed;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md" ||
            entry.file_size() > largest)
            continue;
        SCOPED_TRACE(entry.path().string());
        reader.check(test::read_file(entry.path()));
        ++fed;
    }
    return fed;
}

TEST(FuzzInputs, KeptFaultInputsKeepEveryPromise)
{
    size_t replayed = 0;
    for (const Reader &reader : READERS)
        replayed +=
            replay(reader, fs::path(ORVALIS_SOURCE_DIR) / "tests" / "fuzz_inputs" / reader.name);
    EXPECT_GE(replayed, 3u); // the three faults of the first probe at least
}

TEST(FuzzInputs, SharedSamplesKeepEveryPromise)
{
    const fs::path fixtures = ORVALIS_FIXTURES_DIR;
    // The 3 MB playlist adds nothing the smaller ones do not test here.
    EXPECT_GT(replay(READERS[0], fixtures / "m3u", 1024 * 1024), 30u);
    const fs::path xtream = fixtures / "xtream";
    check_xtream_episodes(test::read_file(xtream / "ektotv-get_series_info.json"));
    // The harness's first byte picks the answer the rest stands for.
    const std::pair<char, const char *> lists[] = {{2, "ektotv-get_live_streams.json"},
                                                   {4, "ektotv-get_vod_streams.json"},
                                                   {6, "ektotv-get_series.json"}};
    for (const auto &[slot, name] : lists)
        check_xtream_lists(std::string(1, slot) + test::read_file(xtream / name));
    // Guides in pieces of 8 bytes; the first byte says so.
    size_t guides = 0;
    for (const auto &entry : fs::directory_iterator(fixtures / "xmltv"))
        if (entry.path().extension() == ".xml") {
            SCOPED_TRACE(entry.path().string());
            check_xmltv(std::string(1, 7) + test::read_file(entry.path()));
            ++guides;
        }
    EXPECT_GE(guides, 16u);
}

} // namespace
} // namespace orvalis::fuzz
