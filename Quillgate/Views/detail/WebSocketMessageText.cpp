#include "Views/detail/WebSocketMessageText.h"

#include "Views/common/DisplayText.h"

namespace qg {

namespace {

QString utf8(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string_view trimmedStart(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

} // namespace

QString messageArrow(WebSocketMessage::Direction direction)
{
    return direction == WebSocketMessage::Direction::sent ? QStringLiteral("↑")
                                                          : QStringLiteral("↓");
}

QString messageDirectionText(WebSocketMessage::Direction direction)
{
    return direction == WebSocketMessage::Direction::sent ? QStringLiteral("Sent")
                                                          : QStringLiteral("Received");
}

QString messageSizeText(const WebSocketMessage& message)
{
    return ByteText::format(static_cast<std::int64_t>(message.length));
}

QString messageFirstLine(const WebSocketMessage& message)
{
    if (!message.malformed.empty())
        return QStringLiteral("Malformed: %1").arg(utf8(message.malformed));
    const std::string_view payload = message.payload.view();
    switch (message.opcode) {
    case WebSocketMessage::kText: {
        // Cut before converting: a 4 MiB message is not converted for one line.
        const std::string_view line = payload.substr(0, payload.find('\n'));
        QString text = utf8(line.substr(0, static_cast<std::size_t>(kMaxFirstLineCharacters) * 4));
        if (text.size() > kMaxFirstLineCharacters)
            text = text.left(kMaxFirstLineCharacters) + QStringLiteral("…");
        return text;
    }
    case WebSocketMessage::kBinary:
        return QStringLiteral("Binary message");
    case WebSocketMessage::kPing:
        return QStringLiteral("Ping");
    case WebSocketMessage::kPong:
        return QStringLiteral("Pong");
    case WebSocketMessage::kClose:
        if (payload.size() < 2)
            return QStringLiteral("Close");
        return QStringLiteral("Close %1 %2")
            .arg((static_cast<unsigned char>(payload[0]) << 8) |
                 static_cast<unsigned char>(payload[1]))
            .arg(utf8(payload.substr(2)))
            .trimmed();
    default:
        return QStringLiteral("Opcode %1").arg(message.opcode);
    }
}

HeaderList messageBodyHeaders(const WebSocketMessage& message)
{
    if (message.opcode != WebSocketMessage::kText)
        return {{"Content-Type", "application/octet-stream"}};
    const std::string_view start = trimmedStart(message.payload.view());
    if (start.starts_with('{') || start.starts_with('['))
        return {{"Content-Type", "application/json"}};
    return {{"Content-Type", "text/plain; charset=utf-8"}};
}

} // namespace qg
