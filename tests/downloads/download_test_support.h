#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_manager.h"

#include "tests/support/http_server.h"
#include "tests/support/temp_env.h"

namespace orvalis::test {

// The store file of the running test (below its own XDG data folder).
std::filesystem::path store_file();
std::filesystem::path download_root();

// Milliseconds instead of the real 25 s time-out and 2/5/10 s waits.
TransferTimings fast_timings();

// Every change report, kept for the test to look at.
struct Reports {
    std::mutex mutex;
    std::vector<std::optional<DownloadItem>> seen;
    void add(const std::optional<DownloadItem> &item);
    size_t count();
    size_t count_for(const std::string &id);
};

std::shared_ptr<DownloadManager> make_manager(std::shared_ptr<Reports> reports = nullptr,
                                              DownloadManager::Resolve resolve = {},
                                              int concurrency = 1);

// Polls until `done` holds or the time runs out.
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string pattern(size_t size, unsigned seed = 1);

// Faulty answers to a resumed transfer.  The whole file as a 200, the range
// ignored:
Response whole(const std::string &bytes);
// A 206 whose Content-Range starts `shift` bytes away from the byte asked
// for (0 for a request without a range), with the bytes from there:
Response shifted_range(const Request &request, const std::string &bytes, int64_t shift);
// A body without a length that never ends (a live stream behind a movie's
// address), sent in paced pieces until the client hangs up:
Response endless();

DownloadRequest movie_request(const std::string &id, const std::string &source,
                              const std::string &title = "Película",
                              const std::string &ext = "mkv");

std::string status_of(const DownloadManager &manager, const std::string &id);

// Done, failed, paused or gone: no worker holds it.
bool finished(const DownloadManager &manager, const std::string &id);
// Waits until the item is finished, then a copy of it.
std::optional<DownloadItem> wait_finished(DownloadManager &manager, const std::string &id);

} // namespace orvalis::test
