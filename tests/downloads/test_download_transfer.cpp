/*
 * Runs real downloads through DownloadManager against an HTTP server inside the test process, and
 * checks the file on disk, the stored state and the requests the server saw. Many tests follow one
 * path: suspend the manager, enqueue an item, prepare its partial file, release, wait for the item
 * to settle, then compare the bytes and the Range headers. Servers that cut, stall, refuse or
 * never end a body drive the retry rules. Managers share one store file, so handing an item to the
 * next manager means stopping the first before the second loads.
 */
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/language.h"
#include "downloads/download_manager.h"
#include "state/paths.h"
#include "tests/downloads/download_test_support.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvalis;
using namespace orvalis::test;

namespace {

// Copies the matching requests in the order the server lists them, so front() and back() serve as
// the first and last attempt. The path is compared without its query: a download of "/401?x" is
// found under "/401".
std::vector<Request> requests_to(const HttpServer &server, const std::string &path)
{
    std::vector<Request> found;
    for (const Request &request : server.requests())
        if (request.path == path)
            found.push_back(request);
    return found;
}

// Gives "" when the request had no Range header, which is how the tests recognise a download that
// starts from zero. The lookup uses the lower-case header name.
std::string range_of(const Request &request)
{
    auto range = request.headers.find("range");
    return range == request.headers.end() ? "" : range->second;
}

// Parses the whole store, so a half-written file fails here just as a missing "items" array does.
bool store_readable()
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    return !parser.load(store_file().string()).get(root) && root["items"].is_array();
}

// Keeps the test's tmpfs from propagating out of its mount namespace.  "/"
// itself may not be a mount point (inside a chroot), so each mount is made
// private in turn.
void make_mounts_private()
{
    // MS_REC applies the change to each mount below "/", so when this succeeds there is nothing
    // left to do one by one.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line; the four before it are read only
        // to get past them.
        fields >> id >> parent >> device >> root >> point;
        mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr);
    }
}

// A body served slowly, so that a test can act while bytes flow.
Response slow(const Request &request, const std::string &bytes)
{
    Response response = HttpServer::ranged(request, bytes);
    // At 16 KiB every 10 ms a body flows at about 1.6 MB/s, so 3 MiB is 192 pieces and takes
    // roughly two seconds.
    response.chunk = 16 * 1024;
    response.chunk_pause = 10ms;
    return response;
}

} // namespace

TEST(DownloadTransfer, DownloadsAFileWithProgressAndNoReportUnderTheLock)
{
    HttpServer server;
    // The odd 17 bytes make the size no multiple of a block, so a lost or padded last piece would
    // show in the comparison.
    std::string body = pattern(3 * 1024 * 1024 + 17);
    server.route("/film.mkv", [&](const Request &request) { return slow(request, body); });
    // Declared before it is created because the report callback captures this variable and calls
    // the manager through it.
    std::shared_ptr<DownloadManager> manager;
    std::atomic<int> blocked{0};
    auto reports = std::make_shared<Reports>();
    // Each report checks from another thread that the lock is free.
    manager = DownloadManager::create(
        store_file(), [](const std::string &s) { return s; },
        [&](const std::optional<DownloadItem> &item) {
            reports->add(item);
            // The call has to come from a second thread: taking the lock again on the reporting
            // thread could hang, or succeed with a recursive mutex and prove nothing.
            auto probe = std::async(std::launch::async, [&] { return manager->active_count(); });
            if (probe.wait_for(2s) != std::future_status::ready)
                ++blocked;
        },
        DownloadOptions{download_root()});
    manager->set_transfer_timings(fast_timings());
    DownloadItem item = manager->enqueue(movie_request("f", server.url("/film.mkv"), "Film"));
    auto done = wait_finished(*manager, "f");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), body);
    EXPECT_FALSE(fs::exists(item.partial_path()));
    EXPECT_EQ(done->total_bytes, int64_t(body.size()));
    EXPECT_EQ(done->downloaded_bytes, int64_t(body.size()));
    EXPECT_GT(done->finished_at, 0);
    EXPECT_EQ(blocked.load(), 0);
    // Progress came at most every half second, with a speed.
    size_t progress = 0;
    // The first reports may come before a speed has been measured, so one report with a speed is
    // enough.
    bool had_speed = false;
    for (const auto &seen : reports->seen)
        if (seen && seen->status == "running") {
            ++progress;
            had_speed = had_speed || seen->speed > 0;
        }
    // About two seconds of body at one report per half second gives around four. The range from 2
    // to 10 leaves room for a slow machine yet still catches a report for each of the 193 pieces.
    EXPECT_GE(progress, 2u);
    EXPECT_LE(progress, 10u);
    EXPECT_TRUE(had_speed);
    auto requests = requests_to(server, "/film.mkv");
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Orvalis/0.2 (+Linux)");
    EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
    EXPECT_EQ(range_of(requests[0]), "");
    // Saved right after the status changed.
    EXPECT_TRUE(eventually(
        [] { return read_file(store_file()).find(R"("status":"done")") != std::string::npos; }));
}

