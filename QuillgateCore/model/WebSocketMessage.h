#pragma once

#include "QuillgateCore/base/Bytes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qg {

// One WebSocket message seen passing (RFC 6455): a data message whole (its fragments joined,
// inflated when permessage-deflate compressed it), or one control frame.
struct WebSocketMessage
{
    enum class Direction : std::uint8_t {
        sent,     // client to server
        received, // server to client
    };
    // The opcodes of RFC 6455 section 5.2 that a message can have.
    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;
    static constexpr std::uint8_t kClose = 0x8;
    static constexpr std::uint8_t kPing = 0x9;
    static constexpr std::uint8_t kPong = 0xA;

    Direction direction = Direction::sent;
    std::chrono::system_clock::time_point at; // when its last frame ended
    std::uint8_t opcode = kText;
    std::uint64_t length = 0; // the whole payload as the application sees it (inflated)
    Bytes payload;            // at most what the connection's budget had left
    bool truncated = false;   // payload is shorter than length
    bool compressed = false;  // sent deflated; payload is inflated
    // Not empty when the bytes broke RFC 6455 here: they were relayed unchanged, and nothing
    // more of this direction is read as frames.
    std::string malformed;

    friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

// What a transaction that became a WebSocket recorded after its 101.
struct WebSocketTrace
{
    std::vector<WebSocketMessage> messages; // in the order they passed, both directions
    // Past the connection's budget of kept messages: counted, not kept.
    std::uint64_t messagesNotKept = 0;
    bool perMessageDeflate = false;
    // From the first close frame, either way; no code when it carried none.
    std::optional<std::int64_t> closeCode;
    std::string closeReason;

    friend bool operator==(const WebSocketTrace&, const WebSocketTrace&) = default;
};

} // namespace qg
