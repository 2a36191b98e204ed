// The programme guide on a generated guide shaped like a large provider's:
// 900 channels over ORVALIS_GUIDE_DAYS days (2 by default, about 150 MB of
// XML; 14 gives the 1 GB guide), served gzip-compressed by a local server
// in a child process, so that the memory measured is the reader's alone.
// The database goes to a folder on disk (ORVALIS_BENCH_DIR, default: beside
// this program).
//
// BM_RefreshGuide, one run per repetition: the wall time of a whole refresh
// (download, inflate, read, store, settle, sync, move into place).
//   xml_MB_per_s    uncompressed XML read and stored per second
//   growth_MiB      peak resident size during the refresh above the size
//                   before it (the process's peak is reset first)
//   gzip_MB, xml_MB the sizes served and read
// BM_ReadXmltv/T: the reader alone on XML already in memory, with T parsing
// threads (1: one parser on the caller's thread); wall time, as the threads'
// processor time is not the caller's.
// The lookups open the guide as the window's matching worker does: opened,
// then every channel read ahead at the moment (open_ms, off the clock).
// BM_NowAndNext200: the lookup for the 200 cards on screen, asked again
// (each iteration is one batch of 200 channels).
// BM_NowAndNext200FirstBatch: the first batch after opening the guide.
// BM_NowAndNext200Ended/R: each batch 45 minutes after the one before, so
// that every card's programme has changed (max_us: the slowest batch); R=1
// with the hourly read-ahead of the window, R=0 without.
// BM_NowAndNext200Read: each batch earlier than the one before, so that
// nothing kept answers and every card is read from the database.
// BM_NowAndNext200OneByOne: the 200 cards asked one at a time, as the grid
// binds them.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/child_server.h"
#include "bench/xmltv_generator.h"
#include "fuzz/growth.h"
#include "guide/guide_database.h"
#include "guide/guide_refresh.h"
#include "guide/xmltv_reader.h"
#include "tests/support/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;

constexpr int CHANNELS = 900;

struct Shared {
    std::atomic<uint64_t> xml_bytes;
    std::atomic<uint64_t> gzip_bytes;
    int64_t first_start;
};
Shared *shared = nullptr;
uint16_t server_port = 0;

int guide_days()
{
    const char *days = std::getenv("ORVALIS_GUIDE_DAYS");
    int value = days ? std::atoi(days) : 0;
    return value > 0 ? value : 2;
}

int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path bench_dir()
{
    if (const char *dir = std::getenv("ORVALIS_BENCH_DIR"))
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path() / "bench-guide-out";
}

fs::path database()
{
    return bench_dir() / "guide.sqlite";
}

// The whole guide, gzip-compressed once, as a provider's server keeps it.
std::string compressed_guide()
{
    uint64_t xml = 0;
    std::string out =
        bench::XmltvGenerator::gzipped(CHANNELS, guide_days(), shared->first_start, xml);
    shared->xml_bytes = xml;
    shared->gzip_bytes = out.size();
    return out;
}

void serve(orvalis::test::HttpServer &server)
{
    auto body = std::make_shared<const std::string>(compressed_guide());
    server.route("/guide.xml.gz", [body](const orvalis::test::Request &) {
        orvalis::test::Response response;
        response.generated_length = body->size();
        response.generate = [body](uint64_t offset) {
            constexpr size_t PIECE = 256 * 1024;
            return offset >= body->size() ? std::string() : body->substr(offset, PIECE);
        };
        return response;
    });
}

GuideRefreshOptions refresh_options()
{
    GuideRefreshOptions options;
    options.database = database();
    return options;
}

void BM_RefreshGuide(benchmark::State &state)
{
    std::vector<GuideSource> sources = {
        GuideSource::address("http://127.0.0.1:" + std::to_string(server_port) + "/guide.xml.gz")};
    for (auto _ : state) {
        malloc_trim(0);
        fuzz::reset_peak_memory();
        double before_mib = fuzz::memory_status_kib("VmRSS:") / 1024.0;
        auto began = std::chrono::steady_clock::now();
        GuideRefresh result = refresh_guide(sources, refresh_options());
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double peak_mib = fuzz::memory_status_kib("VmHWM:") / 1024.0;
        if (!result.stored) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        state.SetIterationTime(seconds);
        double xml_mb = double(shared->xml_bytes.load()) / 1e6;
        state.counters["xml_MB"] = xml_mb;
        state.counters["gzip_MB"] = double(shared->gzip_bytes.load()) / 1e6;
        state.counters["xml_MB_per_s"] = xml_mb / seconds;
        state.counters["growth_MiB"] = peak_mib - before_mib;
        state.counters["programmes"] = double(result.info.programmes);
    }
}

