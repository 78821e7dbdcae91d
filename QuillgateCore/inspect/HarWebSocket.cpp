#include "QuillgateCore/inspect/HarWebSocket.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/model/TransactionJson.h"

#include <chrono>
#include <cmath>

namespace qg::Har {

namespace {

double secondsSinceEpoch(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    return duration<double>(at.time_since_epoch()).count();
}

bool agreedDeflate(const HeaderList& headers)
{
    // The same rule as the proxy's (http/WebSocketUpgrade.h), which this layer may not use.
    for (const auto& header : headers) {
        if (text::equalsLowerAscii(header.name, "sec-websocket-extensions") &&
            text::toLower(header.value).find("permessage-deflate") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

nlohmann::ordered_json webSocketMessages(const WebSocketTrace& trace)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& message : trace.messages) {
        const std::string_view payload = message.payload.view();
        nlohmann::ordered_json item{
            {"type", message.direction == WebSocketMessage::Direction::sent ? "send" : "receive"},
            {"time", secondsSinceEpoch(message.at)},
            {"opcode", message.opcode},
            {"data",
             message.opcode == WebSocketMessage::kText ? std::string(payload)
                                                       : base64Encode(payload)}};
        if (message.truncated) {
            item["_length"] = message.length;
            item["_truncated"] = true;
        }
        if (!message.malformed.empty())
            item["_malformed"] = message.malformed;
        list.push_back(std::move(item));
    }
    return list;
}

std::optional<WebSocketTrace> readWebSocketMessages(const nlohmann::json& messages,
                                                    const HeaderList& responseHeaders,
                                                    std::string& where,
                                                    std::string& problem)
{
    if (!messages.is_array()) {
        problem = "must be a list";
        return std::nullopt;
    }
    WebSocketTrace trace;
    trace.perMessageDeflate = agreedDeflate(responseHeaders);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& item = messages[i];
        const auto at = [&](const char* key) -> const nlohmann::json* {
            auto found = item.is_object() ? item.find(key) : item.end();
            return item.is_object() && found != item.end() ? &*found : nullptr;
        };
        const auto* type = at("type");
        const auto* time = at("time");
        const auto* opcode = at("opcode");
        const auto* data = at("data");
        if (!type || !type->is_string() || (*type != "send" && *type != "receive") || !time ||
            !time->is_number() || !std::isfinite(time->get<double>()) || !opcode ||
            !opcode->is_number_integer() || opcode->get<int>() < 0 || opcode->get<int>() > 15 ||
            !data || !data->is_string()) {
            where = "[" + std::to_string(i) + "]";
            problem = "needs type \"send\" or \"receive\", a time, an opcode and data";
            return std::nullopt;
        }
        WebSocketMessage message;
        message.direction = *type == "send" ? WebSocketMessage::Direction::sent
                                            : WebSocketMessage::Direction::received;
        message.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(time->get<double>())));
        message.opcode = static_cast<std::uint8_t>(opcode->get<int>());
        const std::string& text = data->get_ref<const std::string&>();
        if (message.opcode == WebSocketMessage::kText) {
            message.payload = Bytes(std::string(text));
        } else if (auto decoded = base64Decode(text)) {
            message.payload = Bytes(std::move(*decoded));
        } else {
            message.payload = Bytes(std::string(text)); // another tool's text for a binary one
        }
        message.length = message.payload.size();
        if (const auto* length = at("_length"); length && length->is_number_unsigned())
            message.length = std::max<std::uint64_t>(message.length, length->get<std::uint64_t>());
        if (const auto* truncated = at("_truncated"); truncated && truncated->is_boolean())
            message.truncated = truncated->get<bool>();
        if (const auto* malformed = at("_malformed"); malformed && malformed->is_string())
            message.malformed = malformed->get<std::string>();
        if (message.opcode == WebSocketMessage::kClose && !trace.closeCode &&
            message.payload.size() >= 2) {
            const std::string_view payload = message.payload.view();
            trace.closeCode = (static_cast<unsigned char>(payload[0]) << 8) |
                              static_cast<unsigned char>(payload[1]);
            trace.closeReason = std::string(payload.substr(2));
        }
        trace.messages.push_back(std::move(message));
    }
    return trace;
}

} // namespace qg::Har
