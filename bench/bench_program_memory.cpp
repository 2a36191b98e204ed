// What a stored catalogue costs the running program: its peak resident size
// on a start with a stored 200,000-entry library, less its peak on a start
// with an empty one, over the size of library.json.  Each start is the real
// program in a child process, on folders of its own; run this under
// tools/headless, which gives it a display and a session bus.
//
//   bench_program_memory [STARTS]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "bench/large_catalogue.h"
#include "bench/private_folders.h"

namespace fs = std::filesystem;

namespace {

// The program's peak resident size in KiB once it has shown its catalogue
// (or, with nothing to show, once it has settled), or nothing when it did
// not start.
std::optional<long> peak_of_a_start(const fs::path &home, bool with_catalogue)
{
    gchar **envp = g_get_environ();
    for (const auto &[variable, folder] : orvalis::bench::private_folders(home))
        envp = g_environ_setenv(envp, variable.c_str(), folder.c_str(), true);
    envp = g_environ_setenv(envp, "ORVALIS_TIMING", "1", true);
    std::string program = ORVALIS_PROGRAM;
    char *argv[] = {program.data(), nullptr};

    GPid pid = 0;
    int err = -1;
    bool spawned = g_spawn_async_with_pipes(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                            nullptr, &pid, nullptr, nullptr, &err, nullptr);
    g_strfreev(envp);
    if (!spawned)
        return std::nullopt;
    // With a catalogue, the trace names the moment the grid is usable; an
    // empty catalogue has no grid, and settles within seconds.
    const auto started = std::chrono::steady_clock::now();
    std::string seen;
    bool shown = false;
    while (!shown) {
        auto waited = std::chrono::steady_clock::now() - started;
        if (waited > std::chrono::seconds(30))
            break;
        struct pollfd ready = {err, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[4096];
            ssize_t got = read(err, buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen.append(buffer, size_t(got));
        }
        shown = with_catalogue ? seen.find("timing: startup to usable grid") != std::string::npos
                               : waited > std::chrono::seconds(2);
    }
    // What follows the first paint (covers asked for, the snapshot's timer,
    // the guide's first look) belongs to the start too.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    long peak_kib = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            peak_kib = std::atol(line.c_str() + 6);
    kill(pid, SIGTERM);
    int exit_status = 0;
    waitpid(pid, &exit_status, 0);
    g_spawn_close_pid(pid);
    close(err);
    if (!shown || peak_kib < 0)
        return std::nullopt;
    return peak_kib;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char *made = g_dir_make_tmp("orvalis-program-memory-XXXXXX", nullptr);
    fs::path root = made;
    g_free(made);
    for (const char *home : {"empty", "full"})
        fs::create_directories(root / home / "data/orvalis");
    // Covers point at a closed port: what is measured is the catalogue.
    orvalis::bench::store_large_library(root / "full/data/orvalis", 120000, 60000, 20000,
                                        "http://127.0.0.1:9/");
    double file_mib = double(fs::file_size(root / "full/data/orvalis/library.json")) / 1048576.0;

    // The first start on the stored library writes the catalogue's snapshot,
    // which the later starts read, as a user's restarts do.
    std::optional<long> first = peak_of_a_start(root / "full", true);
    std::vector<double> empty, full;
    for (int i = 0; i < starts; ++i) {
        std::optional<long> without = peak_of_a_start(root / "empty", false);
        std::optional<long> with = peak_of_a_start(root / "full", true);
        if (!without || !with) {
            std::fprintf(stderr, "the program did not start\n");
            fs::remove_all(root);
            return 1;
        }
        empty.push_back(double(*without) / 1024.0);
        full.push_back(double(*with) / 1024.0);
        std::fprintf(stderr, "start %d: peak %.1f MiB empty, %.1f MiB with the catalogue\n", i + 1,
                     empty.back(), full.back());
    }
    double rise = median(full) - median(empty);
    std::fprintf(stderr,
                 "figure: library.json %.1f MiB; first start's peak %.1f MiB; peak with the "
                 "catalogue %.1f MiB, empty %.1f MiB (medians of %d); the catalogue's cost "
                 "%.1f MiB = %.2fx the file\n",
                 file_mib, first ? double(*first) / 1024.0 : -1.0, median(full), median(empty),
                 starts, rise, rise / file_mib);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
