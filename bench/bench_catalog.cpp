// The catalogue's hot paths: reading a provider-sized playlist (20 MiB,
// 100,000 entries, mostly ASCII with some accented and Cyrillic names), and
// searching and writing a 200,000-entry catalogue.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json_writer.h"
#include "bench/child_figures.h"
#include "bench/large_catalogue.h"
#include "catalog/m3u_reader.h"

namespace {

constexpr size_t ENTRIES = 100000;
constexpr size_t TARGET_BYTES = 20 * 1024 * 1024;

const char *const GROUPS[] = {"News",   "Sports",       "Movies",  "Kids",
                              "Música", "Documentales", "Новости", "Entertainment"};
const char *const NAMES[] = {"Channel {} News",   "Canal {} España Niños", "Sport {} HD",
                             "Новости {} Москва", "Cinéma {} Français",    "Music Box {}"};

std::string replace_number(std::string pattern, size_t n)
{
    size_t at = pattern.find("{}");
    return pattern.replace(at, 2, std::to_string(n));
}

const std::string &playlist_text()
{
    static const std::string text = [] {
        std::string out = "#EXTM3U x-tvg-url=\"https://epg.example.com/guide.xml.gz\"\n";
        out.reserve(TARGET_BYTES);
        for (size_t i = 0; i < ENTRIES; ++i) {
            std::string name = replace_number(NAMES[i % std::size(NAMES)], i);
            out += "#EXTINF:-1 tvg-id=\"Channel" + std::to_string(i) +
                   ".us\" tvg-language=\"English\" "
                   "tvg-logo=\"https://i.imgur.com/logo" +
                   std::to_string(i) + ".png\" group-title=\"" + GROUPS[i % std::size(GROUPS)] +
                   "\"," + name + " (720p)\n";
            out += "http://cdn.example.com/live/" + std::to_string(i) + "/index.m3u8\n";
        }
        if (out.size() < TARGET_BYTES) {
            out += "#";
            out.append(TARGET_BYTES - out.size() - 1, 'x');
        }
        return out;
    }();
    return text;
}

// Each iteration reads into fresh memory, as a user's first import does:
// the catalogue read before is freed and its pages go back to the system.
void BM_parse_m3u(benchmark::State &state)
{
    const std::string &text = playlist_text();
    for (auto _ : state) {
        orvalis::Playlist playlist = orvalis::parse_m3u(text);
        benchmark::DoNotOptimize(playlist.channels.size());
        // Freeing the result is not part of reading it.
        state.PauseTiming();
        playlist = {};
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(orvalis::parse_m3u(text).channels.size());
    state.counters["MiB"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(BM_parse_m3u)->Unit(benchmark::kMillisecond);

// The first load_file of the public 11,813-entry playlist in a process, and
// a later one in the same process: what a user's first import costs beyond
// the reading itself.  Each repetition is a new child process.
void BM_load_file_first_and_later(benchmark::State &state)
{
    const std::string path =
        std::string(ORVALIS_FIXTURES_DIR) + "/m3u/iptv-org-all-streams-2022-02-22.m3u";
    for (auto _ : state) {
        auto times = orvalis::bench::figures_from_child<2>([&](std::array<double, 2> &ms) {
            for (double &each : ms) {
                auto start = std::chrono::steady_clock::now();
                orvalis::Playlist playlist = orvalis::load_file(path);
                each = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 start)
                           .count();
                benchmark::DoNotOptimize(playlist.channels.size());
            }
            return true;
        });
        if (!times) {
            state.SkipWithError("the child did not read the playlist");
            return;
        }
        auto [first, later] = *times;
        state.SetIterationTime(first / 1000);
        state.counters["first_ms"] = first;
        state.counters["later_ms"] = later;
        state.counters["first_over_later"] = first / later;
    }
}
BENCHMARK(BM_load_file_first_and_later)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7);

const orvalis::Catalog &large()
{
    static const orvalis::Playlist playlist = orvalis::bench::large_catalogue();
    return playlist.channels;
}

// Searches over the 200,000-entry catalogue: one word, and two words as a
// user types them (a title word and a country).
void BM_search(benchmark::State &state, const char *query)
{
    const orvalis::Catalog &catalog = large();
    const std::vector<std::string> terms = orvalis::search_tokens(query);
    size_t found = 0;
    for (auto _ : state) {
        std::vector<orvalis::Catalog::Index> matches = catalog.search(terms);
        found = matches.size();
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["entries"] = static_cast<double>(catalog.size());
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_search, one_word, "noche")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_search, two_words, "sombras ES")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_search, two_words_rare, "Amenábar 1984")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_search, kind_and_word, "pelicula guerra")->Unit(benchmark::kMillisecond);

// Writing the records as a save does: through the writer's small buffer,
// handed on piece by piece (here counted, not stored).
void BM_write_records(benchmark::State &state)
{
    const orvalis::Catalog &catalog = large();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        orvalis::JsonWriter out;
        out.drain_to([&](std::string_view piece) { bytes += piece.size(); });
        out.begin_array();
        for (orvalis::Catalog::Index i = 0; i < catalog.size(); ++i)
            catalog.write_record(i, out);
        out.end_array();
        out.flush();
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(BM_write_records)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
