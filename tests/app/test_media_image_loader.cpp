// The cover loader against a real local HTTP server, real images made here
// and its real disk cache in the test's own cache folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/catalog/media_image_loader.h"
#include "base/curl_handle.h"
#include "base/disk_cache.h"
#include "tests/app/cover_test_support.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace orvalis;
using test::Answer;
using test::iterate_until;
using test::make_image;
using test::record;

namespace {

using Loader = MediaImageLoader;
using namespace std::chrono_literals;

// A host that sends a few bytes at a time, each well within the read
// time-out, for ever: 80 bytes a second.
test::Response drip()
{
    test::Response response;
    // At 8 bytes every 100 ms the 200,000 bytes would take 2,500 seconds, far beyond what a test
    // waits, so a drip that ends within a test was cut off and not read to its end.
    response.body = std::string(200000, 'x');
    response.chunk = 8;
    response.chunk_pause = 100ms;
    return response;
}

// The test's own thread runs the main loop through iterate_until while the server answers
// elsewhere, so a handler may block on the gate without stopping the loader. Each test builds its
// loader itself, after it has set up whatever the loader must find at its start.
class CoverLoaderTest : public ::testing::Test
{
  protected:
    // Every address below /slow/ waits for the gate before it answers.
    void SetUp() override
    {
        server.route("/slow/", [this](const test::Request &) {
            gate.wait();
            test::Response response;
            response.body = png;
            return response;
        });
    }

    void TearDown() override
    {
        // The loader goes first, so that none of its transfers is left to receive an answer. The
        // gate is opened even if the test never did so: a handler still blocked in it could not
        // return before the server is destroyed.
        loader.reset();
        gate.open();
    }

    Loader &make_loader()
    {
        // A second call gives a loader with an empty memory over the same disk cache. The new one
        // is built before the assignment destroys the old one, so for a moment both exist.
        loader = std::make_unique<Loader>();
        return *loader;
    }

    // The path is registered before its address is handed out, so the result can be passed
    // straight to load.
    std::string serve(const std::string &path, const std::string &bytes)
    {
        server.serve_bytes(path, bytes);
        return server.url(path);
    }

    // How many requests the server has seen for one path.
    size_t hits(const std::string &path) const
    {
        auto requests = server.requests();
        // The whole path is compared, so that /wait1 does not also count the requests for /wait10.
        return size_t(std::count_if(requests.begin(), requests.end(),
                                    [&](const test::Request &r) { return r.path == path; }));
    }

    // This must be the folder the loader itself uses: with another one, the checks that a file
    // does not exist would pass without proving anything.
    fs::path cache_folder() const { return test::test_root() / "cache/orvalis/media-images"; }

    fs::path cached(const std::string &address) const
    {
        // The file name is derived from the address as the loader keeps it, without surrounding
        // blanks, so pass the trimmed form here.
        return DiskCache(cache_folder()).path_for(address);
    }

    // Loads one address and runs the main loop until its callback has been called. An answer
    // without a texture ends the wait too, so callers must check the texture or its width. A
    // time-out is reported as a failure but does not stop the test.
    std::shared_ptr<Answer> wait_for(const std::string &address)
    {
        auto answer = std::make_shared<Answer>();
        loader->load(address, record(answer));
        EXPECT_TRUE(iterate_until([&] { return answer->calls > 0; })) << address;
        return answer;
    }

    // Both counts are needed: a request can still be queued when no transfer is running.
    bool idle() { return loader->active_count() == 0 && loader->queued_count() == 0; }

