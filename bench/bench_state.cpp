// The library store with a 200,000-entry catalogue (120,000 live channels,
// 60,000 movies, 20,000 series): reading both files at start, writing both
// files (fsync included), and the memory the catalogue takes while it is read
// and once it is read, against the size of its library.json.
//
// Each iteration starts on fresh memory, as a user's first start does: the
// catalogue read before is freed (its pages go back to the system).  Run it
// with GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736
// for the figure with malloc keeping its pages.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <time.h>

#include "bench/child_figures.h"
#include "bench/large_catalogue.h"
#include "fuzz/growth.h"
#include "state/library.h"
#include "state/library_text.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

constexpr size_t ENTRIES = 200000;

fs::path made_dir;

// One data folder for the whole run, filled once, removed at the end.
const fs::path &library_dir()
{
    static fs::path dir = [] {
        char *made = g_dir_make_tmp("orvalis-bench-state-XXXXXX", nullptr);
        fs::path path = made;
        g_free(made);
        made_dir = path;
        // The catalogue's snapshot goes to a cache folder of the run's own.
        g_setenv("XDG_CACHE_HOME", (path / "cache").c_str(), true);
        bench::store_large_library(path);
        return path;
    }();
    return dir;
}

// Starts the library once per iteration; `prepare` runs untimed before each
// start.
void time_starts(benchmark::State &state, const std::function<void()> &prepare)
{
    const fs::path &dir = library_dir();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        double start = bench::process_cpu_ms();
        auto library = std::make_unique<Library>(dir);
        cpu += bench::process_cpu_ms() - start;
        if (library->channels().size() != ENTRIES)
            state.SkipWithError("catalogue not read back");
        // Freeing the catalogue (and waiting for a snapshot being written)
        // is not part of reading it.
        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_LibraryLoad(benchmark::State &state)
{
    time_starts(state, [] {});
}
BENCHMARK(BM_LibraryLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same start without the catalogue's snapshot: library.json parsed and
// the search words built, as on the first start after an update of the
// snapshot's format.
void BM_LibraryLoadWithoutSnapshot(benchmark::State &state)
{
    time_starts(state, [] {
        std::error_code ignored;
        fs::remove(default_snapshot_path(library_dir()), ignored);
    });
}
BENCHMARK(BM_LibraryLoadWithoutSnapshot)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// A user's first search after a restart: the catalogue read back from its
// snapshot leaves its search words in the file until then, so the timed
// search also brings them into memory.  Beside it: the same search once
// they are in, and, on another start, bringing them in ahead (as the page
// does at the first letter typed, during the debounce) and the search after.
double elapsed_ms(const std::function<void()> &work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_FirstSearchAfterLoad(benchmark::State &state)
{
    const fs::path &dir = library_dir();
    const std::vector<std::string> terms = search_tokens("sombras ES");
    double later_ms = 0, prepare_ms = 0, prepared_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto library = std::make_unique<Library>(dir);
        state.ResumeTiming();
        benchmark::DoNotOptimize(library->channels().search(terms));
        state.PauseTiming();
        later_ms +=
            elapsed_ms([&] { benchmark::DoNotOptimize(library->channels().search(terms)); });
        library = std::make_unique<Library>(dir);
        prepare_ms += elapsed_ms([&] { library->channels().prepare_search(); });
        prepared_ms +=
            elapsed_ms([&] { benchmark::DoNotOptimize(library->channels().search(terms)); });
        library.reset();
        state.ResumeTiming();
    }
    auto per_run = [&](double total) { return total / static_cast<double>(state.iterations()); };
    state.counters["later_ms"] = per_run(later_ms);
    state.counters["prepare_ms"] = per_run(prepare_ms);
    state.counters["prepared_first_ms"] = per_run(prepared_ms);
}
BENCHMARK(BM_FirstSearchAfterLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Both files stored and synced, as a caller of save waits for them; with
// `with_snapshot`, also the catalogue's snapshot that a worker writes after
// them (nobody waits for it in the program).
void time_saves(benchmark::State &state, bool with_snapshot)
{
    Library library(library_dir());
    double cpu = 0;
    for (auto _ : state) {
        double start = bench::process_cpu_ms();
        library.save_catalog();
        library.save_state();
        if (!with_snapshot)
            state.PauseTiming();
        library.flush();
        if (!with_snapshot)
            state.ResumeTiming();
        cpu += bench::process_cpu_ms() - start;
    }
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_LibrarySave(benchmark::State &state)
{
    time_saves(state, false);
}
BENCHMARK(BM_LibrarySave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LibrarySaveAndSnapshot(benchmark::State &state)
{
    time_saves(state, true);
}
BENCHMARK(BM_LibrarySaveAndSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// In a child process, so that nothing an earlier benchmark left behind
// counts: the rise of the resident size while the library is read (its
// peak) and once it is read, each over the size of library.json.
void BM_LibraryMemory(benchmark::State &state)
{
    const fs::path &dir = library_dir();
    double file_mib = double(fs::file_size(dir / "library.json")) / (1024.0 * 1024.0);
    for (auto _ : state) {
        auto figures = bench::figures_from_child<3>([&](std::array<double, 3> &rss) {
            // An empty library first: what the process holds without a catalogue.
            {
                Library empty(dir / "empty");
            }
            fuzz::reset_peak_memory();
            rss[0] = double(fuzz::memory_status_kib("VmRSS:"));
            Library library(dir);
            rss[1] = double(fuzz::memory_status_kib("VmHWM:"));
            rss[2] = double(fuzz::memory_status_kib("VmRSS:"));
            return library.channels().size() == ENTRIES;
        });
        if (!figures) {
            state.SkipWithError("the child did not read the library");
            return;
        }
        auto [before, peak, held] = *figures;
        state.counters["file_MiB"] = file_mib;
        state.counters["peak_rise_MiB"] = (peak - before) / 1024.0;
        state.counters["held_MiB"] = (held - before) / 1024.0;
        state.counters["peak_over_file"] = (peak - before) / 1024.0 / file_mib;
        state.counters["held_over_file"] = (held - before) / 1024.0 / file_mib;
    }
}
BENCHMARK(BM_LibraryMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (!made_dir.empty())
        fs::remove_all(made_dir, ignored);
    return 0;
}
