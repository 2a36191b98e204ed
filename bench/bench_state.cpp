// The library store with a 100,000-entry catalogue: reading both files at
// start, writing both files (fsync included), and the memory the loaded
// catalogue takes.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/resource.h>
#include <time.h>

#include "state/library.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

constexpr int CHANNELS = 100000;

const char *const GROUPS[] = {"Deportes | ES",   "Noticias", "Cine de acción", "Infantil",
                              "Documentales HD", "Música",   "Series | Drama", "Temporada 2"};

const char *const PLOT =
    "Un antiguo agente de policía, retirado en un pueblo de la costa, recibe la visita de una "
    "mujer que asegura que su hermano ha desaparecido. Lo que parece un caso sencillo le lleva "
    "a descubrir una red de contrabando que implica a la gente que más aprecia.";

// A catalogue shaped like a large provider account: mostly live channels,
// a third movies with synopses, some series and episodes.
Playlist make_catalogue()
{
    Playlist playlist{"Proveedor de prueba", "xtream://iptv.example.com:8080", {}};
    playlist.channels.reserve(CHANNELS);
    for (int i = 0; i < CHANNELS; ++i) {
        Channel channel;
        std::string n = std::to_string(i);
        int kind = i % 10;
        if (kind < 6) {
            channel.content_type = "live";
            channel.name = "ES | Canal Televisión " + n + " FHD";
            channel.url = "xtream://live/" + n + ".m3u8";
            channel.tvg_id = "canal" + n + ".es";
            channel.number = n;
            channel.logo = "http://iptv.example.com:8080/images/logos/canal_" + n + ".png";
            channel.search_terms = "Canal " + n + " ES spanish";
        } else if (kind < 9) {
            channel.content_type = "movie";
            channel.name = "La película número " + n + " (2019)";
            channel.url = "xtream://movie/" + n + ".mkv";
            channel.tvg_id = "movie:" + n;
            channel.logo = "https://image.tmdb.example.org/t/p/w600_and_h900_bestv2/" + n + "x.jpg";
            channel.plot = PLOT;
            channel.rating = "7.4";
            channel.release_date = "2019-05-17";
            channel.search_terms = "La pelicula " + n + " Drama, Thriller Juan Pérez España 2019";
        } else {
            channel.content_type = i % 20 == 9 ? "series" : "episode";
            channel.name = "Serie " + n + " - S01E0" + std::to_string(i % 9);
            channel.url = channel.content_type == "series" ? "" : "xtream://series/" + n + ".mp4";
            channel.tvg_id = "series:" + n;
            channel.logo = "https://image.tmdb.example.org/t/p/w300/" + n + "e.jpg";
            channel.plot = std::string(PLOT).substr(0, 120);
            channel.rating = "8";
            channel.search_terms = "Serie " + n + " Comedia";
        }
        channel.group = GROUPS[i % 8];
        channel.favorite = i % 997 == 0;
        playlist.channels.push_back(std::move(channel));
    }
    return playlist;
}

fs::path made_dir;

// One data folder for the whole run, filled once, removed at the end.
const fs::path &library_dir()
{
    static fs::path dir = [] {
        char *made = g_dir_make_tmp("orvalis-bench-state-XXXXXX", nullptr);
        fs::path path = made;
        g_free(made);
        made_dir = path;
        Library library(path);
        library.replace(make_catalogue(), ProviderProfile{{"kind", "xtream"},
                                                          {"server", "http://iptv.example.com"},
                                                          {"username", "usuario"}});
        // A history and unfinished positions as a long use leaves them.
        for (int i = 0; i < 300; ++i) {
            Channel &movie = library.channels[static_cast<size_t>(i * 10 + 6)];
            library.remember_playback_position(movie.id(), 600 + i, 5400);
            movie.last_played = 1.7e9 + i;
        }
        library.save_state();
        return path;
    }();
    return dir;
}

double process_cpu_ms()
{
    struct timespec now {
    };
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time of every thread of the process per iteration: on a shared,
// busy machine the wall-clock time mostly measures the other processes.
void report_cpu(benchmark::State &state, double start_ms)
{
    state.counters["process_cpu_ms"] =
        (process_cpu_ms() - start_ms) / static_cast<double>(state.iterations());
}

void report_peak_memory(benchmark::State &state)
{
    struct rusage usage {
    };
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_LibraryLoad(benchmark::State &state)
{
    const fs::path &dir = library_dir();
    double cpu = 0;
    for (auto _ : state) {
        double start = process_cpu_ms();
        auto library = std::make_unique<Library>(dir);
        cpu += process_cpu_ms() - start;
        if (library->channels.size() != CHANNELS)
            state.SkipWithError("catalogue not read back");
        // Freeing the catalogue is not part of reading it.
        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    report_peak_memory(state);
}
BENCHMARK(BM_LibraryLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LibrarySave(benchmark::State &state)
{
    Library library(library_dir());
    double start = process_cpu_ms();
    for (auto _ : state) {
        library.save_catalog();
        library.save_state();
    }
    report_cpu(state, start);
    report_peak_memory(state);
}
BENCHMARK(BM_LibrarySave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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