    // The two images differ in width, 40 against 64, so a test can tell from the width which one
    // it was given. They are declared before the server and so outlive it, since its handlers read
    // them.
    const std::string png = make_image("png", 40, 30);
    const std::string jpeg = make_image("jpeg", 64, 48);
    test::HttpServer server;
    test::Gate gate;
    std::unique_ptr<Loader> loader;
};

TEST_F(CoverLoaderTest, PngAndJpegAreDecodedOnceAndKeptOnDiskAndInMemory)
{
    make_loader();
    for (const auto &[path, bytes, width] :
         {std::tuple{"/logo.png", png, 40}, std::tuple{"/poster.jpg", jpeg, 64}}) {
        SCOPED_TRACE(path);
        std::string address = serve(path, bytes);
        // The blanks around the address must be dropped before it is used as a key: the file is
        // looked up below under the bare address, and the second load, without blanks, must find
        // the same texture.
        auto answer = wait_for("  " + address + "\n");
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->width(), width);
        // The disk holds the bytes as they were served, not an image encoded again.
        EXPECT_EQ(test::read_file(cached(address)), bytes);

        // From memory: answered inside the call, without a request.
        auto again = std::make_shared<Answer>();
        EXPECT_FALSE(loader->load(address, record(again)));
        EXPECT_EQ(again->calls, 1);
        // The same texture object, not merely an equal one, shows that nothing was decoded a
        // second time.
        EXPECT_EQ(again->texture.get(), answer->texture.get());
        EXPECT_EQ(hits(path), 1u);
    }
    auto request = server.requests().front();
    EXPECT_EQ(request.headers["user-agent"], "Orvalis/0.2 (+Linux)");
    EXPECT_EQ(request.headers["accept"], loader->accept_header());
    // Checked before the loop, which would pass over an empty folder without testing anything. A
    // .tmp file left behind would mean a write that was never finished.
    EXPECT_FALSE(fs::is_empty(cache_folder()));
    for (const auto &entry : fs::directory_iterator(cache_folder()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

TEST_F(CoverLoaderTest, WhatCannotBeShownAnswersNothing)
{
    server.route("/missing.png", [](const test::Request &) {
        test::Response response;
        response.status = 404;
        return response;
    });
    server.route("/oversized.png", [this](const test::Request &) {
        test::Response response;
        std::string body = png;
        // The answer begins with a whole valid image and is filled up with zeros to one byte over
        // the limit, so that its size is what gets it refused and not its content.
        response.generate = [body](uint64_t offset) -> std::string {
            if (offset >= Loader::MAX_DOWNLOAD_BYTES + 1)
                return {};
            if (offset < body.size())
                return body.substr(size_t(offset));
            // Pieces of 64 KiB, the last one cut to fit: with 10 bytes left to send, at offset
            // MAX_DOWNLOAD_BYTES - 9, the minimum gives 10. The total then matches
            // generated_length exactly.
            return std::string(std::min<uint64_t>(65536, Loader::MAX_DOWNLOAD_BYTES + 1 - offset),
                               '\0');
        };
        response.generated_length = Loader::MAX_DOWNLOAD_BYTES + 1;
        return response;
    });
    // A small file that claims 4500 × 4000 pixels, 72 MB once decoded.
    std::string huge = make_image("png", 4500, 4000);
    // The file has to pass the limit on downloaded bytes, or the case would be refused for its
    // size and never reach the limit on pixels.
    ASSERT_LT(huge.size(), Loader::MAX_DOWNLOAD_BYTES);

    make_loader();
    const std::pair<const char *, std::string> cases[] = {
        {"corrupt", serve("/corrupt.png", png.substr(0, png.size() / 2) + "garbage")},
        {"not an image", serve("/page.png", "<html>Not found</html>")},
        {"empty", serve("/empty.png", "")},
        {"error status", server.url("/missing.png")},
        {"above the size limit", server.url("/oversized.png")},
        {"too many pixels", serve("/huge.png", huge)},
    };
    for (const auto &[name, address] : cases) {
        SCOPED_TRACE(name);
        auto answer = wait_for(address);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_FALSE(answer->texture);
        // Nothing is kept that would only fail again.
        EXPECT_FALSE(fs::exists(cached(address)));
    }
    EXPECT_EQ(loader->memory_items(), 0u);

    // Other schemes and local paths never reach the network.
    for (const char *address :
         {"ftp://127.0.0.1/logo.png", "/usr/share/logo.png", "", "file:///x.png"}) {
        auto answer = std::make_shared<Answer>();
        // A false result means that no request is pending: the callback has already been called,
        // with nothing, before load returns. The count is therefore checked without running the
        // main loop.
        EXPECT_FALSE(loader->load(address, record(answer))) << address;
        EXPECT_EQ(answer->calls, 1) << address;
    }
}

TEST_F(CoverLoaderTest, OneTransferServesEveryCallerOfAnAddress)
{
    make_loader();
    std::string address = server.url("/slow/shared.png");
    auto first = std::make_shared<Answer>();
    auto second = std::make_shared<Answer>();
    auto first_request = loader->load(address, record(first));
    auto second_request = loader->load(" " + address, record(second));
    ASSERT_TRUE(first_request && second_request);
    // Equal generations show that the second caller joined the first one's transfer, although its
    // address began with a blank.
    EXPECT_EQ(first_request->generation, second_request->generation);

    // Asked again while the transfer runs, even after everyone else left.
    ASSERT_TRUE(iterate_until([&] { return hits("/slow/shared.png") == 1; }));
    loader->cancel(first_request);
    loader->cancel(second_request);
    auto late = std::make_shared<Answer>();
    // No turn of the main loop comes between the cancels and this load, so the abandoned transfer
    // is still there to be joined. The single active transfer here and the single hit at the end
    // show that no second one was started.
    EXPECT_TRUE(loader->load(address, record(late)));
    EXPECT_EQ(loader->queued_count(), 0u);
    EXPECT_EQ(loader->active_count(), 1u);

    gate.open();
    ASSERT_TRUE(iterate_until([&] { return late->calls > 0; }));
    EXPECT_EQ(late->width(), 40);
    // Cancelled callers stay uncalled even though the transfer they had asked for was completed
    // for someone else.
    EXPECT_EQ(first->calls + second->calls, 0);
    EXPECT_EQ(hits("/slow/shared.png"), 1u);

    // Two callers at once both get the texture.
    std::string other = serve("/other.png", jpeg);
    auto a = std::make_shared<Answer>();
    auto b = std::make_shared<Answer>();
    loader->load(other, record(a));
    loader->load(other, record(b));
    ASSERT_TRUE(iterate_until([&] { return a->calls && b->calls; }));
    EXPECT_EQ(a->texture.get(), b->texture.get());
    EXPECT_EQ(a->width(), 64);
    EXPECT_EQ(hits("/other.png"), 1u);
}

TEST_F(CoverLoaderTest, TheQueueKeepsThe24NewestRequests)
{
    make_loader();
    std::vector<std::shared_ptr<Answer>> busy;
    // The gate holds every one of these answers, so all the workers stay taken and whatever is
    // loaded next has to queue.
    for (size_t i = 0; i < Loader::MAX_ACTIVE_REQUESTS; ++i) {
        busy.push_back(std::make_shared<Answer>());
        loader->load(server.url("/slow/busy" + std::to_string(i)), record(busy.back()));
    }
    EXPECT_EQ(loader->active_count(), Loader::MAX_ACTIVE_REQUESTS);

    std::vector<std::shared_ptr<Answer>> waiting;
    std::vector<std::optional<ImageRequest>> requests;
    // One request more than the queue's 24 places: /wait24 pushes out /wait0, the oldest, and
    // /wait1 to /wait24 remain.
    for (int i = 0; i < 25; ++i) {
        waiting.push_back(std::make_shared<Answer>());
        requests.push_back(
            loader->load(serve("/wait" + std::to_string(i), png), record(waiting.back())));
    }
    EXPECT_EQ(loader->queued_count(), Loader::MAX_QUEUED_REQUESTS);
    EXPECT_FALSE(loader->waiting(*requests[0]));
    EXPECT_TRUE(loader->waiting(*requests[1]));
    // Cancelling a request already pushed out does nothing.
    loader->cancel(requests[0]);

    gate.open();
    ASSERT_TRUE(iterate_until([&] {
        // The first request is left out because its callback is never called; waiting for it would
        // run into the time-out.
        return std::all_of(waiting.begin() + 1, waiting.end(), [](auto &a) { return a->calls; });
    }));
    ASSERT_TRUE(iterate_until([&] { return idle(); }));
    for (const auto &answer : busy)
        EXPECT_EQ(answer->width(), 40);
    EXPECT_EQ(waiting[0]->calls, 0);
    EXPECT_EQ(hits("/wait0"), 0u);
    for (int i = 1; i < 25; ++i) {
        EXPECT_EQ(waiting[i]->calls, 1) << i;
        EXPECT_EQ(hits("/wait" + std::to_string(i)), 1u) << i;
    }
}

TEST_F(CoverLoaderTest, CancelBeforeTheTransferForgetsItAndDuringItAbortsIt)
{
    make_loader();
    // Six slow transfers fill the pool, so the next request waits.
    for (size_t i = 0; i < Loader::MAX_ACTIVE_REQUESTS; ++i)
        loader->load(server.url("/slow/busy" + std::to_string(i)), [](GdkTexture *) {});
    std::string queued = serve("/queued.png", png);
    auto never = std::make_shared<Answer>();
    auto request = loader->load(queued, record(never));
    EXPECT_EQ(loader->queued_count(), 1u);
    loader->cancel(request);
    EXPECT_EQ(loader->queued_count(), 0u);
    EXPECT_FALSE(loader->waiting(*request));

    // The seventh slow address is dropped by its only caller while it runs:
    // the transfer ends without waiting for the answer.
    gate.open();
    // All workers must be free again, or the next address would be queued and the cancel would not
    // meet a running transfer.
    ASSERT_TRUE(iterate_until([&] { return idle(); }));
    // The fixture's gate is open by now and holds nothing back, so this transfer needs a gate of
    // its own. The handler takes a waiter by value, since the server outlives this local gate.
    test::Gate second_gate;
    std::string running_path = "/running.jpg";
    server.route(running_path, [&, held = second_gate.waiter()](const test::Request &) {
        held.wait();
        test::Response response;
        response.body = jpeg;
        return response;
    });
    std::string running = server.url(running_path);
    auto dropped = std::make_shared<Answer>();
    request = loader->load(running, record(dropped));
    ASSERT_TRUE(iterate_until([&] { return hits(running_path) == 1; }));
    loader->cancel(request);
    // The gate is still shut, so the server cannot have answered: the loader can become idle here
    // only by aborting the transfer.
    EXPECT_TRUE(iterate_until([&] { return idle(); }, 1000));
    second_gate.open();
    EXPECT_FALSE(fs::exists(cached(running)));

    // The next request fetches it again.
    auto later = wait_for(running);
    EXPECT_EQ(later->width(), 64);
    EXPECT_EQ(hits(running_path), 2u);
    EXPECT_EQ(hits("/queued.png"), 0u);
    EXPECT_EQ(never->calls + dropped->calls, 0);
}

TEST_F(CoverLoaderTest, ASecondLoaderReadsTheDiskCacheAndReplacesWhatItCannotUse)
{
    std::string kept = serve("/kept.png", png);
    make_loader();
    EXPECT_EQ(wait_for(kept)->width(), 40);
    // A fresh loader has nothing in memory, so the texture must come from the disk; the count of
    // one request confirms it.
    make_loader();
    EXPECT_EQ(wait_for(kept)->width(), 40);
    EXPECT_EQ(hits("/kept.png"), 1u);

    // Cached files that cannot be used are fetched again and replaced.
    struct Case {
        const char *name;
        std::string cached;
        int fetches; // before a texture shows
    };
    const Case cases[] = {
        {"empty", "", 1},
        {"above the size limit", std::string(Loader::MAX_DOWNLOAD_BYTES + 1, 'x'), 1},
        // Deleted when it fails to decode; the next request downloads it.
        {"corrupt", "not a picture", 2},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new path for each case keeps the loader's memory and the request count of one case out
        // of the next.
        std::string path = "/replaced" + std::to_string(n++) + ".jpg";
        std::string address = serve(path, jpeg);
        test::write_file(cached(address), c.cached);
        auto answer = wait_for(address);
        // The first load answers nothing and deletes the file without asking the server, and the
        // second one downloads it. That is why the count below is one request in this case too.
        if (c.fetches == 2) {
            EXPECT_FALSE(answer->texture);
            EXPECT_FALSE(fs::exists(cached(address)));
            answer = wait_for(address);
        }
        EXPECT_EQ(answer->width(), 64);
        EXPECT_EQ(hits(path), 1u);
        EXPECT_EQ(test::read_file(cached(address)), jpeg);
    }
}

TEST_F(CoverLoaderTest, AnOversizedCacheIsPrunedOldestFirstAtStart)
{
    // 33 files of 10 MiB, sparse so that they take no room: 330 MiB.
    constexpr uint64_t MIB = 1024 * 1024;
    fs::create_directories(cache_folder());
    auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> files;
    for (int i = 0; i < 33; ++i) {
        fs::path file = cache_folder() / DiskCache::file_name("http://x/" + std::to_string(i));
        test::write_file(file, "");
        fs::resize_file(file, 10 * MIB);
        // The files grow younger with their index: file 0 is 100 hours old and file 32 is 68. The
        // explicit times are what makes "oldest first" certain, as files written in one loop could
        // share a time.
        fs::last_write_time(file, now - std::chrono::hours(100 - i));
        files.push_back(file);
    }
    // The loader prunes when it starts, so the files must all be in place before it is made.
    make_loader();
    auto total = [&] {
        uint64_t sum = 0;
        // The pruning may remove a file between listing and measuring it.
        std::error_code gone;
        for (const auto &entry : fs::directory_iterator(cache_folder())) {
            uint64_t size = entry.file_size(gone);
            // When the size cannot be read, file_size returns the largest value of its type, which
            // would wreck the sum, so a file that has gone counts as zero.
            sum += gone ? 0 : size;
        }
        return sum;
    };
    ASSERT_TRUE(iterate_until([&] { return total() <= Loader::TARGET_DISK_BYTES; }));
    // Going from 330 to 240 MiB takes nine files of 10 MiB, and pruning stops as soon as the
    // target is met. The nine oldest, 0 to 8, are gone and 9 to 32 remain.
    EXPECT_EQ(total(), 240 * MIB);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(fs::exists(files[i]), i >= 9) << i;
}

TEST_F(CoverLoaderTest, AfterShutdownRunningTransfersEndWithoutCallingAnyone)
{
    make_loader();
    std::vector<std::shared_ptr<Answer>> answers;
    // Six of the seven get a worker and the last one stays queued, so shutdown is tried on both
    // kinds.
    for (int i = 0; i < 7; ++i) {
        answers.push_back(std::make_shared<Answer>());
        loader->load(server.url("/slow/" + std::to_string(i)), record(answers.back()));
    }
    ASSERT_TRUE(iterate_until([&] { return server.requests().size() == 6; }));
    loader->shutdown();
    // Checked at once, without a turn of the main loop: shutdown itself empties both counts and
    // does not leave that to the transfers as they end.
    EXPECT_TRUE(idle());
    // The running transfers are aborted: what the server sends after
    // reaches no disk.
    iterate_until([] { return false; }, 300);
    gate.open();
    iterate_until([] { return false; }, 300);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(fs::exists(cached(server.url("/slow/" + std::to_string(i))))) << i;
    for (const auto &answer : answers)
        EXPECT_EQ(answer->calls, 0);
    EXPECT_EQ(hits("/slow/6"), 0u);

    auto after = std::make_shared<Answer>();
    // After shutdown a load is refused inside the call, but its callback is still called once,
    // with no texture, so no caller is left waiting.
    EXPECT_FALSE(loader->load(server.url("/slow/0"), record(after)));
    EXPECT_EQ(after->calls, 1);
    EXPECT_FALSE(after->texture);
}

TEST_F(CoverLoaderTest, MemoryKeepsTheRecentTexturesWithinCountAndBytes)
{
    make_loader();
    std::vector<std::string> small;
    for (int i = 0; i < 20; ++i) {
        small.push_back(serve("/small" + std::to_string(i), png));
        wait_for(small.back());
    }
    EXPECT_EQ(loader->memory_items(), Loader::MAX_MEMORY_ITEMS);
    // Each texture counts as width by height by 4 bytes, 4,800 for these, however small its file
    // is.
    EXPECT_EQ(loader->memory_bytes(), Loader::MAX_MEMORY_ITEMS * 40 * 30 * 4);
    // Asking keeps a texture in use; the least recently used go first.
    auto used = std::make_shared<Answer>();
    // Of the 20 loaded, the 16 newest remain, 4 to 19, so number 4 is the next to go. Using it
    // here makes number 5 the oldest instead, and /small20 then pushes that one out.
    EXPECT_FALSE(loader->load(small[4], record(used)));
    wait_for(serve("/small20", png));
    EXPECT_FALSE(loader->load(small[4], record(used)));
    EXPECT_TRUE(loader->load(small[5], record(used)));
    // The reload of number 5 must be over before the posters start, or its texture could arrive
    // among them and upset the counts below.
    ASSERT_TRUE(iterate_until([&] { return idle(); }));

    // Posters of 24 MB each: only two fit in 64 MiB.
    const std::string poster = make_image("jpeg", 2000, 3000);
    // Three posters would take 72,000,000 bytes against a limit of 67,108,864. The third therefore
    // drives out the small textures, which were used longer ago, and then the first poster,
    // leaving 48,000,000.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wait_for(serve("/poster" + std::to_string(i), poster))->width(), 2000);
    EXPECT_EQ(loader->memory_items(), 2u);
    EXPECT_EQ(loader->memory_bytes(), 2u * 2000 * 3000 * 4);
    EXPECT_LE(loader->memory_bytes(), Loader::MAX_MEMORY_BYTES);
    // 72 MB decoded: free memory given back once, after the second poster.
    EXPECT_EQ(loader->memory_releases(), 1u);
}

TEST_F(CoverLoaderTest, ACallbackThatThrowsDoesNotKeepTheOthersFromTheirCover)
{
    make_loader();
    std::string address = serve("/shared.png", png);
    auto after = std::make_shared<Answer>();
    // This caller joins the transfer first. If its exception got out of the handing over of the
    // texture, the caller after it would never be answered.
    loader->load(address, [](GdkTexture *) { throw std::runtime_error("card gone wrong"); });
    loader->load(address, record(after));
    ASSERT_TRUE(iterate_until([&] { return after->calls > 0; }));
    EXPECT_EQ(after->width(), 40);
}

// Six slow-drip hosts hold every worker; once their cards are gone their
// transfers end, and other covers load.
TEST_F(CoverLoaderTest, SlowDripHostsGiveWayOnceTheirCardsAreGone)
{
    server.route("/drip/", [](const test::Request &) { return drip(); });
    make_loader();
    std::vector<std::optional<ImageRequest>> drips;
    for (size_t i = 0; i < Loader::MAX_ACTIVE_REQUESTS; ++i)
        drips.push_back(
            loader->load(server.url("/drip/" + std::to_string(i)), [](GdkTexture *) {}));
    // Every drip must have reached the server before the cancels, so that they end running
    // transfers and not queued ones.
    ASSERT_TRUE(
        iterate_until([&] { return server.requests().size() == Loader::MAX_ACTIVE_REQUESTS; }));
    auto next = std::make_shared<Answer>();
    loader->load(serve("/next.png", png), record(next));
    EXPECT_EQ(loader->queued_count(), 1u);
    for (const auto &request : drips)
        loader->cancel(request);
    // Two seconds are nothing beside the 2,500 a drip would last, so the cover can load in time
    // only if the cancelled transfers gave up their workers.
    EXPECT_TRUE(iterate_until([&] { return next->calls > 0; }, 2000));
    EXPECT_EQ(next->width(), 40);
}

// A drip that a card still waits for ends at the floor speed.
TEST_F(CoverLoaderTest, ASlowDripEndsAtTheFloorSpeed)
{
    // Set before the loader exists, so that its transfer runs with the short window. The setting
    // is not the loader's own and would carry over to later tests, hence the guard that puts it
    // back however this body ends.
    set_low_speed_window(1s);
    struct Restore {
        ~Restore() { set_low_speed_window(LOW_SPEED_WINDOW); }
    } restore;
    server.route("/drip/", [](const test::Request &) { return drip(); });
    make_loader();
    auto answer = std::make_shared<Answer>();
    loader->load(server.url("/drip/logo.png"), record(answer));
    // The callback is called, though without a texture: a transfer given up for its slowness still
    // answers its caller.
    EXPECT_TRUE(iterate_until([&] { return answer->calls > 0; }, 4000));
    EXPECT_FALSE(answer->texture);
}

TEST(CoverAcceptHeader, NamesOnlyTheCompactFormatsThatDecodeHere)
{
    // PNG, JPEG and the wildcard are named even when the set is empty, other types such as GIF are
    // left to the wildcard, and AVIF comes before WebP when both can be decoded.
    const std::pair<std::set<std::string>, std::string> cases[] = {
        {{}, "image/png,image/jpeg,image/*;q=0.8"},
        {{"image/png", "image/jpeg", "image/gif"}, "image/png,image/jpeg,image/*;q=0.8"},
        {{"image/webp"}, "image/webp,image/png,image/jpeg,image/*;q=0.8"},
        {{"image/avif"}, "image/avif,image/png,image/jpeg,image/*;q=0.8"},
        {{"image/webp", "image/avif", "image/png"},
         "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8"},
    };
    for (const auto &[types, header] : cases)
        EXPECT_EQ(image_accept_header(types), header);

    // What can be decoded depends on the machine, so only PNG and JPEG are required here, and the
    // loader's header is compared with one built from the same set.
    std::set<std::string> here = decodable_image_types();
    EXPECT_TRUE(here.contains("image/png"));
    EXPECT_TRUE(here.contains("image/jpeg"));
    EXPECT_EQ(Loader().accept_header(), image_accept_header(here));
}

} // namespace
