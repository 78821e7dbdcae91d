#pragma once

#include "QuillgateCore/model/WebSocketMessage.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// What one WebSocket connection may keep of what passes, shared by its two directions: payload
// bytes kept, and messages kept (past that, messages are only counted). Chosen so that a
// connection kept open for hours, or flooded, holds a few MiB at most.
struct WebSocketBudget
{
    static constexpr std::size_t kPayloadBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMessages = 50'000;

    std::size_t payloadBytesLeft = kPayloadBytes;
    std::size_t messagesLeft = kMessages;
    std::uint64_t messagesNotKept = 0;
};

// Reads the frames of one direction of a WebSocket (RFC 6455 section 5) as they pass, in
// pieces of any size, and makes the messages they carry: data messages with their fragments
// joined (inflated when permessage-deflate, RFC 7692, was agreed and the message says so),
// control frames each on their own. It only looks: the bytes are relayed by someone else,
// unchanged, whatever it makes of them.
//
// Bytes that break the framing rules end the reading of this direction: one message marked
// malformed says why, and later bytes are ignored (the framing cannot be trusted any more).
// Every buffer it holds is bounded: a frame header is at most 14 bytes, and payload is kept
// only while the budget lasts; the inflater's output past it is dropped as it comes.
//
// Threads: one connection's loop; not shared.
class WebSocketFrameReader
{
  public:
    using Direction = WebSocketMessage::Direction;
    using Clock = std::chrono::system_clock;

    WebSocketFrameReader(Direction direction, bool perMessageDeflate);
    ~WebSocketFrameReader();
    WebSocketFrameReader(const WebSocketFrameReader&) = delete;
    WebSocketFrameReader& operator=(const WebSocketFrameReader&) = delete;

    // Reads the next bytes of this direction; messages that end in them are appended to out,
    // stamped `now`, their payload charged to budget.
    void feed(std::string_view bytes,
              Clock::time_point now,
              WebSocketBudget& budget,
              std::vector<WebSocketMessage>& out);

    // The framing broke: nothing more is read.
    bool broken() const noexcept { return broken_; }
    // Stopped in the middle of a frame (for a connection that ends there).
    bool inFrame() const noexcept { return headerSize_ > 0 || payloadLeft_ > 0; }

  private:
    struct Inflater;

    // The header in header_ is complete: checks it and starts its payload.
    void
    startFrame(Clock::time_point now, WebSocketBudget& budget, std::vector<WebSocketMessage>& out);
    void takePayload(std::string_view bytes, WebSocketBudget& budget);
    void
    endFrame(Clock::time_point now, WebSocketBudget& budget, std::vector<WebSocketMessage>& out);
    // Appends payload bytes to the message being made, within the budget.
    void keep(std::string_view bytes, WebSocketMessage& message, WebSocketBudget& budget);
    void inflateInto(std::string_view compressed, WebSocketBudget& budget);
    void fail(std::string why, Clock::time_point now, std::vector<WebSocketMessage>& out);
    void finishMessage(WebSocketMessage&& message,
                       Clock::time_point now,
                       WebSocketBudget& budget,
                       std::vector<WebSocketMessage>& out);

    Direction direction_;
    bool perMessageDeflate_;
    bool broken_ = false;

    std::array<unsigned char, 14> header_{};
    std::size_t headerSize_ = 0; // bytes of header_ read so far
    // The frame whose payload is being read.
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    bool masked_ = false;
    std::array<unsigned char, 4> mask_{};
    std::uint64_t payloadLeft_ = 0;
    std::uint64_t payloadRead_ = 0; // of this frame, for the mask's position

    // The data message whose fragments are arriving; control frames come between them.
    bool inMessage_ = false;
    WebSocketMessage message_;
    std::string payload_; // message_'s kept bytes while it is being made
    WebSocketMessage control_;
    std::string controlPayload_; // at most 125 bytes
    std::unique_ptr<Inflater> inflater_;
    bool inflaterBroken_ = false;
    std::string unmasked_; // reused scratch
};

} // namespace qg
