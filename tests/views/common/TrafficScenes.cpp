/*
 * Turns plain shapes into transactions and feeds a store with a random-looking but repeatable mix
 * of them. A shape is drawn from the seed and its index, built into its final transaction, then
 * applied first as a started copy and, if it ended, as an update under the same id. Ids and start
 * times are fresh on each run; the rest follows from the seed.
 */
#include "TrafficScenes.h"

#include <array>
#include <random>
#include <string_view>

namespace qgtest {

using namespace std::chrono_literals;

namespace {

// Adds items while 24 more bytes still fit, each using the current length as its id. Asked for 120
// bytes, it writes ids 10, 30, 50, 70 and 90 and ends at 111 bytes. At 34 or less no item fits and
// the result is the 12 bytes of an empty list.
std::string jsonBody(std::size_t bytes)
{
    std::string body = "{\"items\":[";
    while (body.size() + 24 < bytes)
        body += "{\"id\":" + std::to_string(body.size()) + ",\"ok\":true},";
    // A comma after the last item would make the JSON invalid; with no items the last character is
    // the bracket, which stays.
    if (body.back() == ',')
        body.pop_back();
    body += "]}";
    return body;
}

} // namespace

qg::HTTPTransaction makeTransaction(const TransactionShape& shape)
{
    qg::CapturedRequest request;
    request.method = shape.kind.isTunnel() ? "CONNECT" : shape.method;
    request.scheme = shape.kind.isTunnel() ? "https" : "http";
    request.host = shape.host;
    request.port = shape.kind.isTunnel() ? 443 : 80;
    request.path = shape.kind.isTunnel() ? std::string() : shape.path;
    if (!shape.kind.isTunnel())
        request.headers = {{"Host", shape.host}, {"Accept", "application/json"}};
    qg::HTTPTransaction t(
        qg::Uuid::random(), shape.startedAt, request, shape.kind, "127.0.0.1", shape.focused);
    t.state = shape.state;
    if (!shape.state.isInFlight())
        t.completedAt = shape.startedAt + shape.duration;
    // A failed shape that has a status still gets its response; an in flight one gets none, even
    // with a status set.
    if (shape.status && !shape.state.isInFlight()) {
        qg::CapturedResponse response;
        response.statusCode = *shape.status;
        response.reasonPhrase = "OK";
        response.headers = {{"Content-Type", "application/json"}};
        response.body = qg::Bytes(jsonBody(shape.bodyBytes));
        t.response = std::move(response);
    }
    return t;
}

TransactionShape mixedShape(int i, unsigned seed, qg::TimePoint startedAt)
{
    static constexpr std::array<std::string_view, 7> kHosts{
        "api.shop.test",
        "images.cdn.example",
        "auth.accounts.test",
        "metrics.internal.example",
        "localhost",
        "a-rather-long-hostname.staging.eu-west-1.example.com",
        "127.0.0.1"};
    static constexpr std::array<std::string_view, 8> kPaths{
        "/v1/items",
        "/v1/items/42?expand=reviews&lang=en",
        "/login",
        "/graphql",
        "/static/app.js",
        "/img/banner@2x.png",
        "/health",
        "/v2/orders/2026/12/18/summary?include=lines,totals,taxes&currency=EUR"};
    static constexpr std::array<std::string_view, 5> kMethods{
        "GET", "GET", "POST", "PUT", "DELETE"};
    static constexpr std::array<std::int64_t, 9> kStatus{
        200, 200, 200, 201, 204, 304, 404, 401, 500};

    // A generator for each index lets one shape be made without those before it. Seeds are 7919
    // apart, so mixes shorter than that share no generator between neighbouring seeds. The draws
    // below depend on their order: one added in the middle changes every later value of the shape.
    std::mt19937 random(seed * 7919u + static_cast<unsigned>(i));
    auto pick = [&](auto& list) { return list[random() % list.size()]; };

    TransactionShape shape;
    shape.startedAt = startedAt;
    shape.host = std::string(pick(kHosts));
    shape.path = std::string(pick(kPaths));
    shape.method = std::string(pick(kMethods));
    shape.status = pick(kStatus);
    shape.bodyBytes = 40 + random() % 4000;
    shape.duration = std::chrono::microseconds(800 + random() % 1500000);
    shape.focused = shape.host == "api.shop.test" || shape.host == "auth.accounts.test";
    // Five of the twelve values make a special case; the other seven leave a completed live
    // transaction.
    switch (random() % 12) {
    case 0:
        shape.kind = qg::HTTPTransactionKind::tunnel();
        shape.status.reset();
        shape.host = "telemetry.vendor.example";
        // Reset because the flag was worked out from the host drawn earlier, which the tunnel has
        // just replaced.
        shape.focused = false;
        break;
    case 1:
        shape.kind = qg::HTTPTransactionKind::mocked("stub " + shape.path);
        shape.status = (random() % 2) ? 200 : 404;
        shape.duration = 300us;
        break;
    case 2:
        shape.state = qg::HTTPTransactionState::failed("Could not connect to the server");
        shape.status.reset();
        break;
    case 3:
        shape.state = qg::HTTPTransactionState::failed("The server closed the connection early");
        shape.status = 502;
        break;
    case 4:
        shape.state = qg::HTTPTransactionState::inFlight();
        break;
    default:
        break;
    }
    return shape;
}

// Works on its own copy and keeps the id and request, so a later update with the finished value
// meets the same transaction.
qg::HTTPTransaction startedVersion(qg::HTTPTransaction t)
{
    t.state = qg::HTTPTransactionState::inFlight();
    t.completedAt.reset();
    t.response.reset();
    return t;
}

void fillMixedTraffic(qg::SessionStore& store, int count, unsigned seed)
{
    // Starts are 0.9 seconds apart from a base one second per transaction back, so none lies in
    // the future: with 120, the last starts about 13 seconds ago.
    const qg::TimePoint base = std::chrono::system_clock::now() - std::chrono::seconds(count);
    for (int i = 0; i < count; ++i) {
        const TransactionShape shape =
            mixedShape(i, seed, base + std::chrono::milliseconds(i * 900));
        const qg::HTTPTransaction finished = makeTransaction(shape);
        store.apply(qg::HTTPTransactionEvent::started(startedVersion(finished)));
        if (!finished.state.isInFlight())
            store.apply(qg::HTTPTransactionEvent::updated(finished));
    }
}

} // namespace qgtest
