// A 2 GiB download through the download manager against `curl -o` of the same
// file from the same local server, in the same run.  Both write to a folder
// on disk (ORVALIS_BENCH_DIR, default: beside this program), never to tmpfs,
// where dropping pages from the cache would mean nothing.
//
// Counters, medians over the runs of one repetition:
//   throughput_ratio  our bytes/s ÷ curl's
//   cpu_ratio         our process CPU time ÷ curl's
//   cache_MiB         pages of our file still in the page cache afterwards
//   synced_ratio      our bytes/s ÷ curl's when curl's file is also synced
// curl -o leaves its whole file dirty in the page cache, while ours is synced
// every 64 MiB as it arrives: synced_ratio is the like-for-like figure.
// The ratios pair each of our runs with the curl runs just before it, so
// a busy machine skews both sides alike; still, read them over several
// repetitions.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "downloads/download_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t FILE_BYTES = 2ull << 30;
constexpr int RUNS = 3;

// The smallest server that keeps up with the client: one connection at a
// time, the body sent from one buffer in memory.
class BodyServer
{
  public:
    BodyServer()
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        listen(_listener, 8);
        _buffer.resize(4 << 20);
        for (size_t i = 0; i < _buffer.size(); ++i)
            _buffer[i] = char(i * 2654435761u >> 13);
        _thread = std::thread([this] { _serve(); });
    }
    ~BodyServer()
    {
        _stopping = true;
        shutdown(_listener, SHUT_RDWR);
        close(_listener);
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/film.mkv"; }

  private:
    void _serve()
    {
        while (!_stopping) {
            int client = accept(_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            char piece[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(client, piece, sizeof piece, 0);
                if (got <= 0)
                    break;
                head.append(piece, size_t(got));
            }
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FILE_BYTES) +
                "\r\nConnection: close\r\n\r\n";
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            uint64_t sent = 0;
            while (sent < FILE_BYTES) {
                size_t n = size_t(std::min<uint64_t>(_buffer.size(), FILE_BYTES - sent));
                ssize_t done = send(client, _buffer.data(), n, MSG_NOSIGNAL);
                if (done <= 0)
                    break;
                sent += uint64_t(done);
            }
            close(client);
        }
    }

    int _listener = -1;
    uint16_t _port = 0;
    std::vector<char> _buffer;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
    double cache_mib = 0;
    bool ok = false;
};

double cpu_of(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pages of the file resident in the page cache, in MiB.
double cached_mib(const fs::path &file)
{
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    struct stat info {
    };
    fstat(fd, &info);
    double mib = 0;
    if (info.st_size > 0) {
        void *map = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
        long page = sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> pages((size_t(info.st_size) + size_t(page) - 1) / size_t(page));
        if (map != MAP_FAILED && mincore(map, size_t(info.st_size), pages.data()) == 0)
            mib = double(std::count_if(pages.begin(), pages.end(),
                                       [](unsigned char p) { return p & 1; })) *
                  double(page) / (1 << 20);
        if (map != MAP_FAILED)
            munmap(map, size_t(info.st_size));
    }
    close(fd);
    return mib;
}

void drop_file(const fs::path &file)
{
    int fd = open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    std::error_code error;
    fs::remove(file, error);
}

// Runs `body` in a child process, so its CPU time is its own.
template <typename Body>
Run in_child(Body body)
{
    auto started = Clock::now();
    pid_t child = fork();
    if (child == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.cpu_seconds = cpu_of(usage);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

Run run_curl(const std::string &url, const fs::path &out, bool sync_after)
{
    Run run = in_child([&] {
        pid_t curl = fork();
        if (curl == 0) {
            execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(curl, &status, 0);
        if (sync_after) {
            int fd = open(out.c_str(), O_RDONLY);
            fdatasync(fd);
            close(fd);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    run.cache_mib = cached_mib(out);
    drop_file(out);
    return run;
}

Run run_orvalis(const std::string &url, const fs::path &folder)
{
    fs::path store = folder / "downloads.json";
    fs::path target;
    Run run = in_child([&] {
        orvalis::DownloadOptions options;
        options.root = folder;
        options.organize = false;
        auto manager = orvalis::DownloadManager::create(
            store, [](const std::string &s) { return s; }, {}, options);
        orvalis::DownloadRequest request;
        request.id = "bench";
        request.title = "film";
        request.source = url;
        request.extension = "mkv";
        manager->enqueue(request);
        for (;;) {
            auto item = manager->find("bench");
            if (!item || (item->status != "queued" && item->status != "running"))
                return item && item->status == "done" &&
                       item->downloaded_bytes == int64_t(FILE_BYTES);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    target = folder / "film.mkv";
    run.cache_mib = cached_mib(target);
    drop_file(target);
    fs::remove(store);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fs::path bench_folder()
{
    if (const char *dir = std::getenv("ORVALIS_BENCH_DIR"))
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path() / "bench-downloads-out";
}

void BM_DownloadAgainstCurl(benchmark::State &state)
{
    fs::path folder = bench_folder();
    fs::create_directories(folder);
    BodyServer server;
    std::vector<double> ratio, cpu_ratio, cache, synced_ratio, ours_mbs, curl_mbs;
    for (auto _ : state) {
        for (int i = 0; i < RUNS; ++i) {
            Run curl = run_curl(server.url(), folder / "curl.mkv", false);
            Run curl_synced = run_curl(server.url(), folder / "curl.mkv", true);
            Run ours = run_orvalis(server.url(), folder);
            if (!curl.ok || !ours.ok || !curl_synced.ok) {
                state.SkipWithError(!curl.ok ? "curl failed (is it installed?)"
                                             : "download failed");
                return;
            }
            ratio.push_back(curl.seconds / ours.seconds);
            synced_ratio.push_back(curl_synced.seconds / ours.seconds);
            cpu_ratio.push_back(ours.cpu_seconds / curl.cpu_seconds);
            cache.push_back(ours.cache_mib);
            ours_mbs.push_back(double(FILE_BYTES) / ours.seconds / 1e6);
            curl_mbs.push_back(double(FILE_BYTES) / curl.seconds / 1e6);
            std::fprintf(stderr,
                         "run %d: orvalis %.2f s (cpu %.2f s, cache %.0f MiB)  curl -o %.2f s "
                         "(cpu %.2f s, cache %.0f MiB)  curl -o + fdatasync %.2f s\n",
                         i, ours.seconds, ours.cpu_seconds, ours.cache_mib, curl.seconds,
                         curl.cpu_seconds, curl.cache_mib, curl_synced.seconds);
        }
    }
    state.counters["throughput_ratio"] = median(ratio);
    state.counters["synced_ratio"] = median(synced_ratio);
    state.counters["cpu_ratio"] = median(cpu_ratio);
    state.counters["cache_MiB"] = median(cache);
    state.counters["orvalis_MBps"] = median(ours_mbs);
    state.counters["curl_MBps"] = median(curl_mbs);
}
BENCHMARK(BM_DownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
