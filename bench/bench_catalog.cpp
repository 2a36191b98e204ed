// The catalogue's hot paths on a provider-sized playlist: 20 MiB, 100,000
// entries, mostly ASCII with some accented and Cyrillic names.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json_writer.h"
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

void BM_parse_m3u(benchmark::State &state)
{
    const std::string &text = playlist_text();
    for (auto _ : state) {
        orvalis::Playlist playlist = orvalis::parse_m3u(text);
        benchmark::DoNotOptimize(playlist.channels.data());
        // Freeing the result is not part of reading it.
        state.PauseTiming();
        playlist = {};
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(orvalis::parse_m3u(text).channels.size());
    state.counters["MiB"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(BM_parse_m3u)->Unit(benchmark::kMillisecond);

void BM_search_text(benchmark::State &state)
{
    const std::vector<orvalis::Channel> source = orvalis::parse_m3u(playlist_text()).channels;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<orvalis::Channel> channels = source;
        state.ResumeTiming();
        for (const orvalis::Channel &channel : channels)
            benchmark::DoNotOptimize(channel.search_text().data());
        state.PauseTiming();
        channels.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_search_text)->Unit(benchmark::kMillisecond);

void BM_matches_search(benchmark::State &state)
{
    const std::vector<orvalis::Channel> channels = orvalis::parse_m3u(playlist_text()).channels;
    for (const orvalis::Channel &channel : channels)
        channel.search_text();
    const std::vector<std::string> terms = orvalis::search_tokens("espana 720");
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const orvalis::Channel &channel : channels)
            found += channel.matches_search(terms) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_matches_search)->Unit(benchmark::kMillisecond);

void BM_write_records(benchmark::State &state)
{
    const std::vector<orvalis::Channel> channels = orvalis::parse_m3u(playlist_text()).channels;
    for (const orvalis::Channel &channel : channels)
        channel.is_adult();
    size_t bytes = 0;
    for (auto _ : state) {
        orvalis::JsonWriter out;
        out.begin_array();
        for (const orvalis::Channel &channel : channels)
            channel.to_dict(out, false);
        out.end_array();
        bytes = out.str().size();
        benchmark::DoNotOptimize(out.str().data());
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(BM_write_records)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
