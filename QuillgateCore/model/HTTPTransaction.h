#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/BreakpointRule.h"
#include "QuillgateCore/model/CapturedRequest.h"
#include "QuillgateCore/model/CapturedResponse.h"
#include "QuillgateCore/model/HTTPTransactionKind.h"
#include "QuillgateCore/model/HTTPTransactionState.h"
#include "QuillgateCore/model/WebSocketMessage.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kHttp11Protocol = "HTTP/1.1";
inline constexpr std::string_view kHttp2Protocol = "HTTP/2";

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
    // How the client spoke to the proxy: kHttp11Protocol, or kHttp2Protocol for a stream of an
    // HTTP/2 connection in a decrypted tunnel.
    std::string protocol{kHttp11Protocol};
    // Only for an exchange a breakpoint paused (BreakpointTrace).
    BreakpointTraceBox breakpoint;
    // The rewrite rules that changed this exchange, by name, in the order applied; and, when a
    // body replace could not be done, why ("left unchanged: ...").
    std::vector<std::string> rewrittenBy;
    std::string rewriteNote;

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
