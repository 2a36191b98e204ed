// The catalogue page's filters over a 200,000-entry library (120,000 live
// channels, 60,000 movies, 20,000 series, with the favourites and history
// long use leaves): a search keystroke, a change of order or of a
// drop-down, the drop-downs' options for a view, and the per-catalogue keys
// computed once after each import.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "bench/large_catalogue.h"
#include "state/catalogue_filter.h"
#include "state/library.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

struct Fixture {
    std::unique_ptr<Library> library;
    std::unique_ptr<CatalogueFilterKeys> keys;
    CatalogueMarks marks;
};

const Fixture &fixture()
{
    static const Fixture made = [] {
        char *dir = g_dir_make_tmp("orvalis-bench-filters-XXXXXX", nullptr);
        fs::path folder = dir;
        g_free(dir);
        g_setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), true);
        bench::store_large_library(folder);
        Fixture f;
        f.library = std::make_unique<Library>(folder);
        f.keys = std::make_unique<CatalogueFilterKeys>(f.library->catalog());
        f.marks = CatalogueMarks::of(*f.library);
        std::error_code ec;
        fs::remove_all(folder, ec);
        return f;
    }();
    return made;
}

void run_filter(benchmark::State &state, const CatalogueView &view,
                const FilterSelection &selection, const char *search)
{
    const Fixture &f = fixture();
    size_t shown = 0;
    for (auto _ : state) {
        std::vector<Catalog::Index> list =
            _filtered_channels(*f.keys, f.marks, view, selection, search);
        shown = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["shown"] = static_cast<double>(shown);
}

FilterSelection ordered(const char *order)
{
    FilterSelection selection;
    selection.order = order;
    return selection;
}

const CatalogueView LIVE{"kind:live", "live", false};
const CatalogueView MOVIES{"kind:movie", "movie", false};
const CatalogueView SERIES{"kind:series", "series", false};
const CatalogueView FAVORITES{"favorites", "movie", false};
const CatalogueView EVERYTHING{"all", "live", true};

// A search keystroke: the debounce fired, the grid needs its new list.
void BM_keystroke(benchmark::State &state, CatalogueView view, const char *order,
                  const char *search)
{
    run_filter(state, view, ordered(order), search);
}
BENCHMARK_CAPTURE(BM_keystroke, live_one_letter, LIVE, "provider", "s")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, live_two_words, LIVE, "provider", "sport ES")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, live_by_name, LIVE, "name", "sport")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, movies_by_date, MOVIES, "date", "noche")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, movies_one_letter_rating, MOVIES, "rating", "a")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, series_two_words, SERIES, "name", "sombras 1984")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, favorites, FAVORITES, "name", "pelicula")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, everything_by_name, EVERYTHING, "name", "e")
    ->Unit(benchmark::kMillisecond);

// The catalogue's own search, which every keystroke above includes.
void BM_catalogue_search(benchmark::State &state, const char *search)
{
    const Catalog &catalog = fixture().keys->catalog();
    const std::vector<std::string> terms = search_tokens(search);
    for (auto _ : state) {
        std::vector<Catalog::Index> found = catalog.search(terms);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK_CAPTURE(BM_catalogue_search, one_letter_s, "s")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_catalogue_search, one_letter_a, "a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_catalogue_search, one_word, "noche")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_catalogue_search, two_words, "sombras 1984")->Unit(benchmark::kMillisecond);

// A change of order or of a drop-down, without a search.
void BM_change(benchmark::State &state, CatalogueView view, FilterSelection selection)
{
    run_filter(state, view, selection, "");
}
FilterSelection narrowed()
{
    FilterSelection selection = ordered("rating");
    selection.group = "Drama";
    selection.year = "2001";
    selection.min_rating = 6.0;
    return selection;
}
BENCHMARK_CAPTURE(BM_change, live_provider, LIVE, ordered("provider"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_change, live_by_name, LIVE, ordered("name"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_change, movies_by_date, MOVIES, ordered("date"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_change, movies_by_rating, MOVIES, ordered("rating"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_change, movies_narrowed, MOVIES, narrowed())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_change, everything_by_date, EVERYTHING, ordered("date"))
    ->Unit(benchmark::kMillisecond);

// The drop-downs' options when a view opens or the type or group changes.
void BM_sync_controls(benchmark::State &state, CatalogueView view)
{
    const Fixture &f = fixture();
    size_t groups = 0;
    for (auto _ : state) {
        FilterControls controls = _sync_filter_controls(*f.keys, f.marks, view, {});
        groups = controls.groups.size();
        benchmark::DoNotOptimize(controls.years.data());
    }
    state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK_CAPTURE(BM_sync_controls, live, LIVE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sync_controls, movies, MOVIES)->Unit(benchmark::kMillisecond);

// The favourites and history read off the Library, once per refresh.
void BM_marks(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        CatalogueMarks marks = CatalogueMarks::of(*f.library);
        benchmark::DoNotOptimize(marks.played.data());
    }
}
BENCHMARK(BM_marks)->Unit(benchmark::kMillisecond);

// The keys of a new catalogue: once per import or refresh of the source.
void BM_keys(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        CatalogueFilterKeys keys(f.library->catalog());
        benchmark::DoNotOptimize(keys.size());
    }
}
BENCHMARK(BM_keys)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