TEST(DownloadTransfer, ResumesAPartialFileWithARange)
{
    HttpServer server;
    std::string body = pattern(500000);
    server.serve_bytes("/a.mkv", body);
    auto manager = make_manager();
    // A suspended manager accepts items without starting them. That gives time to write the
    // partial file at the path enqueue() chose before a worker looks for it.
    manager->suspend();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    // The file already holds bytes 0 to 123455, so the next one needed is 123456, the number the
    // Range header must carry.
    write_file(item.partial_path(), body.substr(0, 123456));
    manager->release();
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), body);
    ASSERT_EQ(requests_to(server, "/a.mkv").size(), 1u);
    EXPECT_EQ(range_of(requests_to(server, "/a.mkv")[0]), "bytes=123456-");
}

TEST(DownloadTransfer, RangeIgnoredRewritesFromTheStart)
{
    HttpServer server;
    std::string body = pattern(300000);
    server.route("/a.mkv", [&](const Request &) { return whole(body); });
    auto manager = make_manager();
    manager->suspend();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    // The filler differs from the real body. Appending the full answer to it would give 400000
    // bytes beginning with z instead of the 300000 expected.
    write_file(item.partial_path(), std::string(100000, 'z'));
    manager->release();
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), body);
    EXPECT_EQ(range_of(requests_to(server, "/a.mkv")[0]), "bytes=100000-");
}

TEST(DownloadTransfer, ARangeAnsweredFromAnotherPlaceIsNeverAppended)
{
    // Each server answers a resume from a place other than the one asked
    // for; the partial file holds bytes that are not the film's.
    struct Case {
        const char *name;
        std::function<Response(const Request &, const std::string &)> answer;
        size_t requests;
    } cases[] = {
        {"range-ignored", [](const Request &, const std::string &b) { return whole(b); }, 1},
        {"from-zero",
         [](const Request &r, const std::string &b) {
             // The resume asks for byte 100000, so a shift of -100000 yields a partial answer that
             // starts at 0.
             return shifted_range(r, b, range_of(r).empty() ? 0 : -100000);
         },
         1},
        {"from-before",
         [](const Request &r, const std::string &b) {
             // Starts at 60000 when 100000 was asked for. Appending it would repeat 40000 bytes.
             return range_of(r).empty() ? whole(b) : shifted_range(r, b, -40000);
         },
         2},
        {"from-after",
         [](const Request &r, const std::string &b) {
             // Starts at 140000. Appending it would leave out 40000 bytes of the film.
             return range_of(r).empty() ? whole(b) : shifted_range(r, b, 40000);
         },
         2},
    };
    HttpServer server;
    std::string body = pattern(300000);
    for (const Case &c : cases)
        server.route(std::string("/") + c.name,
                     [&body, answer = c.answer](const Request &r) { return answer(r, body); });
    // Three transfers at a time for four items, so the last case waits until a slot is free.
    auto manager = make_manager(nullptr, {}, 3);
    manager->suspend();
    std::vector<DownloadItem> items;
    for (const Case &c : cases) {
        items.push_back(manager->enqueue(movie_request(c.name, server.url("/") + c.name, c.name)));
        write_file(items.back().partial_path(), std::string(100000, 'z'));
    }
    manager->release();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        auto done = wait_finished(*manager, c.name);
        ASSERT_EQ(done->status, "done") << c.name << " " << done->code;
        // Compared inside EXPECT_TRUE so that a failure prints the case name and not two bodies of
        // 300000 bytes.
        EXPECT_TRUE(read_file(items[i].path) == body) << c.name;
        auto requests = requests_to(server, std::string("/") + c.name);
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        EXPECT_EQ(range_of(requests.front()), "bytes=100000-") << c.name;
        // With one request, first and last are the same and carry the Range. With two, the last
        // must have none, which shows the restart from zero.
        EXPECT_EQ(range_of(requests.back()), c.requests == 1 ? "bytes=100000-" : "") << c.name;
    }
}

