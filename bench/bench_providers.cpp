// Connecting a large provider account: 100,000 live channels, 50,000 movies
// and 10,000 series served by a local Xtream server in a child process, so
// that the memory measured is the client's alone.
//
// Reported per run: the iteration time is the wall time from the moment the
// server wrote the last byte of the last list to the moment connect returned
// the playlist; `peak_rss_MiB` is the process's peak resident size during
// connect, result included (the peak is reset before each run, but memory
// an earlier run left to malloc counts again: the first run of a process is
// the clean figure, `growth_MiB` the rise during later ones); `answers_MiB`
// is the size of all the answers and `peak_over_answers` the ratio.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_reader.h"
#include "bench/child_figures.h"
#include "bench/child_server.h"
#include "fuzz/growth.h"
#include "providers/xtream_client.h"
#include "tests/support/http_server.h"

namespace {

using namespace orvalis;

constexpr int LIVE = 100000, MOVIES = 50000, SERIES = 10000, CATEGORIES = 120;

struct Shared {
    std::atomic<int64_t> last_byte_ns;   // monotonic clock, written by the server
    std::atomic<uint64_t> answers_bytes; // all six lists and the account check
};
Shared *shared = nullptr;
uint16_t server_port = 0;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string categories(const char *kind)
{
    std::string out = "[";
    for (int i = 1; i <= CATEGORIES; ++i)
        out += (i > 1 ? "," : "") + std::string(R"({"category_id":")") + std::to_string(i) +
               R"(","category_name":")" + kind + " " + std::to_string(i) + R"(","parent_id":0})";
    return out + "]";
}

std::string live_streams()
{
    std::string out = "[";
    out.reserve(LIVE * 330);
    for (int i = 1; i <= LIVE; ++i) {
        std::string n = std::to_string(i), c = std::to_string(i % CATEGORIES + 1);
        out += (i > 1 ? "," : "") + std::string(R"({"num":)") + n + R"(,"name":"Channel )" + n +
               R"( HD","stream_type":"live","stream_id":)" + n +
               R"(,"stream_icon":"https://example-iptv.com/images/channel-)" + n +
               R"(.png","epg_channel_id":"ch)" + n +
               R"(.example.org","added":"1735884153","custom_sid":"","tv_archive":0,)"
               R"("direct_source":"","tv_archive_duration":0,"category_id":")" +
               c + R"(","category_ids":[)" + c + R"(],"thumbnail":""})";
    }
    return out + "]";
}

std::string movies()
{
    std::string out = "[";
    out.reserve(MOVIES * 700);
    for (int i = 1; i <= MOVIES; ++i) {
        std::string n = std::to_string(i), c = std::to_string(i % CATEGORIES + 1);
        out +=
            (i > 1 ? "," : "") + std::string(R"({"num":)") + n + R"(,"name":"Movie Title )" + n +
            R"( 2024","title":"Movie Title )" + n +
            R"(","year":"2024","stream_type":"movie","stream_id":)" + std::to_string(900000 + i) +
            R"(,"stream_icon":"https://example-iptv.com/images/movie-)" + n +
            R"(.jpg","rating":7.5,"rating_5based":3.8,"added":"1740562532","plot":"Four friends )"
            R"(embark on an unforgettable journey across the coast during their last summer )"
            R"(together.","cast":"John Smith, Emily Johnson, Michael Brown","director":"Robert )"
            R"(Wilson","genre":"Adventure, Comedy","release_date":"2024-06-15",)"
            R"("youtube_trailer":"k2qgYK1CrkQ","episode_run_time":109,"category_id":")" +
            c + R"(","category_ids":[)" + c +
            R"(],"container_extension":"mkv","custom_sid":"","direct_source":""})";
    }
    return out + "]";
}

std::string series()
{
    std::string out = "[";
    out.reserve(SERIES * 900);
    for (int i = 1; i <= SERIES; ++i) {
        std::string n = std::to_string(i), c = std::to_string(i % CATEGORIES + 1);
        out += (i > 1 ? "," : "") + std::string(R"({"num":)") + n + R"(,"name":"Series )" + n +
               R"( 2022","title":"Series )" + n +
               R"(","year":"2022","stream_type":"series","series_id":)" +
               std::to_string(15000 + i) + R"(,"cover":"https://example-iptv.com/images/series-)" +
               n +
               R"(-cover.jpg","plot":"Follow the lives of dedicated medical professionals as they )"
               R"(face challenging cases and personal dilemmas in a busy metropolitan hospital.",)"
               R"("cast":"Jennifer Adams, Richard Carter, Samantha Wright","director":"",)"
               R"("genre":"Drama, Medical","release_date":"2022-03-15","releaseDate":"2022-03-15",)"
               R"("last_modified":"1740596715","rating":"7","rating_5based":3.5,"backdrop_path":)"
               R"(["https://example-iptv.com/images/series-backdrop.jpg"],"youtube_trailer":)"
               R"("abcdefghijk","episode_run_time":"88","category_id":")" +
               c + R"(","category_ids":[)" + c + "]}";
    }
    return out + "]";
}

