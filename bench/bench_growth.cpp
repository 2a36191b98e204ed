// Each reader of outside input on a 1x and an 8x input of the same shape
// (the shapes of fuzz/growth.cpp; the test of the same name fails above 12x),
// and the peak memory of building a catalogue from a 64 MiB provider answer
// of minimal items: `peak_over_answer` is the peak resident size during
// create_playlist, less the resident size before it, over the answer's size.
#include <climits>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <benchmark/benchmark.h>

#include "fuzz/growth.h"
#include "providers/xtream_client.h"

namespace {

using namespace orvalis;

void BM_Reader(benchmark::State &state, const fuzz::GrowthShape *shape)
{
#if defined(__GLIBC__)
    // As in the test: kept pages, so that the reader's own growth shows
    // rather than the cost of touching fresh memory.  Run the memory
    // benchmark below in a process of its own (--benchmark_filter).
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    std::string input = shape->input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        shape->read(input);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// The smallest items that still make a channel each.
std::string minimal_items(size_t bytes)
{
    std::string out = "[";
    out.reserve(bytes);
    for (size_t i = 1; out.size() + 40 < bytes; ++i) {
        std::string n = std::to_string(i);
        out +=
            (i > 1 ? "," : "") + std::string(R"({"stream_id":)") + n + R"(,"name":")" + n + "\"}";
    }
    out.append(bytes - out.size() - 1, ' ');
    return out + "]";
}

void BM_ProviderAnswerOfMinimalItems(benchmark::State &state)
{
    XtreamClient::Answers answers;
    answers.account = R"({"user_info":{"auth":1}})";
    answers.live_streams = minimal_items(64u << 20);
    for (auto _ : state) {
        fuzz::reset_peak_memory();
        double before = static_cast<double>(fuzz::memory_status_kib("VmRSS:"));
        size_t channels = 0;
        {
            XtreamResult result =
                XtreamClient::create_playlist("http://panel.example", "ana", answers);
            channels = result.playlist.channels.size();
        }
        double peak = static_cast<double>(fuzz::memory_status_kib("VmHWM:"));
        double answer_kib = static_cast<double>(answers.live_streams->size()) / 1024.0;
        state.counters["channels"] = static_cast<double>(channels);
        state.counters["peak_growth_MiB"] = (peak - before) / 1024.0;
        state.counters["peak_over_answer"] = (peak - before) / answer_kib;
    }
}
BENCHMARK(BM_ProviderAnswerOfMinimalItems)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    for (const fuzz::GrowthShape &shape : fuzz::growth_shapes())
        benchmark::RegisterBenchmark(("BM_Reader/" + std::string(shape.name)).c_str(), BM_Reader,
                                     &shape)
            ->Arg(1)
            ->Arg(8)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
