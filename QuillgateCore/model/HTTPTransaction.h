#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/CapturedRequest.h"
#include "QuillgateCore/model/CapturedResponse.h"
#include "QuillgateCore/model/HTTPTransactionKind.h"
#include "QuillgateCore/model/HTTPTransactionState.h"
#include "QuillgateCore/model/WebSocketMessage.h"

#include <chrono>
#include <optional>
#include <string>

namespace qg {

using TimePoint = std::chrono::system_clock::time_point;

// One captured exchange. Values with the same id are versions of the same transaction.
struct HTTPTransaction
{
    Uuid id;
    TimePoint startedAt;
    std::optional<TimePoint> completedAt;
    CapturedRequest request;
    std::optional<CapturedResponse> response;
    HTTPTransactionKind kind;
    HTTPTransactionState state;
    std::string clientAddress = "?";
    bool isFocused = false;
    // Only once the origin accepted a WebSocket upgrade (status 101).
    std::optional<WebSocketTrace> webSocket;

    // Only for containers that need it; real transactions use the constructor below.
    HTTPTransaction() = default;
    // A new in-flight transaction: no completedAt, no response.
    HTTPTransaction(Uuid id,
                    TimePoint startedAt,
                    CapturedRequest request,
                    HTTPTransactionKind kind,
                    std::string clientAddress,
                    bool isFocused);

    // completedAt - startedAt in seconds; nothing while in flight.
    std::optional<double> duration() const;
    bool isMocked() const noexcept { return kind.isMocked(); }

    friend bool operator==(const HTTPTransaction&, const HTTPTransaction&) = default;
};

} // namespace qg
