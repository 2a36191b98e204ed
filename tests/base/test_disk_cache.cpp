// The disk cache of fetched bytes: names, whole writes, reads within a limit
// and pruning by age, on real files in the test's own folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/disk_cache.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis {
namespace {

constexpr uint64_t MIB = 1024 * 1024;

TEST(DiskCache, FilesAreNamedByTheSha256OfTheKey)
{
    EXPECT_EQ(DiskCache::file_name("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    DiskCache cache(test::test_root() / "cache/images");
    EXPECT_EQ(cache.path_for("abc"),
              cache.folder() / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DiskCache, KeepsBytesWholeAndReadsOnlyWhatFitsTheLimit)
{
    DiskCache cache(test::test_root() / "cache/images");
    ASSERT_TRUE(cache.create());
    EXPECT_EQ(cache.read("missing", 10), std::nullopt);

    ASSERT_TRUE(cache.write("ten", "0123456789"));
    EXPECT_EQ(cache.read("ten", 10), "0123456789");
    EXPECT_EQ(cache.read("ten", 9), std::nullopt);
    ASSERT_TRUE(cache.write("ten", "replaced"));
    EXPECT_EQ(cache.read("ten", 10), "replaced");
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(cache.folder()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{DiskCache::file_name("ten")});

    test::write_file(cache.path_for("empty"), "");
    EXPECT_EQ(cache.read("empty", 10), std::nullopt);

    cache.remove("ten");
    cache.remove("never there");
    EXPECT_EQ(cache.read("ten", 10), std::nullopt);
}

TEST(DiskCache, AFolderThatCannotBeWrittenOnlyLosesTheCopy)
{
    fs::path blocker = test::test_root() / "cache/not-a-folder";
    test::write_file(blocker, "a file where the folder should be");
    DiskCache cache(blocker / "images");
    EXPECT_FALSE(cache.create());
    EXPECT_FALSE(cache.write("key", "bytes"));
    EXPECT_EQ(cache.read("key", 10), std::nullopt);
    EXPECT_EQ(cache.prune(0, 0), 0u);
}

// Sparse files: their sizes count without taking room on the disk.
struct Kept {
    std::string name;
    uint64_t mib;
    int hours_old;
};

struct PruneCase {
    const char *name;
    std::vector<Kept> files;
    std::vector<std::string> left; // names expected to stay
};

std::vector<Kept> ten_mib_files(int count)
{
    std::vector<Kept> files;
    for (int i = 0; i < count; ++i)
        files.push_back({"f" + std::to_string(i), 10, 100 - i});
    return files;
}

std::vector<std::string> names_from(int first, int count)
{
    std::vector<std::string> names;
    for (int i = first; i < count; ++i)
        names.push_back("f" + std::to_string(i));
    return names;
}

TEST(DiskCache, PruningDeletesTheOldestOnlyWhenTheCacheIsTooLarge)
{
    constexpr uint64_t MAX = 320 * MIB;
    constexpr uint64_t TARGET = 240 * MIB;
    const PruneCase cases[] = {
        {"330 MiB comes down to 240 MiB", ten_mib_files(33), names_from(9, 33)},
        {"300 MiB is left alone", ten_mib_files(30), names_from(0, 30)},
        {"exactly the limit is left alone", ten_mib_files(32), names_from(0, 32)},
        {"one old large file goes alone",
         {{"old", 200, 50}, {"a", 60, 10}, {"b", 60, 5}, {"c", 10, 1}},
         {"a", "b", "c"}},
        {"temporary files do not count",
         {{"a.tmp", 400, 0}, {"b", 100, 3}, {"c", 100, 2}},
         {"a.tmp", "b", "c"}},
        {"stale temporary files go", {{"a.tmp", 1, 2}, {"b", 1, 3}}, {"b"}},
    };
    for (const PruneCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = test::test_root() / "cache" / c.name;
        fs::create_directories(folder / "a folder");
        auto now = fs::file_time_type::clock::now();
        for (const Kept &file : c.files) {
            fs::path path = folder / file.name;
            test::write_file(path, "");
            fs::resize_file(path, file.mib * MIB);
            fs::last_write_time(path, now - std::chrono::hours(file.hours_old));
        }
        fs::create_symlink(folder / c.files.front().name, folder / "link");

        DiskCache(folder).prune(MAX, TARGET);
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && !entry.is_symlink())
                left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = c.left;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_TRUE(fs::is_directory(folder / "a folder"));
        EXPECT_TRUE(fs::is_symlink(folder / "link"));
    }
}

} // namespace
} // namespace orvalis