// The server side, made in the child process.
void serve(orvalis::test::HttpServer &server)
{
    auto answers = std::make_shared<std::map<std::string, std::shared_ptr<const std::string>>>();
    auto put = [&](const char *action, std::string body) {
        (*answers)[action] = std::make_shared<const std::string>(std::move(body));
    };
    put("",
        R"({"user_info":{"username":"bench","auth":1,"status":"Active","exp_date":"1767542400",)"
        R"("max_connections":"2","allowed_output_formats":["m3u8","ts"]},"server_info":{}})");
    put("get_live_categories", categories("Live"));
    put("get_live_streams", live_streams());
    put("get_vod_categories", categories("Movies"));
    put("get_vod_streams", movies());
    put("get_series_categories", categories("Series"));
    put("get_series", series());
    uint64_t total = 0;
    for (const auto &[action, body] : *answers)
        total += body->size();
    shared->answers_bytes = total;

    server.route("/player_api.php", [answers](const orvalis::test::Request &request) {
        auto found = request.query.find("action");
        auto body = answers->at(found == request.query.end() ? "" : found->second);
        orvalis::test::Response response;
        response.generated_length = body->size();
        response.generate = [body](uint64_t offset) {
            constexpr size_t PIECE = 256 * 1024;
            if (offset >= body->size()) {
                // Everything before this call has been written to the socket.
                int64_t now = now_ns();
                for (int64_t seen = shared->last_byte_ns;
                     now > seen && !shared->last_byte_ns.compare_exchange_weak(seen, now);) {
                }
                return std::string();
            }
            return body->substr(offset, PIECE);
        };
        return response;
    });
}

void reset_peak()
{
    malloc_trim(0);
    orvalis::fuzz::reset_peak_memory();
}

void BM_ConnectLargeAccount(benchmark::State &state)
{
    XtreamClient client;
    std::string address = "http://127.0.0.1:" + std::to_string(server_port);
    for (auto _ : state) {
        reset_peak();
        shared->last_byte_ns = 0;
        size_t channels = 0;
        int64_t done;
        double before_mib = orvalis::fuzz::memory_status_kib("VmRSS:") / 1024.0, result_mib = 0;
        {
            XtreamResult result = client.connect(address, "bench", "bench password");
            done = now_ns();
            channels = result.playlist.channels.size();
            benchmark::DoNotOptimize(result);
            result_mib = orvalis::fuzz::memory_status_kib("VmRSS:") / 1024.0;
        }
        state.counters["rss_before_MiB"] = before_mib;
        state.counters["rss_with_result_MiB"] = result_mib;
        double seconds = double(done - shared->last_byte_ns.load()) / 1e9;
        state.SetIterationTime(seconds);
        double peak_mib = orvalis::fuzz::memory_status_kib("VmHWM:") / 1024.0;
        double answers_mib = double(shared->answers_bytes.load()) / (1024.0 * 1024.0);
        state.counters["channels"] = double(channels);
        state.counters["peak_rss_MiB"] = peak_mib;
        state.counters["answers_MiB"] = answers_mib;
        state.counters["peak_over_answers"] = peak_mib / answers_mib;
        state.counters["growth_MiB"] = peak_mib - before_mib;
    }
}

BENCHMARK(BM_ConnectLargeAccount)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

// The same catalogue built from answers already in memory: the parsing and
// building cost alone, on one thread.
void BM_CreatePlaylist(benchmark::State &state)
{
    XtreamClient::Answers answers;
    answers.account = R"({"user_info":{"auth":1,"allowed_output_formats":["m3u8"]}})";
    answers.live_categories = categories("Live");
    answers.live_streams = live_streams();
    answers.vod_categories = categories("Movies");
    answers.vod_streams = movies();
    answers.series_categories = categories("Series");
    answers.series = series();
    double cpu = 0;
    for (auto _ : state) {
        double start = bench::process_cpu_ms();
        XtreamResult result = XtreamClient::create_playlist("http://127.0.0.1:1", "bench", answers);
        cpu += bench::process_cpu_ms() - start;
        benchmark::DoNotOptimize(result);
    }
    // Every thread's time: the wall time hides the work the lists share out.
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CreatePlaylist)->Unit(benchmark::kMillisecond)->Iterations(3);

// simdjson's own parse of the same answers, every value visited: what
// building the catalogue is measured against.
void BM_BareParseOfTheAnswers(benchmark::State &state)
{
    std::vector<simdjson::padded_string> answers;
    for (const std::string &answer : {categories("Live"), live_streams(), categories("Movies"),
                                      movies(), categories("Series"), series()})
        answers.emplace_back(answer);
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        for (const simdjson::padded_string &answer : answers) {
            simdjson::ondemand::document document = parser.iterate(answer);
            for (auto item : document.get_array())
                orvalis::json::consume(item.value());
        }
    }
}

BENCHMARK(BM_BareParseOfTheAnswers)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    shared = orvalis::bench::shared_with_child<Shared>();
    if (!shared)
        return 1;
    orvalis::bench::ChildServer server(serve);
    server_port = server.port();
    if (server_port == 0)
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
