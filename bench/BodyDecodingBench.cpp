// Body decoding on the sizes the capture limit allows (10 MiB): JSON layout, the whole decode of
// a JSON body, and inflation, the last also against `gzip -dc` on the same bytes in the same run.
//   bench_BodyDecodingBench [--benchmark_filter=...]

#include "Deflate.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/inspect/JSONPretty.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::size_t kBodySize = std::size_t(10) << 20;

// A compact API-style JSON document of about 10 MiB: objects with strings (some escaped, some
// beyond ASCII), numbers, booleans, nulls, nested arrays and objects, a few empty containers.
const std::string& jsonBody()
{
    static const std::string body = [] {
        std::mt19937 random(42);
        const char* words[] = {"alpha",
                               "beta",
                               "gamma",
                               "delta",
                               "Zürich",
                               "日本語",
                               "naïve",
                               "quote \\\"x\\\"",
                               "tab\\there",
                               "path\\/to",
                               "emoji \\ud83d\\ude00"};
        std::string s = "[";
        for (int i = 0; s.size() < kBodySize - 512; ++i) {
            if (i > 0)
                s += ',';
            s += "{\"id\":" + std::to_string(i) + ",\"name\":\"" + words[random() % 11] + " " +
                 std::to_string(random() % 100000) +
                 "\",\"price\":" + std::to_string(random() % 10000) + "." +
                 std::to_string(random() % 100) +
                 ",\"active\":" + (random() % 2 ? "true" : "false") + ",\"tags\":[\"" +
                 words[random() % 11] + "\",\"" + words[random() % 11] +
                 "\"],\"owner\":{\"login\":\"user" + std::to_string(random() % 5000) +
                 "\",\"site\":null,\"scores\":[" + std::to_string(random() % 100) + "," +
                 std::to_string(random() % 100) + "]},\"extra\":" + (i % 7 ? "{}" : "[]") + "}";
        }
        s += "]";
        return s;
    }();
    return body;
}

const std::string& gzipBody()
{
    static const std::string packed = qg::test::deflated(jsonBody(), 15 + 16);
    return packed;
}

void BM_JSONPrettyFormat(benchmark::State& state)
{
    const std::string& json = jsonBody();
    for (auto _ : state) {
        auto out = qg::JSONPretty::format(json, "  ");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JSONPrettyFormat)->Unit(benchmark::kMillisecond);

// Declared JSON (arg 0) or sniffed from the bytes (arg 1, one extra UTF-8 pass).
void BM_DecodeJSON(benchmark::State& state)
{
    const qg::Bytes body(jsonBody());
    qg::HeaderList headers;
    if (state.range(0) == 0)
        headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    for (auto _ : state) {
        auto decoded = qg::BodyDecoder::decode(body, headers);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the detail view does per draw: decode a gzip JSON body and lay it out.
void BM_DecodeGzipJSONPretty(benchmark::State& state)
{
    const qg::Bytes body(gzipBody());
    const qg::HeaderList headers{{"Content-Encoding", "gzip"},
                                 {"Content-Type", "application/json"}};
    for (auto _ : state) {
        auto pretty = qg::BodyDecoder::decode(body, headers).prettyText();
        benchmark::DoNotOptimize(pretty);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonBody().size()));
}
BENCHMARK(BM_DecodeGzipJSONPretty)->Unit(benchmark::kMillisecond);

void BM_Inflate(benchmark::State& state)
{
    const qg::Bytes body(gzipBody());
    for (auto _ : state) {
        auto out = qg::BodyDecoder::inflate(body);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonBody().size()));
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);

std::string gzipProgram()
{
    for (const char* path : {"/usr/bin/gzip", "/bin/gzip"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// Seconds for `gzip -dc file > /dev/null`, start to exit, or a negative value on failure.
double timeGzip(const std::string& program, const std::string& file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string a0 = program, a1 = "-dc", a2 = file;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(end - start).count();
}

// Both decompressors on the same gzip bytes, alternating, best time of each: ratio is ours over
// gzip's (gzip's time includes starting the process, a fraction of a millisecond).
void BM_InflateVsGzip(benchmark::State& state)
{
    const std::string program = gzipProgram();
    if (program.empty()) {
        state.SkipWithError("gzip not found");
        return;
    }
    const auto file = std::filesystem::temp_directory_path() /
                      ("qg-bench-" + std::to_string(getpid()) + ".json.gz");
    std::ofstream(file, std::ios::binary) << gzipBody();
    const qg::Bytes body(gzipBody());
    double bestOurs = 1e9, bestGzip = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = qg::BodyDecoder::inflate(body);
        benchmark::DoNotOptimize(out);
        const auto end = std::chrono::steady_clock::now();
        if (!out || out->size() != jsonBody().size()) {
            state.SkipWithError("inflate gave the wrong size");
            break;
        }
        bestOurs = std::min(bestOurs, std::chrono::duration<double>(end - start).count());
        const double gzip = timeGzip(program, file.string());
        if (gzip < 0) {
            state.SkipWithError("gzip -dc failed");
            break;
        }
        bestGzip = std::min(bestGzip, gzip);
    }
    std::filesystem::remove(file);
    state.counters["inflate_ms"] = bestOurs * 1e3;
    state.counters["gzip_dc_ms"] = bestGzip * 1e3;
    state.counters["ratio"] = bestOurs / bestGzip;
}
BENCHMARK(BM_InflateVsGzip)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
