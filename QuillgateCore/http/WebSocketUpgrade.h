#pragma once

#include "QuillgateCore/model/HTTPHeader.h"

#include <cstdint>
#include <string_view>

namespace qg::http {

// The WebSocket opening handshake (RFC 6455 section 4) as the proxy sees it pass. These are the
// only requests and answers whose Upgrade, Connection and Sec-WebSocket-* headers travel on:
// every other exchange keeps the hop-by-hop removal. Pure functions, any thread.

// A GET asking to become a WebSocket: an "upgrade" header listing "websocket" and a
// "connection" header listing "upgrade". The HTTP version is the caller's to check (1.1 only).
bool asksForWebSocket(std::string_view method, const HeaderList& headers);

// The origin's answer turns the connection into a WebSocket: 101 with "upgrade: websocket".
bool acceptsWebSocket(std::int64_t status, const HeaderList& headers);

// What the client gets of a 101 that accepts: the origin's headers but Keep-Alive,
// Proxy-Connection and Transfer-Encoding, so Connection and Upgrade stay.
bool sentWithWebSocketAccept(const HTTPHeader& header);

// The answer's Sec-WebSocket-Extensions agreed on permessage-deflate (RFC 7692).
bool agreesOnPerMessageDeflate(const HeaderList& headers);

} // namespace qg::http
