#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/model/Rules.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

using namespace qg;

namespace {

struct GlobCase
{
    const char* pattern;
    const char* subject;
};

const GlobCase kGlobCases[] = {
    {"api.shop.test/v1/users/*", "api.shop.test/v1/users/12345"},
    {"https://api.shop.test/v1/*/orders", "https://api.shop.test/v1/customers/77/orders"},
    {"*/graphql", "https://gateway.example.test:8443/api/graphql"},
    {"*.cdn.test", "static.assets.eu.cdn.test"},
    {"https://api.shop.test/v?/items/*", "http://api.shop.test/v2/items/9"}, // no match
};

void BM_GlobMatches(benchmark::State& state)
{
    const GlobCase& c = kGlobCases[state.range(0)];
    state.SetLabel(c.pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(Glob::matches(c.pattern, c.subject));
}
BENCHMARK(BM_GlobMatches)->DenseRange(0, 4);

void BM_GlobMatchesNonAscii(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Glob::matches("ärger.test/*/straße", "ÄRGER.test/v1/STRASSE"));
}
BENCHMARK(BM_GlobMatchesNonAscii);

void BM_HostPatternMatches(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            HostPattern::matches("https://Shop.Test:443/", "api.eu.shop.test"));
}
BENCHMARK(BM_HostPatternMatches);

// 300 enabled rules of realistic shapes, none of which matches the request: the worst case the
// connection handler meets on every request that goes to the network.
void BM_FirstMatchingRuleNoneOf300(benchmark::State& state)
{
    std::vector<MockRule> rules;
    const char* shapes[] = {"https://api%d.shop.test/v1/users/*",
                            "api%d.shop.test/orders/*",
                            "*/v2/service%d/items",
                            "https://cdn%d.test/*.json",
                            "shop.test/search%d?q=*"};
    for (int i = 0; i < 300; ++i) {
        char pattern[128];
        std::snprintf(pattern, sizeof pattern, shapes[i % 5], i);
        rules.push_back(MockRule{Uuid::random(),
                                 "rule " + std::to_string(i),
                                 true,
                                 i % 3 ? "GET" : "ANY",
                                 pattern,
                                 200,
                                 {},
                                 "{}",
                                 0});
    }
    ProxyState proxyState(ProxyConfiguration{}, std::move(rules));
    CapturedRequest request;
    request.method = "GET";
    request.scheme = "https";
    request.host = "www.example.test";
    request.port = 443;
    request.path = "/catalog/products/12345?session=abcdef&lang=en";
    for (auto _ : state)
        benchmark::DoNotOptimize(proxyState.firstMatchingRule(request));
}
BENCHMARK(BM_FirstMatchingRuleNoneOf300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
