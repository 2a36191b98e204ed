/*
 * Checks where the program keeps its files, how it writes them, and which environment settings it
 * makes at start. The functions with a leading underscore take the system and environment as
 * arguments, so Windows and macOS answers can be compared on another system, while their plain
 * counterparts use the running process. Tests of pure rules go through tables of cases; tests that
 * touch the disk work below test_root() and read the result back, including file modes. The umask
 * and the working folder belong to the whole process, so a test that changes one puts it back
 * before it ends.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/disk_cache.h"
#include "base/snapshot_file.h"
#include "base/system_language.h"
#include "state/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::read_file;
using test::write_file;

namespace {

enum class System { kLinux, kWindows, kMacos };

// One row of the directory table; the label is printed with a failed comparison, since the loop
// would otherwise not tell which row broke.
struct DirCase {
    const char *label;
    System system;
    Environment env;
    fs::path data;
    fs::path cache;
};

// An XDG variable wins on every system, after trimming, and a blank one counts as unset. The two
// folders are decided separately: on Windows with XDG_DATA_HOME=/d and LOCALAPPDATA=/l, data goes
// to /d/orvalis but the cache stays at /l/Orvalis/cache.
TEST(Paths, DataAndCacheDirectoriesFollowTheSystemAndOverrides)
{
    const std::vector<DirCase> cases = {
        {"linux default",
         System::kLinux,
         {{"HOME", "/h"}},
         "/h/.local/share/orvalis",
         "/h/.cache/orvalis"},
        {"xdg override",
         System::kLinux,
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
         "/d/orvalis",
         "/c/orvalis"},
        {"xdg trimmed",
         System::kLinux,
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "  /d \t"}},
         "/d/orvalis",
         "/h/.cache/orvalis"},
        {"xdg spaces only",
         System::kLinux,
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "   "}, {"XDG_CACHE_HOME", ""}},
         "/h/.local/share/orvalis",
         "/h/.cache/orvalis"},
        {"xdg wins on windows",
         System::kWindows,
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"LOCALAPPDATA", "/l"}},
         "/d/orvalis",
         "/l/Orvalis/cache"},
        {"xdg wins on macos",
         System::kMacos,
         {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}},
         "/h/Library/Application Support/Orvalis",
         "/c/orvalis"},
        {"windows localappdata",
         System::kWindows,
         {{"HOME", "/h"}, {"LOCALAPPDATA", " /l "}},
         "/l/Orvalis",
         "/l/Orvalis/cache"},
        {"windows localappdata empty",
         System::kWindows,
         {{"HOME", "/h"}, {"LOCALAPPDATA", ""}},
         "/h/AppData/Local/Orvalis",
         "/h/AppData/Local/Orvalis/cache"},
        {"macos",
         System::kMacos,
         {{"HOME", "/h"}},
         "/h/Library/Application Support/Orvalis",
         "/h/Library/Caches/Orvalis"},
    };
    for (const DirCase &c : cases) {
        // Linux has no flag of its own: it is the case where both are false.
        bool windows = c.system == System::kWindows;
        bool macos = c.system == System::kMacos;
        EXPECT_EQ(_data_dir(c.env, windows, macos), c.data) << c.label;
        EXPECT_EQ(_cache_dir(c.env, windows, macos), c.cache) << c.label;
    }
}

// Unlike the table above, these calls take no environment, so the expected paths hold only while
// the process's own variables point into the test root.
TEST(Paths, ProcessDirectoriesUseTheTestFolders)
{
    EXPECT_EQ(data_dir(), test::test_root() / "data" / "orvalis");
    EXPECT_EQ(cache_dir(), test::test_root() / "cache" / "orvalis");
    EXPECT_FALSE(fs::exists(data_dir())) << "looking a folder up must not create it";
}

// A scripted run of refusals and the pauses and outcome it must lead to. A false expected_success
// also means that the refusal itself comes back as the final error.
struct RetryCase {
    const char *label;
    int attempts;
    int refusals_before_success; // -1: refused every time
    std::error_code refusal;
    std::vector<double> expected_sleeps;
    bool expected_success;
};

// The pause grows by 0.05 after each refusal, so three refusals cost 0.05, 0.10 and 0.15 before
// the fourth try succeeds. An error that is not a refusal, such as a missing file, is reported
// with no pause, and so is a refusal with the attempts Linux gets.
TEST(Paths, ReplaceRetriesRefusalsWithGrowingPauses)
{
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    const std::vector<RetryCase> cases = {
        {"windows, accepted at once", _replace_attempts(true), 0, denied, {}, true},
        {"windows, refused three times",
         _replace_attempts(true),
         3,
         denied,
         {0.05, 0.10, 0.15},
         true},
        {"windows, refused always",
         _replace_attempts(true),
         -1,
         denied,
         {0.05, 0.10, 0.15, 0.20, 0.25},
         false},
        {"windows, other error", _replace_attempts(true), -1, missing, {}, false},
        {"linux, refused once", _replace_attempts(false), -1, denied, {}, false},
    };
    for (const RetryCase &c : cases) {
        int tries = 0;
        std::vector<double> sleeps;
        auto attempt = [&]() -> std::error_code {
            ++tries;
            // With three refusals, tries 1 to 3 return the error and try 4 succeeds; a negative
            // count refuses without end, so only the attempt limit stops the loop.
            if (c.refusals_before_success < 0 || tries <= c.refusals_before_success)
                return c.refusal;
            return {};
        };
        // The pause function only records its argument, so the test checks the delays without
        // waiting for them.
        std::error_code error = _replace_with_retries(
            attempt, c.attempts, [&](double s) { sleeps.push_back(s); }, _is_replace_refusal);
        EXPECT_EQ(!error, c.expected_success) << c.label;
        if (!c.expected_success) {
            EXPECT_EQ(error, c.refusal) << c.label;
        }
        // This must be an ASSERT: the loop below indexes expected_sleeps by the size of sleeps and
        // would read past its end if more pauses were recorded.
        ASSERT_EQ(sleeps.size(), c.expected_sleeps.size()) << c.label;
        double total = 0;
        for (size_t i = 0; i < sleeps.size(); ++i) {
            EXPECT_NEAR(sleeps[i], c.expected_sleeps[i], 1e-9) << c.label;
            total += sleeps[i];
        }
        // The sum 0.05 + 0.10 + 0.15 + 0.20 + 0.25 = 0.75 bounds how long the pauses hold up a
        // caller before the error is reported.
        if (std::string(c.label) == "windows, refused always") {
            EXPECT_EQ(tries, REPLACE_ATTEMPTS);
            EXPECT_NEAR(total, 0.75, 1e-9);
        }
    }
}

TEST(Paths, ReplaceFileMovesOverTheTargetOrReportsTheError)
{
    fs::path dir = test::test_root() / "tmp";
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    replace_file(dir / "new", dir / "old");
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));

    // A missing source must throw and leave the target as the previous move left it, not empty or
    // removed.
    EXPECT_THROW(replace_file(dir / "absent", dir / "old"), fs::filesystem_error);
    EXPECT_EQ(read_file(dir / "old"), "new");
}

TEST(Paths, WriteFileAtomicallyCreatesFoldersAndLeavesNoTemporary)
{
    fs::path target = test::test_root() / "tmp" / "a" / "b" / "state.json";
    write_file_atomically(target, "{\"ñ\": 1}");
    EXPECT_EQ(read_file(target), "{\"ñ\": 1}");
    write_file_atomically(target, "2");
    EXPECT_EQ(read_file(target), "2");
    // A default-made directory iterator marks the end, so the distance is the number of entries:
    // the target alone, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

TEST(Paths, FailedAtomicWriteKeepsTheTargetWholeAndCleansUp)
{
    fs::path dir = test::test_root() / "tmp";
    // The parent "folder" is a file: the folder cannot be created.
    write_file(dir / "plain", "x");
    EXPECT_THROW(write_file_atomically(dir / "plain" / "state.json", "{}"), fs::filesystem_error);

    // The target is a folder that holds something: the final move fails
    // after the temporary file was written, and that file must not stay.
    fs::create_directories(dir / "target.json" / "inside");
    EXPECT_THROW(write_file_atomically(dir / "target.json", "{}"), fs::filesystem_error);
    // The temporary file takes the target's name with its extension replaced, target.json becoming
    // target.tmp. If that naming changes, this check must follow it, or it would pass while
    // looking at the wrong name.
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "target.json" / "inside"));
}

// The usual umask would leave what Orvalis writes readable to every user.
struct UsualUmask {
    // umask() sets the new mask and returns the previous one, which the destructor puts back. The
    // mask is shared by the whole process, so leaving it changed would affect the tests that
    // follow.
    mode_t old = umask(022);
    ~UsualUmask() { umask(old); }
};

// Returns the permission bits alone, so a regular file's 0100644 becomes 0644. lstat() looks at a
// link itself and not its target, and a missing path gives 0, which fails a comparison with 0600
// or 0700.
unsigned mode_of(const fs::path &path)
{
    struct stat info {
    };
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

TEST(Paths, EveryStoredFileAndItsNewFoldersArePrivate)
{
    UsualUmask usual;
    fs::path root = test::test_root() / "tmp";
    fs::create_directories(root);
    // A temporary file a killed run left readable to all.
    write_file(root / "old" / "state.tmp", "x");
    // The mode is set outright because the next write reuses this temporary name: the finished
    // file must be 0600 even when a readable file already stood there.
    chmod((root / "old" / "state.tmp").c_str(), 0644);
    SnapshotWriter snapshot;
    snapshot.text("lista");
    // Each writer is paired with the path it must produce. The cover's path is built with
    // file_name() from the same address that write() receives, so the file checked is the one the
    // cache wrote.
    const std::pair<fs::path, std::function<void(const fs::path &)>> writers[] = {
        {root / "a" / "b" / "library.json",
         [](const fs::path &p) { write_file_atomically(p, "{}"); }},
        {root / "old" / "state.json", [](const fs::path &p) { write_file_atomically(p, "{}"); }},
        {root / "covers" / DiskCache::file_name("http://h/c.png"),
         [](const fs::path &p) { DiskCache(p.parent_path()).write("http://h/c.png", "png"); }},
        {root / "snap" / "catalogue.snapshot",
         [&](const fs::path &p) { snapshot.write(p, 1, FileIdentity{}); }},
    };
    for (const auto &[file, write] : writers) {
        write(file);
        EXPECT_EQ(mode_of(file), 0600u) << file;
        // The "old" folder existed before its writer ran, and only folders made by the writers are
        // expected to be private.
        if (file.parent_path() != root / "old") {
            EXPECT_EQ(mode_of(file.parent_path()), 0700u) << file;
        }
    }
    // The folder between the root and the target's parent was also created on the way, so it must
    // be private too.
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_TRUE(DiskCache(root / "empty" / "cache").create());
    EXPECT_EQ(mode_of(root / "empty" / "cache"), 0700u);
}

TEST(Paths, StartMakesWhatEarlierRunsWroteInTheFoldersPrivate)
{
    UsualUmask usual;
    fs::path data = test::test_root() / "tmp" / "data";
    fs::path cache = test::test_root() / "tmp" / "cache";
    fs::path outside = test::test_root() / "tmp" / "outside";
    for (const fs::path &file : {data / "library.json", cache / "covers" / "ab12",
                                 cache / "guide.sqlite", outside / "video.mkv"})
        write_file(file, "x");
    for (const fs::path &path : {data / "library.json", cache / "covers" / "ab12",
                                 cache / "guide.sqlite", outside / "video.mkv"})
        chmod(path.c_str(), 0644);
    // Modes are set outright here, so the starting point does not depend on how write_file() makes
    // its folders.
    for (const fs::path &path : {data, cache, cache / "covers", outside})
        chmod(path.c_str(), 0755);
    // Links lead out of the folders: neither they nor what they name change.
    fs::create_symlink(outside / "video.mkv", data / "video.mkv");
    // Walking through this link would reach the outside folder and video.mkv, whose modes are
    // compared at the end.
    fs::create_directory_symlink(outside, cache / "outside");

    // The "new" folder does not exist yet: the call has to create it, and with mode 0700 like the
    // others.
    make_app_folders_private({data, cache, test::test_root() / "tmp" / "new"});
    for (const fs::path &path : {data, cache, cache / "covers", test::test_root() / "tmp" / "new"})
        EXPECT_EQ(mode_of(path), 0700u) << path;
    for (const fs::path &path :
         {data / "library.json", cache / "covers" / "ab12", cache / "guide.sqlite"})
        EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "video.mkv"), 0644u);
    EXPECT_TRUE(fs::is_symlink(data / "video.mkv"));
}

TEST(Paths, PathRoomCountsOnlyOnWindows)
{
    // "C:/" is 3 characters, plus 197 makes 200. The answers share one total of 258: 258 - 200 -
    // 10 = 48, 258 - 200 = 58, and for the accented path 3 + 98 + 1 = 102, so 258 - 102 = 156.
    // Counting the two UTF-8 bytes of "é" would give 155.
    fs::path folder = "C:/" + std::string(197, 'x'); // 200 characters
    EXPECT_EQ(_path_room(folder, 10, true), 48);
    EXPECT_EQ(_path_room(folder, 0, true), 58);
    EXPECT_EQ(_path_room(folder, 10, false), std::nullopt);
    // Characters, not bytes: "é" is one.
    EXPECT_EQ(_path_room("C:/" + std::string(98, 'x') + "é", 0, true), 156);
    EXPECT_EQ(path_room(folder, 10), IS_WINDOWS ? std::optional<int>(48) : std::nullopt);
}

TEST(Paths, FileUriIsAbsoluteNormalisedAndEscaped)
{
    fs::path cwd = fs::current_path();
    // A relative path is resolved against the working folder, so the test moves to a known one. A
    // failed EXPECT does not leave the test, so the restoring call below is still reached.
    fs::current_path(test::test_root());
    EXPECT_EQ(file_uri("a/../b c.mkv"), "file://" + test::test_root().string() + "/b%20c.mkv");
    fs::current_path(cwd);
    // Each UTF-8 byte is escaped on its own, so "í" becomes %C3%AD. The "#" has to become %23,
    // since a bare one would start the fragment part of the URI.
    EXPECT_EQ(file_uri("/srv/./films/../vídeo #1.mp4"), "file:///srv/v%C3%ADdeo%20%231.mp4");
}

// The result is lower case whatever the input, "ES-es" giving "es"; a locale without a dash is its
// own code, and an empty one stays empty.
TEST(Paths, LanguageCodeIsThePartBeforeTheDash)
{
    const std::pair<const char *, const char *> cases[] = {
        {"en-US", "en"}, {"es-419", "es"}, {"ES-es", "es"}, {"fr", "fr"}, {"", ""}};
    for (const auto &[locale, code] : cases)
        EXPECT_EQ(_language_code(locale), code) << locale;
    if (!IS_WINDOWS && !IS_MACOS) {
        EXPECT_EQ(desktop_language(), "");
        EXPECT_EQ(windows_downloads_dir(), std::nullopt);
    }
}

// What counts is whether a variable is present, not whether it has a value: an empty GDK_DEBUG
// stays empty, while a missing one becomes "dcomp".
TEST(Paths, PrepareRenderingOnlySetsWhatIsUnsetOnWindows)
{
    struct Case {
        Environment before;
        bool windows;
        Environment after;
    };
    const std::vector<Case> cases = {
        {{}, true, {{"GDK_DEBUG", "dcomp"}, {"GSK_RENDERER", "vulkan"}}},
        {{{"GSK_RENDERER", "gl"}}, true, {{"GDK_DEBUG", "dcomp"}, {"GSK_RENDERER", "gl"}}},
        {{{"GDK_DEBUG", ""}}, true, {{"GDK_DEBUG", ""}, {"GSK_RENDERER", "vulkan"}}},
        {{}, false, {}},
    };
    for (const Case &c : cases) {
        Environment env = c.before;
        _prepare_rendering(env, c.windows);
        EXPECT_EQ(env, c.after);
    }
}

// With the scanner present in the bundle, its path is set and GST_REGISTRY_FORK is removed. An
// SSL_CERT_FILE already in the environment wins over the packaged one.
TEST(Paths, PrepareBundlePointsGStreamerAtTheBundle)
{
    fs::path bundle = test::test_root() / "tmp" / "bundle";
    fs::path cache = test::test_root() / "cache" / "new" / "orvalis";
    fs::create_directories(bundle / "gst_plugins");
    write_file(bundle / "gst-plugin-scanner", "");

    Environment env = {{"GST_REGISTRY_FORK", "no"}, {"SSL_CERT_FILE", "/mine.pem"}};
    _prepare_bundle(env, {bundle, cache, bundle / "certs" / "cert.pem", false});
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(env["GST_REGISTRY"], (cache / "gstreamer-registry.bin").string());
    EXPECT_EQ(env["GST_PLUGIN_PATH"], (bundle / "gst_plugins").string());
    EXPECT_EQ(env["GST_PLUGIN_SYSTEM_PATH"], "");
    EXPECT_EQ(env["GST_PLUGIN_SCANNER"], (bundle / "gst-plugin-scanner").string());
    // contains() is used for absent names because operator[] would add them to the environment.
    EXPECT_FALSE(env.contains("GST_REGISTRY_FORK"));
    EXPECT_FALSE(env.contains("FONTCONFIG_PATH"));
    EXPECT_EQ(env["SSL_CERT_FILE"], "/mine.pem");
    EXPECT_EQ(env["GGML_NO_BACKTRACE"], "1");

    // Windows: the scanner has another name, fonts come from the bundle.
    Environment windows = {{"GST_REGISTRY_FORK", "no"}};
    // The bundle holds no scanner under the Windows name, so GST_PLUGIN_SCANNER stays unset and
    // GST_REGISTRY_FORK keeps its "no".
    _prepare_bundle(windows, {bundle, cache, bundle / "certs" / "cert.pem", true});
    EXPECT_FALSE(windows.contains("GST_PLUGIN_SCANNER"));
    EXPECT_EQ(windows["GST_REGISTRY_FORK"], "no");
    EXPECT_EQ(windows["FONTCONFIG_PATH"], (bundle / "etc" / "fonts").string());
    EXPECT_EQ(windows["SSL_CERT_FILE"], (bundle / "certs" / "cert.pem").string());

    // A build on the system's libraries changes nothing.
    Environment system = {{"A", "b"}};
    _prepare_bundle(system, {std::nullopt, cache, std::nullopt, false});
    EXPECT_EQ(system, (Environment{{"A", "b"}}));
}

TEST(Paths, PackagedCertificatesOnlyInAMacosBundle)
{
    fs::path bundle = test::test_root() / "tmp" / "bundle";
    // The certificate is reported only once the file is on disk, so the same call gives nothing
    // here and the path after the file is written.
    EXPECT_EQ(_packaged_ca_file(bundle, true), std::nullopt);
    fs::create_directories(bundle / "certs");
    write_file(bundle / "certs" / "cert.pem", "pem");
    EXPECT_EQ(_packaged_ca_file(bundle, true), bundle / "certs" / "cert.pem");
    EXPECT_EQ(_packaged_ca_file(bundle, false), std::nullopt);
    EXPECT_EQ(_packaged_ca_file(std::nullopt, true), std::nullopt);
}

} // namespace
