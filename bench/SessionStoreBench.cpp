// The session store under a full list: a stream of starts and updates at the 5000 limit (each
// start evicts the oldest), and the filtered list with a search text and with filter terms.

#include "Model/SessionStore.h"
#include "Model/TrafficList.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>

using namespace qg;

namespace {

// A request shaped like typical app traffic: a handful of headers, a query, a short body.
HTTPTransaction makeTransaction(int n)
{
    CapturedRequest request;
    request.method = n % 5 == 0 ? "POST" : "GET";
    request.scheme = n % 3 == 0 ? "https" : "http";
    request.host = (n % 2 == 0 ? "api.shop" : "cdn.images") + std::to_string(n % 40) + ".test";
    request.port = request.scheme == "https" ? 443 : 80;
    request.path =
        "/v1/items/" + std::to_string(n) + "?page=" + std::to_string(n % 7) + "&sort=desc";
    request.headers = {{"Host", request.host},
                       {"User-Agent", "ShopApp/4.2 (iPhone; iOS 17.1)"},
                       {"Accept", "application/json"},
                       {"Accept-Language", "en-US,en;q=0.9"},
                       {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.abcdef"},
                       {"X-Request-ID", std::to_string(n)}};
    HTTPTransactionKind kind =
        n % 11 == 0 ? HTTPTransactionKind::tunnel() : HTTPTransactionKind::live();
    return HTTPTransaction(Uuid::random(),
                           std::chrono::system_clock::now(),
                           request,
                           kind,
                           "192.168.1.23",
                           n % 4 == 0);
}

HTTPTransaction completed(HTTPTransaction t, int n)
{
    static const Bytes body(std::string(2048, 'x'));
    CapturedResponse response;
    response.statusCode = n % 9 == 0 ? 404 : 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Content-Length", "2048"},
                        {"Cache-Control", "no-cache"},
                        {"Date", "Fri, 18 Dec 2026 10:00:00 GMT"}};
    response.body = body;
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = std::chrono::system_clock::now();
    return t;
}

// Events prepared ahead: per transaction a start and, a few transactions later, its update (as
// in a busy proxy, where several requests are in flight at once). The pool is larger than the
// limit, so every reused id has long been evicted when it starts again.
struct EventStream
{
    std::vector<HTTPTransactionEvent> events;

    explicit EventStream(int transactions)
    {
        constexpr int kInFlight = 8;
        std::vector<HTTPTransaction> started;
        for (int n = 0; n < transactions; ++n) {
            started.push_back(makeTransaction(n));
            events.push_back(HTTPTransactionEvent::started(started.back()));
            if (n >= kInFlight)
                events.push_back(
                    HTTPTransactionEvent::updated(completed(started[n - kInFlight], n)));
        }
    }
};

void fill(SessionStore& store, int count)
{
    for (int n = 0; n < count; ++n)
        store.apply(HTTPTransactionEvent::updated(completed(makeTransaction(n), n)));
}

void BM_ApplyAtLimit(benchmark::State& state)
{
    static const EventStream stream(4 * static_cast<int>(SessionStore::kLimit));
    SessionStore store;
    for (const auto& event : stream.events)
        store.apply(event);
    std::size_t i = 0;
    for (auto _ : state) {
        // The const overload copies the event, as a queued hand-off would.
        store.apply(stream.events[i]);
        if (++i == stream.events.size())
            i = 0;
    }
    if (store.size() != SessionStore::kLimit)
        state.SkipWithError("the store is not at its limit");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyAtLimit);

// The store's own share: the events are copied outside the timed part and moved in, as the
// model's queued hand-off does after its one copy on the proxy thread.
void BM_ApplyMovedAtLimit(benchmark::State& state)
{
    static const EventStream stream(4 * static_cast<int>(SessionStore::kLimit));
    constexpr std::size_t kBatch = 1000;
    SessionStore store;
    for (const auto& event : stream.events)
        store.apply(event);
    std::size_t i = 0;
    std::vector<HTTPTransactionEvent> batch;
    batch.reserve(kBatch);
    for (auto _ : state) {
        batch.clear();
        for (std::size_t n = 0; n < kBatch; ++n) {
            batch.push_back(stream.events[i]);
            if (++i == stream.events.size())
                i = 0;
        }
        const auto begin = std::chrono::steady_clock::now();
        for (auto& event : batch)
            store.apply(std::move(event));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ApplyMovedAtLimit)->UseManualTime();

void BM_FilteredWithSearch(benchmark::State& state)
{
    SessionStore store;
    fill(store, static_cast<int>(SessionStore::kLimit));
    TrafficList traffic(store);
    // "shop" matches half of the hosts, "404" the failures and some ids, "zzz" nothing.
    static const char* const kQueries[] = {"shop", " 404 ", "zzz", "get"};
    traffic.setSearchText(kQueries[state.range(0)]);
    std::size_t shown = 0;
    for (auto _ : state) {
        auto list = traffic.filtered();
        shown = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["shown"] = static_cast<double>(shown);
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_FilteredWithSearch)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The filter language at the limit: a three-term text (a host pattern, a status class, a
// negated plain word), and the same with a size and a MIME type. Target: under 5 ms per read
// of filtered() for 5,000 transactions.
void BM_FilteredWithTerms(benchmark::State& state)
{
    SessionStore store;
    fill(store, static_cast<int>(SessionStore::kLimit));
    TrafficList traffic(store);
    traffic.setHideTunnels(false);
    static const char* const kTexts[] = {"domain:*.shop*.test status-code:2xx -items/1",
                                         "method:GET larger-than:1k mime-type:application/json"};
    traffic.setSearchText(kTexts[state.range(0)]);
    if (!traffic.searchFilter().problems().empty() || !traffic.searchFilter().usesKeys())
        state.SkipWithError("the text was not read as three terms");
    std::size_t shown = 0;
    for (auto _ : state) {
        auto list = traffic.filtered();
        shown = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["stored"] = static_cast<double>(store.size());
    state.counters["shown"] = static_cast<double>(shown);
    state.SetLabel(kTexts[state.range(0)]);
}
BENCHMARK(BM_FilteredWithTerms)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_SeenHosts(benchmark::State& state)
{
    SessionStore store;
    fill(store, static_cast<int>(SessionStore::kLimit));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.seenHosts());
}
BENCHMARK(BM_SeenHosts)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
