#pragma once

#include "QuillgateCore/inspect/ProtobufWire.h"
#include "QuillgateCore/model/HTTPHeader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// A gRPC request or response body read for display: the length-prefixed messages it holds
// (a flag byte, then a four-byte big-endian length), each inflated when it was sent
// compressed and read as a protocol buffer without its schema, and the call's status from
// the trailers. Pure functions, any thread; the work is linear in the body and bounded on
// hostile input (see the limits below and ProtobufWire::Limits).
namespace GrpcMessages {

// A compressed message that inflates past this is shown as it was sent.
constexpr std::size_t kMaxInflatedMessage = std::size_t(16) << 20;
// Messages past this many are counted, not read.
constexpr std::size_t kMaxMessages = 10'000;
// The laid-out text stops here (the body viewer shows far less of it anyway).
constexpr std::size_t kMaxRenderedText = std::size_t(8) << 20;

struct Message
{
    std::size_t offset = 0; // of its prefix in the body
    bool compressed = false;
    std::uint32_t statedLength = 0;
    std::size_t sentLength = 0; // payload bytes captured, as they were on the wire
    // The payload, inflated when it was compressed and could be; cut short when `cut`.
    std::string payload;
    bool inflated = false;
    bool cut = false;       // the body ended before statedLength bytes
    bool prefixCut = false; // it ended inside the length prefix: statedLength is unknown
    // Why the payload is shown as sent (an unknown coding, a stream that does not inflate).
    std::optional<std::string> problem;
    // The payload read as a protocol buffer, when it is one.
    std::optional<std::vector<ProtobufWire::Field>> fields;
};

struct Body
{
    std::vector<Message> messages;
    std::size_t messagesNotRead = 0; // past kMaxMessages
    // Bytes that are no message prefix (a flag byte other than 0 or 1), and what follows them:
    // the framing is lost from there.
    std::optional<std::size_t> badPrefixOffset;
    std::optional<std::string> status;        // grpc-status
    std::optional<std::string> statusMessage; // grpc-message, percent-decoded
    std::string encoding;                     // grpc-encoding, lower case; empty: identity
};

// Content-Type "application/grpc" or "application/grpc+proto" (parameters and case aside).
bool isGrpc(const HeaderList& headers);

// `headers` are the message's own (grpc-encoding is read there); grpc-status and grpc-message
// are read from `trailers` first, then from `headers` (a trailers-only answer carries them in
// its headers).
Body decode(std::string_view body, const HeaderList& headers, const HeaderList& trailers);

// "0 (OK)", "5 (NOT_FOUND)", "99": a grpc-status value with its code's name when it has one.
std::string statusText(std::string_view status);

// For the body's summary line: "2 messages · grpc-status 0 (OK)", "1 message · grpc-status 5
// (NOT_FOUND): no such user".
std::string summary(const Body& body);

// The status lines, then each message's heading and its fields (ProtobufWire::format), or its
// bytes in hex when it is not a protocol buffer.
std::string render(const Body& body);

} // namespace GrpcMessages

} // namespace qg