BENCHMARK(BM_RefreshGuide)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ReadXmltv(benchmark::State &state)
{
    // A day of the guide, kept in memory.
    std::string xml = bench::XmltvGenerator::whole(CHANNELS, 1, shared->first_start);
    uint64_t programmes = 0;
    for (auto _ : state) {
        XmltvReader reader([](GuideChannel &&) {}, [&](GuideProgramme &&) { ++programmes; },
                           XmltvReaderOptions{static_cast<int>(state.range(0))});
        for (size_t at = 0; at < xml.size(); at += 256 * 1024)
            reader.feed(std::string_view(xml).substr(at, 256 * 1024));
        reader.finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
    benchmark::DoNotOptimize(programmes);
}

BENCHMARK(BM_ReadXmltv)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cards of one screen, somewhere in the middle of the list.
std::vector<int64_t> screen_of_cards()
{
    std::vector<int64_t> cards;
    for (int64_t key = 301; key <= 500; ++key)
        cards.push_back(key);
    return cards;
}

void store_guide()
{
    if (!fs::exists(database()))
        refresh_guide(std::vector<GuideSource>{GuideSource::address(
                          "http://127.0.0.1:" + std::to_string(server_port) + "/guide.xml.gz")},
                      refresh_options());
}

// The stored guide opened and read ahead at `now` for every channel, as the
// window's matching worker hands it over.
std::unique_ptr<GuideDatabase> open_guide(int64_t now, double *open_ms = nullptr)
{
    store_guide();
    auto began = std::chrono::steady_clock::now();
    auto guide = std::make_unique<GuideDatabase>(database());
    std::vector<int64_t> all;
    for (int64_t key = 1; key <= CHANNELS; ++key)
        all.push_back(key);
    guide->read_ahead(all, now);
    if (open_ms)
        *open_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
    return guide;
}

GuideDatabase &stored_guide()
{
    static std::unique_ptr<GuideDatabase> guide = open_guide(now_seconds());
    return *guide;
}

// The cards asked again at the same moment, as the grid does while it is
// shown: the answers kept since the last change.
void BM_NowAndNext200(benchmark::State &state)
{
    GuideDatabase &guide = stored_guide();
    std::vector<int64_t> cards = screen_of_cards();
    int64_t now = now_seconds();
    size_t showing = 0;
    for (auto _ : state) {
        std::vector<NowAndNext> on = guide.now_and_next(cards, now);
        showing =
            std::count_if(on.begin(), on.end(), [](const NowAndNext &n) { return bool(n.now); });
        benchmark::DoNotOptimize(on.data());
    }
    if (showing != cards.size())
        state.SkipWithError("cards without a programme on");
}

BENCHMARK(BM_NowAndNext200)->Unit(benchmark::kMicrosecond);

// The first batch on a guide just opened, as the pages ask when a new guide
// is on screen.
void BM_NowAndNext200FirstBatch(benchmark::State &state)
{
    std::vector<int64_t> cards = screen_of_cards();
    double open_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int64_t now = now_seconds();
        std::unique_ptr<GuideDatabase> guide = open_guide(now, &open_ms);
        state.ResumeTiming();
        std::vector<NowAndNext> on = guide->now_and_next(cards, now);
        benchmark::DoNotOptimize(on.data());
        state.PauseTiming();
        guide.reset();
        state.ResumeTiming();
    }
    state.counters["open_ms"] = open_ms;
}

BENCHMARK(BM_NowAndNext200FirstBatch)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Each batch 45 minutes on, the longest programme of the generated guide:
// every card shows another programme, as after the programme-end timer.
// With the argument 1 a guide read ahead anew replaces the open one every
// READ_AHEAD_EVERY_SECONDS, as the window's worker does; with 0 the open one
// reads on by itself.  Past the end of the guide it starts again.
void BM_NowAndNext200Ended(benchmark::State &state)
{
    std::vector<int64_t> cards = screen_of_cards();
    bool read_again = state.range(0) != 0;
    int64_t first = now_seconds();
    int64_t last = shared->first_start + int64_t(guide_days()) * 86400 - 4 * 3600;
    std::unique_ptr<GuideDatabase> guide = open_guide(first);
    int64_t now = first;
    int64_t read_at = first;
    double max_us = 0;
    for (auto _ : state) {
        now += 2700;
        if (now > last)
            now = first;
        if (now == first ||
            (read_again && now - read_at >= GuideDatabase::READ_AHEAD_EVERY_SECONDS)) {
            state.PauseTiming();
            guide = open_guide(now);
            read_at = now;
            state.ResumeTiming();
        }
        auto began = std::chrono::steady_clock::now();
        std::vector<NowAndNext> on = guide->now_and_next(cards, now);
        max_us = std::max(max_us, std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - began)
                                      .count());
        benchmark::DoNotOptimize(on.data());
    }
    state.counters["max_us"] = max_us;
}

BENCHMARK(BM_NowAndNext200Ended)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each batch an hour and a half before the one before (round the guide):
// what is kept starts too late, every card is read from the database.
void BM_NowAndNext200Read(benchmark::State &state)
{
    GuideDatabase &guide = stored_guide();
    std::vector<int64_t> cards = screen_of_cards();
    int64_t first = shared->first_start + 3600;
    int64_t span = int64_t(guide_days()) * 86400 - 7200;
    int64_t step = 0;
    for (auto _ : state) {
        int64_t now = first + span - 1 - (step++ * 5400) % span;
        std::vector<NowAndNext> on = guide.now_and_next(cards, now);
        benchmark::DoNotOptimize(on.data());
    }
}

BENCHMARK(BM_NowAndNext200Read)->Unit(benchmark::kMicrosecond);

// One look-up per card, as each card bound asks for its own channel.
void BM_NowAndNext200OneByOne(benchmark::State &state)
{
    GuideDatabase &guide = stored_guide();
    std::vector<int64_t> cards = screen_of_cards();
    int64_t now = now_seconds();
    for (auto _ : state)
        for (int64_t &card : cards) {
            std::vector<NowAndNext> on = guide.now_and_next({&card, 1}, now);
            benchmark::DoNotOptimize(on.data());
        }
}

BENCHMARK(BM_NowAndNext200OneByOne)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    shared = bench::shared_with_child<Shared>();
    if (!shared)
        return 1;
    // Half a day before now: nothing of the guide has long ended.
    shared->first_start = now_seconds() / 3600 * 3600 - 12 * 3600;
    fs::create_directories(bench_dir());
    fs::remove(database());
    {
        bench::ChildServer server(serve);
        server_port = server.port();
        if (server_port == 0)
            return 1;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ignored;
    fs::remove_all(bench_dir(), ignored);
    return 0;
}
