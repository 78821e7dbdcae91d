#pragma once

#include "QuillgateCore/model/Models.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qg::Har {

// A WebSocket's messages in HAR, as `_webSocketMessages` on its entry, in the shape Chromium's
// export uses: type "send" or "receive", time in seconds since 1970, opcode, and data (a text
// message as text, every other payload in base64). Ours adds `_length` and `_truncated` to a
// message kept in part.
nlohmann::ordered_json webSocketMessages(const WebSocketTrace& trace);

// The trace read back from an entry's `_webSocketMessages`; the close code and reason come from
// the first close frame, permessage-deflate from the answer's headers. Nothing, with `where`
// ("" or "[index]") and `problem` set, when the list is not of that shape.
std::optional<WebSocketTrace> readWebSocketMessages(const nlohmann::json& messages,
                                                    const HeaderList& responseHeaders,
                                                    std::string& where,
                                                    std::string& problem);

} // namespace qg::Har
