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
// BM_ReadXmltv: the reader alone on XML already in memory.
// BM_NowAndNext200: the lookup for the 200 cards on screen, asked again
// (each iteration is one batch of 200 channels; first_batch_us is the very
// first batch after opening the guide, its pages not yet read).
// BM_NowAndNext200Read: the same, each batch at another moment, so that
// every card is read from the database.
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
#include <zlib.h>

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
    bench::XmltvGenerator generator(CHANNELS, guide_days(), shared->first_start);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string buffer(1 << 20, '\0');
    uint64_t xml = 0;
    for (bool last = false; !last;) {
        std::string piece = generator.next();
        last = piece.empty();
        xml += piece.size();
        z.next_in = reinterpret_cast<Bytef *>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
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
        XmltvReader reader([](GuideChannel &&) {}, [&](GuideProgramme &&) { ++programmes; });
        for (size_t at = 0; at < xml.size(); at += 256 * 1024)
            reader.feed(std::string_view(xml).substr(at, 256 * 1024));
        reader.finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
    benchmark::DoNotOptimize(programmes);
}

BENCHMARK(BM_ReadXmltv)->Unit(benchmark::kMillisecond);

// The cards of one screen, somewhere in the middle of the list.
std::vector<int64_t> screen_of_cards()
{
    std::vector<int64_t> cards;
    for (int64_t key = 301; key <= 500; ++key)
        cards.push_back(key);
    return cards;
}

double first_batch_us = 0;

// The stored guide, opened once; the first batch of cards it is asked for
// is timed apart, its pages not yet read.
GuideDatabase &stored_guide()
{
    if (!fs::exists(database()))
        refresh_guide(std::vector<GuideSource>{GuideSource::address(
                          "http://127.0.0.1:" + std::to_string(server_port) + "/guide.xml.gz")},
                      refresh_options());
    static std::unique_ptr<GuideDatabase> guide;
    if (!guide) {
        guide = std::make_unique<GuideDatabase>(database());
        auto began = std::chrono::steady_clock::now();
        guide->now_and_next(screen_of_cards(), now_seconds());
        first_batch_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                .count();
    }
    return *guide;
}

// The cards asked again at the same moment, as the grid does while it is
// shown: the answers kept since the last change.
void BM_NowAndNext200(benchmark::State &state)
{
    GuideDatabase &guide = stored_guide();
    std::vector<int64_t> cards = screen_of_cards();
    int64_t now = now_seconds();
    state.counters["first_batch_us"] = first_batch_us;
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

// Every batch at another moment, an hour and a half on: each card is read
// from the database again.
void BM_NowAndNext200Read(benchmark::State &state)
{
    GuideDatabase &guide = stored_guide();
    std::vector<int64_t> cards = screen_of_cards();
    int64_t first = shared->first_start + 3600;
    int64_t span = int64_t(guide_days()) * 86400 - 7200;
    int64_t step = 0;
    for (auto _ : state) {
        int64_t now = first + (step++ * 5400) % span;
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
