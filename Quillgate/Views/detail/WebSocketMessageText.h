#pragma once

#include "QuillgateCore/model/Models.h"

#include <QString>

namespace qg {

// The texts of a WebSocket's message list, without a widget. Pure; any thread.

// "↑" for a message the client sent, "↓" for one it received.
QString messageArrow(WebSocketMessage::Direction direction);
// "Sent" / "Received": the arrow's accessible words.
QString messageDirectionText(WebSocketMessage::Direction direction);
// The size as the application saw it ("12 bytes", "1.5 KB").
QString messageSizeText(const WebSocketMessage& message);
// One line for the list: a text message's first line (cut to kMaxFirstLineCharacters),
// "Binary message", "Ping", "Pong", "Close 1000 normal" (code and reason), or "Malformed: why".
inline constexpr qsizetype kMaxFirstLineCharacters = 200;
QString messageFirstLine(const WebSocketMessage& message);
// The header the body viewer picks its rendering from: JSON for a text message that is an
// object or an array, plain text for any other text, bytes otherwise.
HeaderList messageBodyHeaders(const WebSocketMessage& message);

} // namespace qg