TEST(DownloadTransfer, RefusedRangeStartsAgainFromZero)
{
    HttpServer server;
    std::string body = pattern(200000);
    // A server that refuses every range it gets, but serves the whole file.
    server.route("/a.mkv", [&](const Request &request) {
        // Only requests with a Range are refused, so the download succeeds as soon as it drops the
        // stale partial file and asks for the whole body.
        if (!range_of(request).empty()) {
            Response refused;
            refused.status = 416;
            return refused;
        }
        return whole(body);
    });
    // Refuses even a request without a Range, so starting again does not help and the attempts
    // have to run out.
    server.route("/never.mkv", [&](const Request &) {
        Response refused;
        refused.status = 416;
        return refused;
    });
    auto manager = make_manager(nullptr, {}, 2);
    manager->suspend();
    DownloadItem a = manager->enqueue(movie_request("a", server.url("/a.mkv"), "A"));
    DownloadItem never = manager->enqueue(movie_request("n", server.url("/never.mkv"), "N"));
    write_file(a.partial_path(), "stale");
    write_file(never.partial_path(), "stale");
    manager->release();
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(a.path), body);
    auto failed = wait_finished(*manager, "n");
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(failed->code, "ORV-D403");
    // The stale partial file does not survive the failure, so a later try would not begin with the
    // same refused Range.
    EXPECT_FALSE(fs::exists(never.partial_path()));
    // The first request and three more, the same limit as for the 5xx answers in
    // StatusCodesAndRetries.
    EXPECT_EQ(requests_to(server, "/never.mkv").size(), 4u);
}

TEST(DownloadTransfer, StatusCodesAndRetries)
{
    set_language("es");
    // The listed 4xx answers end the download after one request, since asking again would not
    // change them. A 5xx may pass, so it is tried four times before the error is kept.
    struct Case {
        int status;
        std::string code;
        size_t attempts;
    } cases[] = {{401, "ORV-D301", 1}, {403, "ORV-D301", 1}, {404, "ORV-D302", 1},
                 {410, "ORV-D302", 1}, {500, "ORV-D303", 4}, {503, "ORV-D303", 4}};
    HttpServer server;
    for (const Case &c : cases)
        server.route("/" + std::to_string(c.status), [status = c.status](const Request &) {
            Response response;
            response.status = status;
            response.body = "no";
            return response;
        });
    auto manager = make_manager(nullptr, {}, 3);
    for (const Case &c : cases)
        manager->enqueue(movie_request(std::to_string(c.status),
                                       server.url("/" + std::to_string(c.status)) + "?x",
                                       std::to_string(c.status)));
    // The items finish in no fixed order. Waiting for each by id works anyway, because one that
    // has already ended is found at once.
    for (const Case &c : cases) {
        std::string id = std::to_string(c.status);
        auto item = wait_finished(*manager, id);
        EXPECT_EQ(item->status, "error") << id;
        EXPECT_EQ(item->code, c.code) << id;
        EXPECT_EQ(requests_to(server, "/" + id).size(), c.attempts) << id;
        // The finishing time is set for failures as well as for completed downloads.
        EXPECT_GT(item->finished_at, 0);
    }
    EXPECT_EQ(manager->find("401")->message, "El proveedor rechazó el usuario o la contraseña.");
}

