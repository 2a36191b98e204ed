// The worker threads against their owner: callbacks that fail, and an owner
// that shuts down while a worker is still inside a transfer.
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/language.h"
#include "downloads/download_manager.h"
#include "tests/downloads/download_test_support.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/temp_env.h"

using namespace std::chrono_literals;
using namespace orvalis;
using namespace orvalis::test;

TEST(DownloadWorkers, AWorkerPastTheShutdownWaitCallsNothing)
{
    // The head arrives, then the body stalls: the worker is inside a transfer
    // when shutdown gives up on it.
    HttpServer server;
    std::string body = pattern(100000);
    server.route("/a.mkv", [&](const Request &request) {
        Response response = HttpServer::ranged(request, body);
        response.stall = 3s;
        return response;
    });
    // What the callbacks reach; the owner counts as gone once shutdown returns.
    struct Owner {
        std::atomic<bool> gone{false};
        std::atomic<int> late_calls{0};
        std::atomic<bool> held{false};
        test::Gate gate;
    };
    auto owner = std::make_shared<Owner>();
    auto resolve = [owner](const std::string &source) {
        owner->late_calls += owner->gone.load();
        return source;
    };
    // The first report with a size comes from the response head: it holds the
    // worker there until shutdown has returned.
    auto notify = [owner](const std::optional<DownloadItem> &item) {
        owner->late_calls += owner->gone.load();
        if (item && item->total_bytes > 0 && !owner->held.exchange(true))
            owner->gate.wait();
    };
    auto manager =
        DownloadManager::create(store_file(), resolve, notify, DownloadOptions{download_root()});
    auto opened = owner->gate.open_on_exit();
    manager->enqueue(movie_request("a", server.url("/a.mkv")));
    ASSERT_TRUE(eventually([&] { return owner->held.load(); }));
    manager->shutdown(0.1);
    owner->gone = true;
    owner->gate.open();
    std::weak_ptr<DownloadManager> alive = manager;
    manager.reset();
    // The worker holds the manager until it leaves.
    ASSERT_TRUE(eventually([&] { return alive.expired(); }));
    EXPECT_EQ(owner->late_calls.load(), 0);
}

TEST(DownloadWorkers, AReportThatThrowsEndsNoWorker)
{
    HttpServer server;
    std::string body = pattern(200000);
    server.serve_bytes("/ok.mkv", body);
    server.route("/gone.mkv", [](const Request &) {
        Response response;
        response.status = 404;
        return response;
    });
    auto test_thread = std::this_thread::get_id();
    auto manager = DownloadManager::create(
        store_file(), [](const std::string &s) { return s; },
        [test_thread](const std::optional<DownloadItem> &) {
            if (std::this_thread::get_id() != test_thread)
                throw std::runtime_error("report refused");
        },
        DownloadOptions{download_root()});
    manager->set_transfer_timings(fast_timings());
    DownloadItem ok = manager->enqueue(movie_request("ok", server.url("/ok.mkv"), "Ok"));
    manager->enqueue(movie_request("gone", server.url("/gone.mkv"), "Gone"));
    auto done = wait_finished(*manager, "ok");
    EXPECT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(ok.path), body);
    auto failed = wait_finished(*manager, "gone");
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(failed->code, "ORV-D302");
    EXPECT_FALSE(failed->message.empty());
}

TEST(DownloadWorkers, AWorkerThatCannotStartFailsItsItemVisibly)
{
    set_language("es");
    HttpServer server;
    std::string body = pattern(50000);
    server.serve_bytes("/a.mkv", body);
    auto reports = std::make_shared<Reports>();
    auto manager = make_manager(reports);
    {
        NoNewThreads no_threads;
        EXPECT_NO_THROW(manager->enqueue(movie_request("a", server.url("/a.mkv"))));
    }
    auto failed = manager->find("a");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(failed->message, "No se pudo iniciar la descarga: el sistema no tiene recursos "
                               "libres. Inténtalo de nuevo más tarde.");
    EXPECT_GT(reports->count(), 0u);
    // The worker that never started is not counted: trying again works.
    manager->resume("a");
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(done->path), body);
}
