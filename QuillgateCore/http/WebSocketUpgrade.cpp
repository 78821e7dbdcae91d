/*
 * Recognises a WebSocket opening handshake from the method, status and headers alone, and picks
 * the headers that go with its acceptance. Names and tokens are matched without regard to ASCII
 * case, and repeated headers of one name are read as one list.
 */
#include "QuillgateCore/http/WebSocketUpgrade.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"

namespace qg::http {

namespace {

// Some header of that name lists the token (a list may be split over several lines).
bool anyLists(const HeaderList& headers, std::string_view name, std::string_view lowerToken)
{
    for (const auto& header : headers) {
        // A header with the right name but other tokens does not end the search: "Upgrade: h2c"
        // followed by "Upgrade: websocket" still matches.
        if (text::equalsLowerAscii(header.name, name) && text::listsToken(header.value, lowerToken))
            return true;
    }
    return false;
}

} // namespace

bool asksForWebSocket(std::string_view method, const HeaderList& headers)
{
    return method == "GET" && anyLists(headers, "upgrade", "websocket") &&
           anyLists(headers, "connection", "upgrade");
}

bool acceptsWebSocket(std::int64_t status, const HeaderList& headers)
{
    return status == 101 && anyLists(headers, "upgrade", "websocket");
}

bool sentWithWebSocketAccept(const HTTPHeader& header)
{
    return !text::equalsLowerAscii(header.name, "keep-alive") &&
           !text::equalsLowerAscii(header.name, "proxy-connection") &&
           !text::equalsLowerAscii(header.name, "transfer-encoding");
}

bool agreesOnPerMessageDeflate(const HeaderList& headers)
{
    // Each item is "name; parameters"; only the name decides.
    bool agreed = false;
    for (const auto& header : headers) {
        if (!text::equalsLowerAscii(header.name, "sec-websocket-extensions"))
            continue;
        text::forEachListItem(header.value, [&](std::string_view item) {
            // "permessage-deflate; client_max_window_bits" is cut at offset 18. Without a
            // semicolon find gives npos, and substr keeps the whole item.
            const std::string_view name = text::trimSpacesAndTabs(item.substr(0, item.find(';')));
            agreed = agreed || text::equalsLowerAscii(name, "permessage-deflate");
        });
    }
    return agreed;
}

} // namespace qg::http