TEST(DownloadTransfer, WithoutAPasswordADownloadWaitsForTheAccount)
{
    set_language("es");
    HttpServer server;
    std::string body = pattern(100000);
    server.serve_bytes("/movie/1.mkv", body);
    // The password comes back when the account is connected again.
    std::atomic<bool> connected{false};
    // The resolver turns a stored placeholder into a real address and has three outcomes: an
    // address, an empty string while the password is absent, and an exception when the placeholder
    // is refused. The first missing password pauses the item; the exception makes it an error.
    auto resolve = [&](const std::string &source) -> std::string {
        if (source.find("throw") != std::string::npos)
            throw std::runtime_error("placeholder refused");
        return connected ? server.url("/movie/1.mkv") : "";
    };
    {
        // Queued when the program stopped; resumed at the next start.
        auto before = make_manager(nullptr, resolve);
        // Suspended first, so the item goes into the store as queued and is not resolved by this
        // manager.
        before->suspend();
        before->enqueue(movie_request("a", "xtream://movie/1.mkv", "A"));
        before->shutdown(0.0);
    }
    auto manager = make_manager(nullptr, resolve);
    manager->load(true);
    manager->enqueue(movie_request("b", "xtream://throw/2.mkv", "B"));
    auto waiting = wait_finished(*manager, "a");
    EXPECT_EQ(waiting->status, "paused");
    EXPECT_EQ(waiting->code, "ORV-D304");
    EXPECT_EQ(waiting->message, "Falta la contraseña del proveedor. Vuelve a conectar la cuenta "
                                "para continuar la descarga.");
    EXPECT_TRUE(waiting->waits_for_account());
    // A placeholder the provider's address rules refuse stays a refusal.
    auto refused = wait_finished(*manager, "b");
    EXPECT_EQ(refused->status, "error");
    EXPECT_EQ(refused->code, "ORV-D301");
    // Both items stopped while their address was being resolved, so the server has not been
    // contacted at all.
    EXPECT_TRUE(server.requests().empty());
    // It waits across a restart, and goes on once the password is there.
    auto next = make_manager(nullptr, resolve);
    // The shutdown has to come before load(), so that the next manager reads the final state of
    // the store and only one of them works on it.
    manager->shutdown(0.0);
    next->load(true);
    EXPECT_TRUE(next->find("a")->waits_for_account());
    // Set before resume(), because resuming resolves the address again and an empty answer would
    // pause the item once more.
    connected = true;
    next->resume("a");
    auto done = wait_finished(*next, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    // Finishing clears the code that marked the item as waiting, so no old message stays beside a
    // completed download.
    EXPECT_EQ(done->code, "");
    EXPECT_EQ(read_file(done->path), body);
}

TEST(DownloadTransfer, UnreachableAndSilentServers)
{
    // A port with nobody listening, and one whose listener never answers.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() lets the kernel choose a free one; getsockname() then
    // reads which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    getsockname(closed, reinterpret_cast<sockaddr *>(&address), &length);
    int closed_port = ntohs(address.sin_port);
    // With the socket closed nobody listens on that port, and a connection on the loopback address
    // is refused at once instead of timing out.
    close(closed);
    // getsockname() wrote the first port into this structure. Without the reset the second socket
    // would ask for that same port instead of a fresh one.
    address.sin_port = 0;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The kernel completes connections for a listening socket even though accept() is not called
    // here. The client therefore connects, sends its request and waits for an answer, which tests
    // the time-out and not the refusal.
    listen(silent, 16);
    getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length);
    int silent_port = ntohs(address.sin_port);

    auto manager = make_manager(nullptr, {}, 2);
    manager->enqueue(movie_request(
        "refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/a.mkv", "R"));
    manager->enqueue(
        movie_request("silent", "http://127.0.0.1:" + std::to_string(silent_port) + "/a.mkv", "S"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_finished(*manager, "refused")->code, "ORV-D201");
    EXPECT_EQ(wait_finished(*manager, "silent")->code, "ORV-D203");
    // Four time-outs of 0.7 s and the waits between them.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2800ms);
    close(silent);
}

TEST(DownloadTransfer, ShortAndStalledBodiesResume)
{
    HttpServer server;
    std::string body = pattern(400000);
    std::atomic<int> calls{0};
    // The first answer stops short; the second stalls mid-body longer than
    // the time-out; the third completes the file.
    server.route("/a.mkv", [&](const Request &request) {
        Response response = HttpServer::ranged(request, body);
        // The answers depend on the order of the requests, so each one takes the next number,
        // starting at 0.
        int call = calls++;
        if (call == 0)
            response.cut_after = 100000;
        if (call == 1) {
            response.cut_after = 50000;
            // The stall outlasts the client's time-out, so the client gives up first and keeps the
            // 50000 bytes it already has.
            response.stall = 3s;
        }
        return response;
    });
    auto manager = make_manager();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), body);
    auto requests = requests_to(server, "/a.mkv");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(range_of(requests[1]), "bytes=100000-");
    // The cut counts bytes of one answer, not positions in the file: 100000 from the first and
    // 50000 from the second make 150000.
    EXPECT_EQ(range_of(requests[2]), "bytes=150000-");
}

TEST(DownloadTransfer, AFileThatChangedIsDownloadedAgain)
{
    HttpServer server;
    std::string before = pattern(300000, 1);
    std::string after = pattern(310000, 2);
    std::atomic<int> calls{0};
    server.route("/a.mkv", [&](const Request &request) {
        // The counter goes up in this line, so the first request gets the old file and leaves the
        // counter at 1, which the next condition uses to cut that same answer.
        Response response = HttpServer::ranged(request, calls++ == 0 ? before : after);
        if (calls == 1)
            response.cut_after = 120000;
        return response;
    });
    auto manager = make_manager();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), after);
    auto requests = requests_to(server, "/a.mkv");
    // The first request is cut at 120000 of 300000. The second resumes and learns of a total of
    // 310000, so the kept bytes belong to another file. The third fetches everything again without
    // a Range.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(range_of(requests[1]), "bytes=120000-"); // answered with another total
    EXPECT_EQ(range_of(requests[2]), "");
}

TEST(DownloadTransfer, WithoutALengthTheBodyDecides)
{
    HttpServer server;
    std::string body = pattern(250000);
    server.route("/a.mkv", [&](const Request &) {
        Response response = whole(body);
        // Without a length the end of the connection is the end of the file, and the total becomes
        // known only then: 250000 bytes, the number received.
        response.send_content_length = false;
        return response;
    });
    auto reports = std::make_shared<Reports>();
    auto manager = make_manager(reports);
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    auto done = wait_finished(*manager, "a");
    ASSERT_EQ(done->status, "done") << done->code;
    EXPECT_EQ(read_file(item.path), body);
    EXPECT_EQ(done->total_bytes, int64_t(body.size()));
    // Reports are added from the manager's threads, so the list is locked while it is read.
    std::lock_guard lock(reports->mutex);
    for (const auto &seen : reports->seen) {
        if (seen && seen->status == "running") {
            // While the total is unknown no share can be computed, and progress() stays at 0
            // instead of dividing by it.
            EXPECT_EQ(seen->progress(), 0.0);
        }
    }
}

