#include "QuillgateCore/http/HttpRequestDecoder.h"

#include <benchmark/benchmark.h>
#include <string>

using qg::http::HttpRequestDecoder;

namespace {

// Counts what the decoder hands over, so that no piece can be optimised away.
struct CountingListener : HttpRequestDecoder::Listener
{
    std::size_t bodyBytes = 0;
    std::size_t ends = 0;
    void onRequestHead(qg::http::HttpRequestHead) override {}
    void onRequestBody(std::string_view bytes) override { bodyBytes += bytes.size(); }
    bool onRequestEnd() override
    {
        ++ends;
        return true;
    }
};

constexpr std::size_t kBodyBytes = 100 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024; // what one socket read hands the decoder

// One POST with a 100 MiB body in 16 KiB chunks, each chunk-size line carrying `extension`.
std::string chunkedUpload(const std::string& extension)
{
    std::string wire = "POST http://bench.test/up HTTP/1.1\r\nHost: bench.test\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(kChunkBytes, 'b');
    for (std::size_t sent = 0; sent < kBodyBytes; sent += kChunkBytes)
        wire += "4000" + extension + "\r\n" + chunk + "\r\n";
    return wire + "0\r\n\r\n";
}

void feedUpload(benchmark::State& state, const std::string& wire)
{
    for (auto _ : state) {
        CountingListener listener;
        HttpRequestDecoder decoder(listener);
        for (std::size_t at = 0; at < wire.size(); at += kReadBytes) {
            const auto outcome = decoder.feed(std::string_view(wire).substr(at, kReadBytes));
            if (outcome.stop != HttpRequestDecoder::Stop::needMore) {
                state.SkipWithError(decoder.errorText().c_str());
                return;
            }
        }
        if (listener.bodyBytes != kBodyBytes || listener.ends != 1) {
            state.SkipWithError("the body did not come through whole");
            return;
        }
        benchmark::DoNotOptimize(listener.bodyBytes);
    }
    // llhttp skips chunk data by its length without reading it: the cost is per chunk.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.counters["chunks"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (kBodyBytes / kChunkBytes)),
                           benchmark::Counter::kIsRate);
}

void BM_ChunkedBodyPlain(benchmark::State& state)
{
    static const std::string wire = chunkedUpload("");
    feedUpload(state, wire);
}
BENCHMARK(BM_ChunkedBodyPlain)->Unit(benchmark::kMillisecond);

void BM_ChunkedBodyTokenExtension(benchmark::State& state)
{
    static const std::string wire = chunkedUpload(";sig=abc123");
    feedUpload(state, wire);
}
BENCHMARK(BM_ChunkedBodyTokenExtension)->Unit(benchmark::kMillisecond);

// Read by the decoder itself, not by llhttp.
void BM_ChunkedBodyQuotedExtension(benchmark::State& state)
{
    static const std::string wire = chunkedUpload(";sig=\"a\\\"b;c\"");
    feedUpload(state, wire);
}
BENCHMARK(BM_ChunkedBodyQuotedExtension)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
