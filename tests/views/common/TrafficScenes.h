#pragma once

// Transactions for the traffic suites, the screenshots and the bench: one builder for a single
// transaction of any kind and state, and a reproducible mix for a whole store.

#include "Model/SessionStore.h"
#include "QuillgateCore/model/Models.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qgtest {

struct TransactionShape
{
    qg::HTTPTransactionKind kind = qg::HTTPTransactionKind::live();
    qg::HTTPTransactionState state = qg::HTTPTransactionState::completed();
    std::string method = "GET";
    std::string host = "api.shop.test";
    std::string path = "/v1/items";
    // A response with this status and a body of bodyBytes bytes (JSON when it fits).
    std::optional<std::int64_t> status = 200;
    std::size_t bodyBytes = 120;
    std::chrono::microseconds duration{35000};
    bool focused = false;
    qg::TimePoint startedAt = std::chrono::system_clock::now();
};

// A transaction of that shape: in flight ones have no completion time; tunnels get CONNECT and
// the HTTPS port.
qg::HTTPTransaction makeTransaction(const TransactionShape& shape);

// The value the proxy reports when the transaction starts: in flight, no response yet.
qg::HTTPTransaction startedVersion(qg::HTTPTransaction finished);

// Applies `count` transactions of every kind and state (live, mocked, tunnel, failed with and
// without a response, in flight) to the store as the proxy would report them: started, then
// updated for those that ended. The same seed gives the same scene.
void fillMixedTraffic(qg::SessionStore& store, int count, unsigned seed = 1);

// The shape of the i-th transaction of that mix.
TransactionShape mixedShape(int i, unsigned seed, qg::TimePoint startedAt);

} // namespace qgtest