TEST(DownloadTransfer, AnEndlessBodyStopsAndKeepsNothing)
{
    set_language("es");
    HttpServer server;
    server.route("/live.mkv", [](const Request &) { return endless(); });
    // A server that told the size once, then streams without one.
    std::atomic<int> calls{0};
    std::string body = pattern(200000);
    server.route("/sized.mkv", [&](const Request &request) {
        // The first answer announces 200000 bytes and is cut at 50000, so the item has a known
        // size when the endless answer arrives. Its limit is then 3 × 200000 = 600000 bytes.
        if (calls++ > 0)
            return endless();
        Response response = HttpServer::ranged(request, body);
        response.cut_after = 50000;
        return response;
    });
    // Without a size ever told, the manager's limit stops it; with one, three
    // times that size does, long before the 20 GiB default.
    DownloadOptions options;
    options.root = download_root();
    // Small enough to be reached quickly; with the default the test would have to receive
    // gigabytes.
    options.max_unsized_bytes = 3 * 1024 * 1024;
    auto small_limit = DownloadManager::create(
        store_file(), [](const std::string &s) { return s; }, {}, options);
    small_limit->set_transfer_timings(fast_timings());
    DownloadItem live = small_limit->enqueue(movie_request("live", server.url("/live.mkv"), "L"));
    auto default_limit = make_manager();
    DownloadItem sized = default_limit->enqueue(movie_request("sized", server.url("/sized.mkv")));
    for (const DownloadItem &item : {live, sized}) {
        DownloadManager &manager = item.id == "live" ? *small_limit : *default_limit;
        auto failed = wait_finished(manager, item.id);
        EXPECT_EQ(failed->status, "error") << item.id;
        EXPECT_EQ(failed->code, "ORV-D404") << item.id;
        EXPECT_EQ(failed->message,
                  "El servidor no deja de enviar datos: parece una emisión en directo, no un "
                  "archivo.");
        // The bytes received are worthless, so the count goes back to 0 together with the removal
        // of the partial file.
        EXPECT_EQ(failed->downloaded_bytes, 0) << item.id;
        EXPECT_FALSE(fs::exists(item.partial_path())) << item.id;
        EXPECT_FALSE(fs::exists(item.path)) << item.id;
    }
    // Stopped at once, not retried.
    EXPECT_EQ(requests_to(server, "/live.mkv").size(), 1u);
    // The request that was cut short and the one that resumed it; the endless answer to the second
    // is final.
    EXPECT_EQ(requests_to(server, "/sized.mkv").size(), 2u);
}

TEST(DownloadTransfer, APartialFileThatIsALinkIsNeverFollowed)
{
    HttpServer server;
    std::string body = pattern(200000);
    server.serve_bytes("/a.mkv", body);
    auto manager = make_manager();
    manager->suspend();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    // Someone sharing the folder plants a link where the partial file goes.
    fs::path victim = test_root() / "victim.txt";
    write_file(victim, "not yours");
    // Nothing has been downloaded yet, so the item's folder may not exist and the link would have
    // nowhere to go.
    fs::create_directories(fs::path(item.path).parent_path());
    fs::create_symlink(victim, item.partial_path());
    manager->release();
    auto failed = wait_finished(*manager, "a");
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(failed->code, "ORV-D402");
    // The comparison is wrapped so that, if the film were written through the link, the failure
    // would print the size and not 200000 bytes.
    EXPECT_TRUE(read_file(victim) == "not yours") << fs::file_size(victim) << " bytes";
    // The download neither writes through the link nor deletes it; it reports an error and leaves
    // the folder as it was.
    EXPECT_TRUE(fs::is_symlink(item.partial_path()));
    EXPECT_FALSE(fs::exists(item.path));
}

