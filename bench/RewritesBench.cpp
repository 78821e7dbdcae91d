// The request step of the rewrite rules, per request: with no rules (one branch), and with
// rules of realistic shapes that match nothing (one scan of URL globs over subjects built once),
// the case of a user whose rules are for other hosts. Set beside a forwarded request's tens of
// microseconds of proxy CPU (bench/rewrite_rules_peers.sh prints us/req).
#include "QuillgateCore/proxy/Rewrites.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <vector>

using namespace qg;

namespace {

RewriteRuleList rulesThatMatchNothing(int count)
{
    std::vector<RewriteRule> rules;
    const char* shapes[] = {"https://api%d.shop.test/v1/users/*",
                            "api%d.shop.test/orders/*",
                            "*/v2/service%d/items",
                            "https://cdn%d.test/*.json",
                            "*://nomatch-%d.invalid/*"};
    for (int i = 0; i < count; ++i) {
        char pattern[128];
        std::snprintf(pattern, sizeof pattern, shapes[i % 5], i);
        RewriteAction header;
        header.kind = RewriteAction::Kind::setRequestHeader;
        header.name = "X-Rule";
        header.value = std::to_string(i);
        RewriteAction body;
        body.kind = RewriteAction::Kind::replaceResponseBody;
        body.find = "\"id\":\\s*(\\d+)";
        body.replacement = "\"id\": 0";
        body.isRegex = true;
        rules.push_back(RewriteRule{Uuid::random(),
                                    "rule " + std::to_string(i),
                                    true,
                                    i % 3 ? "GET" : "ANY",
                                    pattern,
                                    {header, body}});
    }
    return RewriteRuleList::make(std::move(rules)).value();
}

void BM_RewriteRequestNoneMatch(benchmark::State& state)
{
    const RewriteRuleList rules = rulesThatMatchNothing(static_cast<int>(state.range(0)));
    CapturedRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "127.0.0.1";
    request.port = 18080;
    request.path = "/small";
    request.headers = {{"Host", "127.0.0.1:18080"}, {"User-Agent", "wrk"}};
    for (auto _ : state) {
        Rewrites rewrites = Rewrites::rewriteRequest(rules, request);
        benchmark::DoNotOptimize(rewrites.any());
    }
}
BENCHMARK(BM_RewriteRequestNoneMatch)->Arg(0)->Arg(20)->Arg(100);

} // namespace

BENCHMARK_MAIN();
