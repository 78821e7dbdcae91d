// Leaf issuing (key generation, signing, server context) and the cached lookup that every
// later CONNECT to a host pays, under the contention of the proxy's event-loop threads.
// Each benchmark reports the median and 99th percentile of single operations as counters.
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qg::CertificateAuthority;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<CertificateAuthority> makeAuthority()
{
    std::random_device random;
    fs::path directory = fs::temp_directory_path() / ("qg-ca-bench-" + std::to_string(random()));
    auto authority = CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    std::error_code ec;
    fs::remove_all(directory, ec);
    return authority.ok() ? authority.value() : nullptr;
}

void reportPercentiles(benchmark::State& state,
                       std::vector<double>& nanoseconds,
                       double unit,
                       const char* suffix)
{
    if (nanoseconds.empty())
        return;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double q) {
        return nanoseconds[static_cast<std::size_t>(q *
                                                    static_cast<double>(nanoseconds.size() - 1))];
    };
    state.counters[std::string("median_") + suffix] =
        benchmark::Counter(at(0.5) / unit, benchmark::Counter::kAvgThreads);
    state.counters[std::string("p99_") + suffix] =
        benchmark::Counter(at(0.99) / unit, benchmark::Counter::kAvgThreads);
}

// One new host per iteration: one P-256 key, one signature, one server context.
void BM_IssueLeaf(benchmark::State& state)
{
    auto authority = makeAuthority();
    if (!authority) {
        state.SkipWithError("no authority");
        return;
    }
    std::vector<double> samples;
    std::size_t n = 0;
    for (auto _ : state) {
        std::string host = "host" + std::to_string(n++) + ".bench.example";
        auto begin = SteadyClock::now();
        auto context = authority->serverContext(host);
        auto end = SteadyClock::now();
        if (!context.ok()) {
            state.SkipWithError(context.error().description().c_str());
            break;
        }
        benchmark::DoNotOptimize(context->get());
        samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
    }
    reportPercentiles(state, samples, 1e6, "ms");
}
BENCHMARK(BM_IssueLeaf)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

constexpr int kCachedHosts = 64;

CertificateAuthority& warmAuthority()
{
    static std::shared_ptr<CertificateAuthority> authority = [] {
        auto made = makeAuthority();
        for (int i = 0; i < kCachedHosts; ++i)
            (void)made->serverContext("Cached" + std::to_string(i) + ".Example.com");
        return made;
    }();
    return *authority;
}

// Every thread looks up already issued hosts, as event-loop threads do for repeated CONNECTs.
void BM_CachedServerContext(benchmark::State& state)
{
    CertificateAuthority& authority = warmAuthority();
    std::vector<std::string> hosts;
    for (int i = 0; i < kCachedHosts; ++i)
        hosts.push_back("cached" + std::to_string(i) + ".example.com");
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::size_t n = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const std::string& host = hosts[n++ % hosts.size()];
        auto begin = SteadyClock::now();
        auto context = authority.serverContext(host);
        auto end = SteadyClock::now();
        benchmark::DoNotOptimize(context.ok());
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
    }
    reportPercentiles(state, samples, 1e3, "us");
}
BENCHMARK(BM_CachedServerContext)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