TEST(DownloadTransfer, FullDiskFailsWithD401)
{
    // A 2 MiB tmpfs inside a private mount namespace of a child process.
    HttpServer server;
    // The 3 MiB body cannot fit in the 2 MiB file system, whether its size is announced or not.
    std::string body = pattern(3 * 1024 * 1024);
    server.serve_bytes("/big.mkv", body);
    server.route("/unsized.mkv", [&](const Request &) {
        Response response = whole(body);
        response.send_content_length = false;
        return response;
    });
    fs::path small = test_root() / "small";
    fs::create_directories(small);
    fs::path result = test_root() / "result.txt";
    // Only the calling thread exists in the child. The server's threads go on running in the
    // parent, and the child reaches them over the loopback address like any other client.
    pid_t child = fork();
    if (child == 0) {
        // A private mount namespace needs privileges that a container or a plain user may lack.
        // Exit code 77 tells the parent to skip the test and not to fail it.
        if (unshare(CLONE_NEWNS) != 0)
            _exit(77);
        // Must come before the tmpfs is mounted, or the new mount could spread to the system
        // outside.
        make_mounts_private();
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
            _exit(77);
        DownloadOptions options;
        options.root = small;
        // One at a time, so the two downloads do not compete for the same 2 MiB and each failure
        // has its own cause.
        options.concurrency = 1;
        auto manager = DownloadManager::create(
            store_file(), [](const std::string &s) { return s; }, {}, options);
        manager->set_transfer_timings(fast_timings());
        DownloadItem big = manager->enqueue(movie_request("big", server.url("/big.mkv"), "Big"));
        DownloadItem unsized =
            manager->enqueue(movie_request("unsized", server.url("/unsized.mkv"), "Unsized"));
        eventually([&] { return finished(*manager, "big") && finished(*manager, "unsized"); });
        // The child's checks travel as text: the first code, 0 or 1 for whether a partial file was
        // left, and the second code. A failed expectation in the child would not reach the
        // parent's test run.
        std::string text = manager->find("big")->code + " " +
                           std::to_string(fs::exists(big.partial_path())) + " " +
                           manager->find("unsized")->code;
        // Written beside the small file system, not in it, because that mount is full and visible
        // only in the child.
        write_file(result, text);
        // Leaves without running destructors or exit handlers, which the child copied from the
        // parent's test run along with the server object.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Refused before writing when the size is announced; found while writing
    // when it is not.
    EXPECT_EQ(read_file(result), "ORV-D401 0 ORV-D401");
    // A full disk is not retried, so each file was asked for once.
    EXPECT_EQ(requests_to(server, "/big.mkv").size(), 1u);
    EXPECT_EQ(requests_to(server, "/unsized.mkv").size(), 1u);
}

TEST(DownloadTransfer, PauseCancelAndShutdownWhileReading)
{
    HttpServer server;
    std::string body = pattern(4 * 1024 * 1024);
    server.route("/a.mkv", [&](const Request &request) { return slow(request, body); });
    // Waits until bytes have arrived, not merely until the status is running, so that each
    // interruption below falls in the middle of a body.
    auto reading = [](DownloadManager &manager, const std::string &id) {
        return eventually([&] {
            auto item = manager.find(id);
            return item && item->status == "running" && item->downloaded_bytes > 0;
        });
    };

    // Pause keeps every byte written; resume goes on from there.
    auto manager = make_manager();
    DownloadItem item = manager->enqueue(movie_request("a", server.url("/a.mkv")));
    ASSERT_TRUE(reading(*manager, "a"));
    manager->pause("a");
    auto paused = wait_finished(*manager, "a");
    EXPECT_EQ(paused->status, "paused");
    // The size on disk is the reference: the item's count must match it exactly, because the next
    // Range is expected to start there.
    int64_t kept = int64_t(fs::file_size(item.partial_path()));
    EXPECT_EQ(paused->downloaded_bytes, kept);
    EXPECT_EQ(read_file(item.partial_path()), body.substr(0, size_t(kept)));
    EXPECT_TRUE(store_readable());
    manager->resume("a");
    ASSERT_EQ(wait_finished(*manager, "a")->status, "done");
    EXPECT_EQ(read_file(item.path), body);
    EXPECT_EQ(range_of(requests_to(server, "/a.mkv").back()),
              "bytes=" + std::to_string(kept) + "-");

    // Cancel leaves neither the entry nor the partial file.
    manager->remove("a", true);
    DownloadItem b = manager->enqueue(movie_request("b", server.url("/a.mkv"), "B"));
    ASSERT_TRUE(reading(*manager, "b"));
    manager->cancel("b");
    // The worker has to notice the cancellation before the entry and the file disappear, so both
    // are awaited and not checked at once.
    EXPECT_TRUE(eventually([&] { return !manager->find("b"); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(b.partial_path()); }));
    EXPECT_TRUE(store_readable());

    // Shutdown stores it as queued; the next manager finishes it.
    DownloadItem c = manager->enqueue(movie_request("c", server.url("/a.mkv"), "C"));
    ASSERT_TRUE(reading(*manager, "c"));
    auto started = std::chrono::steady_clock::now();
    manager->shutdown(2.0);
    // The 4 MiB body needs about 2.5 seconds at this pace. Returning within one shows that
    // shutdown() interrupts the transfer instead of letting it end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(status_of(*manager, "c"), "queued");
    EXPECT_NE(read_file(store_file()).find(R"("status":"queued")"), std::string::npos);
    // Measured after the old manager stopped writing and before the next one loads, so it is
    // exactly where the resume must begin.
    int64_t on_disk = int64_t(fs::file_size(c.partial_path()));
    auto next = make_manager();
    next->load();
    ASSERT_EQ(wait_finished(*next, "c")->status, "done");
    EXPECT_EQ(read_file(c.path), body);
    EXPECT_EQ(range_of(requests_to(server, "/a.mkv").back()),
              "bytes=" + std::to_string(on_disk) + "-");
}

TEST(DownloadTransfer, StopsBeforeAnAttemptAndDuringAWait)
{
    HttpServer server;
    server.route("/fail.mkv", [](const Request &) {
        Response response;
        response.status = 500;
        return response;
    });
    server.serve_bytes("/ok.mkv", pattern(1000));

    // During the wait before the second attempt: paused at once.
    auto manager = make_manager(nullptr, {}, 2);
    TransferTimings slow_waits = fast_timings();
    // Waits of five seconds are far longer than the one-second bound below, so the pause can pass
    // only by interrupting the wait.
    slow_waits.retry_delays = {5000ms, 5000ms, 5000ms};
    manager->set_transfer_timings(slow_waits);
    manager->enqueue(movie_request("w", server.url("/fail.mkv"), "W"));
    ASSERT_TRUE(eventually([&] { return requests_to(server, "/fail.mkv").size() == 1; }));
    // The server counts the request before the client has handled the answer. The short sleep lets
    // the worker reach the wait between attempts.
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    manager->pause("w");
    EXPECT_TRUE(eventually([&] { return status_of(*manager, "w") == "paused"; }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Still one request: pausing ended the wait without starting the second attempt early.
    EXPECT_EQ(requests_to(server, "/fail.mkv").size(), 1u);
    EXPECT_EQ(manager->find("w")->code, ""); // retryable codes are not shown

    // While the address is being resolved: no request is sent.
    test::Gate gate;
    std::atomic<bool> resolving{false};
    auto held =
        make_manager(nullptr, [&resolving, waiter = gate.waiter()](const std::string &source) {
            // Tells the test that a worker is inside the resolver, so the cancellation surely
            // comes after the download began and before it has an address.
            resolving = true;
            waiter.wait();
            return source;
        });
    // The manager joins the resolving worker when it goes.
    auto opened = gate.open_on_exit();
    DownloadItem item = held->enqueue(movie_request("r", server.url("/ok.mkv"), "R"));
    ASSERT_TRUE(eventually([&] { return resolving.load(); }));
    // The order matters: cancel while the resolver is blocked, then open the gate. The worker gets
    // a valid address back and must notice the cancellation before using it.
    held->cancel("r");
    gate.open();
    EXPECT_TRUE(eventually([&] { return !held->find("r"); }));
    EXPECT_TRUE(requests_to(server, "/ok.mkv").empty());
    EXPECT_FALSE(fs::exists(item.partial_path()));
}

TEST(DownloadTransfer, ConcurrencyLimitsRunningTransfers)
{
    HttpServer server;
    // One MiB is 64 pieces of 16 KiB, about 0.64 s, so the first download is still running when
    // the count is taken after 200 ms.
    std::string body = pattern(1024 * 1024);
    server.route("/a.mkv", [&](const Request &request) { return slow(request, body); });
    auto manager = make_manager(nullptr, {}, 1);
    manager->set_concurrency(0); // clamps to 1
    for (std::string id : {"1", "2", "3", "4"})
        manager->enqueue(movie_request(id, server.url("/a.mkv"), "T" + id));
    auto running = [&] {
        size_t n = 0;
        for (const auto &item : manager->items())
            n += item.status == "running";
        return n;
    };
    std::this_thread::sleep_for(200ms);
    // Exactly one: 0 was raised to 1, since none running would leave the queue stuck, and the
    // other three items wait.
    EXPECT_EQ(running(), 1u);
    manager->set_concurrency(7); // clamps to 3
    // Raising the limit starts waiting items at once. Four items are unfinished or nearly so,
    // which is enough to fill the three slots.
    EXPECT_TRUE(eventually([&] { return running() == 3; }));
    EXPECT_TRUE(eventually([&] {
        for (const auto &item : manager->items())
            if (item.status != "done")
                return false;
        return true;
    }));
    // Suspending holds the queue and puts running items back.
    manager->enqueue(movie_request("5", server.url("/a.mkv"), "T5"));
    // The suspension has to hit a running item; one still in the queue would show nothing about
    // being put back.
    ASSERT_TRUE(eventually([&] { return status_of(*manager, "5") == "running"; }));
    manager->suspend();
    EXPECT_TRUE(eventually([&] { return status_of(*manager, "5") == "queued"; }));
    // Gives a wrongly active queue time to start the item again before the second look.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status_of(*manager, "5"), "queued");
    manager->release();
    EXPECT_EQ(wait_finished(*manager, "5")->status, "done");
}

TEST(DownloadTransfer, AKilledProcessResumesFromItsPartialFile)
{
    HttpServer server;
    const uint64_t size = 96 * 1024 * 1024;
    // Generated, so a large file costs no memory; slow enough to be caught.
    auto piece = [](uint64_t offset) {
        std::string bytes(64 * 1024, '\0');
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t value = (offset + i) * 0x9E3779B97F4A7C15ull;
            memcpy(&bytes[i], &value, 8);
        }
        return bytes;
    };
    server.route("/big.mkv", [&](const Request &request) {
        uint64_t start = 0;
        Response response;
        if (std::string range = range_of(request); !range.empty()) {
            // Skips the six characters of "bytes="; stoull() then stops at the dash, so
            // "bytes=123-" gives 123.
            start = std::stoull(range.substr(6));
            response.status = 206;
            response.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size);
        }
        // The length of this answer, not of the file: a resumed answer carries only what follows
        // its start.
        response.generated_length = size - start;
        response.generate = [start, piece, size](uint64_t offset) {
            uint64_t at = start + offset;
            if (at >= size)
                return std::string();
            // piece() needs an offset that is a multiple of 8, but a resume may start anywhere.
            // For 13 it builds from 8 and the next line drops 5 bytes.
            std::string bytes = piece(at & ~uint64_t(7));
            bytes.erase(0, at & 7);
            // The last piece is cut so that the body does not run past the announced size.
            return bytes.substr(0, size_t(std::min<uint64_t>(bytes.size(), size - at)));
        };
        // 96 MiB is 384 pieces of 256 KiB, about two seconds with these pauses. After 70 MiB
        // roughly half a second is left in which to kill the process.
        response.chunk = 256 * 1024;
        response.chunk_pause = 5ms;
        return response;
    });
    fs::path partial;
    {
        // This manager only stores the queued item and learns its path. It is gone before the
        // fork, so the child is not copied while manager threads are at work.
        auto manager = make_manager();
        manager->suspend();
        partial = manager->enqueue(movie_request("big", server.url("/big.mkv"))).partial_path();
    }
    pid_t child = fork();
    if (child == 0) {
        auto manager = make_manager();
        manager->load();
        // The child must not return into the test run; it sleeps here while its workers download,
        // until the signal ends it.
        for (;;)
            pause();
    }
    // Killed once past the first sync at 64 MiB.
    bool past_sync = eventually(
        [&] {
            std::error_code error;
            // On an error file_size() returns the largest possible number, which is greater than
            // 70 MiB. Before the file exists the size test alone would therefore pass.
            return fs::file_size(partial, error) > 70u * 1024 * 1024 && !error;
        },
        60s);
    kill(child, SIGKILL);
    // Waits until the child is really gone, so the file no longer grows when it is measured below.
    // It also comes before the assertion, so a failed test leaves no child behind.
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(past_sync);
    uintmax_t kept = fs::file_size(partial);
    EXPECT_GE(kept, 64u * 1024 * 1024);
    // The kill gave the manager no chance to save, so the store must be complete as it was last
    // written.
    EXPECT_TRUE(store_readable());

    auto manager = make_manager();
    manager->load();
    auto done = wait_finished(*manager, "big");
    ASSERT_EQ(done->status, "done") << done->code;
    // The new manager trusts the length of the partial file, not a count from the store that may
    // be older than the kill.
    EXPECT_EQ(range_of(requests_to(server, "/big.mkv").back()),
              "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(fs::file_size(done->path), size);
    // Every byte, before and after the kill, is where it belongs.
    std::string head = read_file(done->path).substr(0, 8);
    uint64_t first = 0;
    // The word at offset 0 is 0 times the constant, so the file starts with eight zero bytes.
    EXPECT_EQ(memcmp(head.data(), &first, 8), 0);
    std::ifstream file(done->path, std::ios::binary);
    // Whole words just before and just after the join, and the last one. With 75000003 bytes kept,
    // the first two are at 74999992 and 75000008. A gap or repeat at the join would shift the
    // words behind it.
    for (uint64_t at :
         {uint64_t(kept - 8) & ~uint64_t(7), uint64_t(kept + 8) & ~uint64_t(7), size - 8}) {
        uint64_t value = 0, expected = at * 0x9E3779B97F4A7C15ull;
        file.seekg(std::streamoff(at));
        file.read(reinterpret_cast<char *>(&value), 8);
        EXPECT_EQ(value, expected) << at;
    }
}
