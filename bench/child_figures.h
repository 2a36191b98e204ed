#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <optional>

namespace orvalis::bench {

// The CPU time all of the process's threads have used so far.
inline double process_cpu_ms()
{
    struct timespec now {
    };
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs `measure` in a child process of its own, so that nothing the parent
// holds or has touched counts in what it measures, and returns the figures
// it filled; nothing when it returned false or the child failed.  `measure`
// is `bool(std::array<double, N> &)`.
template <size_t N, typename Measure>
std::optional<std::array<double, N>> figures_from_child(Measure measure)
{
    int ends[2];
    if (pipe(ends) != 0)
        return std::nullopt;
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(ends[0]);
        std::array<double, N> figures{};
        bool done = measure(figures);
        ssize_t wrote = write(ends[1], figures.data(), sizeof figures);
        _exit(done && wrote == ssize_t(sizeof figures) ? 0 : 1);
    }
    close(ends[1]);
    std::array<double, N> figures{};
    ssize_t got = read(ends[0], figures.data(), sizeof figures);
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != ssize_t(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return figures;
}

} // namespace orvalis::bench
