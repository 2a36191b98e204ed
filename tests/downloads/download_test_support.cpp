#include "tests/downloads/download_test_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "state/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace orvalis::test {

fs::path store_file()
{
    return data_dir() / "downloads.json";
}

fs::path download_root()
{
    return test_root() / "home" / "Descargas";
}

TransferTimings fast_timings()
{
    using std::chrono::milliseconds;
    TransferTimings timings;
    timings.connect_timeout = milliseconds(700);
    timings.retry_delays = {milliseconds(50), milliseconds(100), milliseconds(150)};
    return timings;
}

void Reports::add(const std::optional<DownloadItem> &item)
{
    std::lock_guard lock(mutex);
    seen.push_back(item);
}

size_t Reports::count()
{
    std::lock_guard lock(mutex);
    return seen.size();
}

size_t Reports::count_for(const std::string &id)
{
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto &item : seen)
        n += item && item->id == id;
    return n;
}

std::shared_ptr<DownloadManager> make_manager(std::shared_ptr<Reports> reports,
                                              DownloadManager::Resolve resolve, int concurrency)
{
    if (!resolve)
        resolve = [](const std::string &source) { return source; };
    DownloadManager::Notify notify;
    if (reports)
        notify = [reports](const std::optional<DownloadItem> &item) { reports->add(item); };
    DownloadOptions options;
    options.root = download_root();
    options.concurrency = concurrency;
    auto manager = DownloadManager::create(store_file(), resolve, notify, options);
    manager->set_transfer_timings(fast_timings());
    return manager;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

Response whole(const std::string &bytes)
{
    Response response;
    response.body = bytes;
    return response;
}

Response shifted_range(const Request &request, const std::string &bytes, int64_t shift)
{
    int64_t asked = 0;
    if (auto range = request.headers.find("range"); range != request.headers.end())
        asked = std::stoll(range->second.substr(6));
    int64_t start = std::clamp<int64_t>(asked + shift, 0, int64_t(bytes.size()) - 1);
    Response response;
    response.status = 206;
    response.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" +
                                        std::to_string(bytes.size() - 1) + "/" +
                                        std::to_string(bytes.size());
    response.body = bytes.substr(size_t(start));
    return response;
}

Response endless()
{
    Response response;
    response.send_content_length = false;
    response.generate = [](uint64_t offset) { return pattern(64 * 1024, unsigned(offset)); };
    response.chunk = 64 * 1024;
    response.chunk_pause = std::chrono::milliseconds(1);
    return response;
}

DownloadRequest movie_request(const std::string &id, const std::string &source,
                              const std::string &title, const std::string &ext)
{
    DownloadRequest request;
    request.id = id;
    request.title = title;
    request.source = source;
    request.extension = ext;
    request.kind = "movie";
    return request;
}

std::string status_of(const DownloadManager &manager, const std::string &id)
{
    auto item = manager.find(id);
    return item ? item->status : "";
}

bool finished(const DownloadManager &manager, const std::string &id)
{
    std::string status = status_of(manager, id);
    return status == "done" || status == "error" || status == "paused" || status.empty();
}

std::optional<DownloadItem> wait_finished(DownloadManager &manager, const std::string &id)
{
    EXPECT_TRUE(eventually([&] { return finished(manager, id); })) << status_of(manager, id);
    return manager.find(id);
}

} // namespace orvalis::test
