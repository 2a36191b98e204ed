/*
 * Runs the tests with a listener that gives each one its own directory tree. The start hook
 * creates the tree, records its root for test_root() and points the environment at it; the end
 * hook removes it.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis::test {
namespace {

fs::path current_root;

// Points every folder the program may write at a fresh directory per test.
class TempEnvListener : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo &) override
    {
        // GLib looks up the temporary folder once and keeps it, so setting TMPDIR below doesn't
        // nest the next root inside this one.
        char *dir = g_dir_make_tmp("orvalis-test-XXXXXX", nullptr);
        current_root = dir;
        g_free(dir);
        for (const char *sub : {"data", "cache", "config", "home", "tmp"})
            fs::create_directories(current_root / sub);
        setenv("XDG_DATA_HOME", (current_root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (current_root / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (current_root / "config").c_str(), 1);
        setenv("HOME", (current_root / "home").c_str(), 1);
        setenv("TMPDIR", (current_root / "tmp").c_str(), 1);
    }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::error_code ec;
        // Any value keeps the tree, even an empty one. The error code stops a failed removal from
        // throwing.
        if (!std::getenv("ORVALIS_KEEP_TEST_FILES"))
            fs::remove_all(current_root, ec);
    }
};

} // namespace

const fs::path &test_root()
{
    return current_root;
}

} // namespace orvalis::test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new orvalis::test::TempEnvListener);
    return RUN_ALL_TESTS();
}
