#include "DetailScenes.h"

#include "../../common/Deflate.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <chrono>

namespace qgtest::scenes {

using namespace std::chrono_literals;

namespace {

qg::TimePoint startTime()
{
    // A fixed afternoon time of today, so pictures of the pane stay comparable between runs.
    const QDateTime time(QDate::currentDate(), QTime(14, 3, 27));
    return qg::TimePoint(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

qg::CapturedRequest request(std::string method,
                            std::string host,
                            std::string path,
                            qg::HeaderList headers = {},
                            qg::Bytes body = {})
{
    qg::CapturedRequest r;
    r.method = std::move(method);
    r.scheme = "https";
    r.host = std::move(host);
    r.port = 443;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

qg::HTTPTransaction
completed(qg::HTTPTransaction t, qg::CapturedResponse response, std::chrono::milliseconds took)
{
    t.response = std::move(response);
    t.completedAt = t.startedAt + took;
    t.state = qg::HTTPTransactionState::completed();
    return t;
}

qg::HeaderList browserHeaders(const std::string& host)
{
    return {{"Host", host},
            {"User-Agent", "ExampleApp/3.2 (iPhone; iOS 17.2)"},
            {"Accept", "application/json"},
            {"Accept-Encoding", "gzip, deflate"},
            {"Authorization",
             "Bearer "
             "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
             "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"}};
}

std::string pngBytes()
{
    QImage image(96, 64, QImage::Format_ARGB32);
    image.fill(QColor(0x2d, 0x7d, 0xd2));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xff, 0xc8, 0x2e));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(48, 32), 22, 22);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

} // namespace

std::string compactJson(std::size_t approximateBytes)
{
    std::string json = "{\"items\":[";
    for (std::size_t i = 0; json.size() < approximateBytes; ++i) {
        if (i)
            json += ',';
        json += "{\"id\":" + std::to_string(i) + ",\"name\":\"Item " + std::to_string(i) +
                "\",\"tags\":[\"new\",\"sale\"],\"price\":{\"amount\":" + std::to_string(i % 97) +
                ".5,\"currency\":\"EUR\"},\"available\":true,\"note\":null}";
    }
    json += "],\"next\":\"/v2/items?page=2\"}";
    return json;
}

std::string gzipped(const std::string& data)
{
    return qg::test::deflated(data, 15 + 16);
}

qg::HTTPTransaction jsonResponse(std::size_t approximateBytes)
{
    const std::string host = "api.example.com";
    qg::HTTPTransaction t(
        qg::Uuid::random(),
        startTime(),
        request("GET", host, "/v2/items?page=1&sort=price%20asc&tag=new", browserHeaders(host)),
        qg::HTTPTransactionKind::live(),
        "192.168.1.23",
        true);
    qg::CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Content-Encoding", "gzip"},
                        {"Cache-Control", "private, max-age=0"},
                        {"Date", "Fri, 18 Dec 2026 14:03:27 GMT"}};
    response.body = qg::Bytes(gzipped(compactJson(approximateBytes)));
    return completed(std::move(t), std::move(response), 184ms);
}

qg::HTTPTransaction imageResponse()
{
    const std::string host = "cdn.example.com";
    qg::HTTPTransaction t(
        qg::Uuid::random(),
        startTime(),
        request("GET", host, "/avatars/42.png", {{"Host", host}, {"Accept", "image/*"}}),
        qg::HTTPTransactionKind::mocked("GET cdn.example.com/avatars/42.png"),
        "127.0.0.1",
        true);
    qg::CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "image/png"}, {"X-Quillgate-Mock", "1"}};
    response.body = qg::Bytes(pngBytes());
    return completed(std::move(t), std::move(response), 3ms);
}

qg::HTTPTransaction damagedImageResponse()
{
    qg::HTTPTransaction t = imageResponse();
    std::string bytes = t.response->body.str();
    bytes.resize(bytes.size() / 3); // the image data stops early
    for (std::size_t i = 8; i < 24 && i < bytes.size(); ++i)
        bytes[i] = '\x01';
    t.response->body = qg::Bytes(std::move(bytes));
    return t;
}

qg::HTTPTransaction binaryResponse()
{
    const std::string host = "files.example.com";
    std::string payload;
    for (int i = 0; i < 2048; ++i)
        payload += static_cast<char>((i * 37) & 0xff);
    qg::HTTPTransaction t(qg::Uuid::random(),
                          startTime(),
                          request("POST",
                                  host,
                                  "/upload/export",
                                  {{"Host", host}, {"Content-Type", "application/octet-stream"}},
                                  qg::Bytes(std::string(payload.substr(0, 64)))),
                          qg::HTTPTransactionKind::live(),
                          "10.0.0.7",
                          false);
    qg::CapturedResponse response;
    response.statusCode = 201;
    response.reasonPhrase = "Created";
    response.headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Length", std::to_string(payload.size())}};
    response.body = qg::Bytes(std::move(payload));
    return completed(std::move(t), std::move(response), 1240ms);
}

qg::HTTPTransaction grpcResponse()
{
    const std::string host = "orders.example.com";
    // Field 1 a sequence number, field 2 a nested order (1: id, 2: name, 3: price in cents,
    // 4: packed quantities), field 3 a state that is an enum.
    const auto message = [](int i) {
        const std::string name = "Order " + std::to_string(1000 + i);
        std::string order = std::string("\x0a\x06") + "ord-" + std::to_string(10 + i) + "\x12" +
                            static_cast<char>(name.size()) + name + "\x18" +
                            static_cast<char>(0x80 + i) + "\x0f" + "\x22\x03\x01\x02\x03";
        std::string m = std::string("\x08") + static_cast<char>(i) + "\x12" +
                        static_cast<char>(order.size()) + order + "\x18\x02";
        const std::string packed = gzipped(m);
        std::string framed(1, '\1');
        for (int shift : {24, 16, 8, 0})
            framed += static_cast<char>((packed.size() >> shift) & 0xff);
        return framed + packed;
    };
    qg::HTTPTransaction t(qg::Uuid::random(),
                          startTime(),
                          request("POST",
                                  host,
                                  "/shop.v1.Orders/Watch",
                                  {{"Host", host},
                                   {"Content-Type", "application/grpc"},
                                   {"TE", "trailers"},
                                   {"grpc-encoding", "gzip"}}),
                          qg::HTTPTransactionKind::live(),
                          "192.168.1.23",
                          true);
    qg::CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "application/grpc"}, {"grpc-encoding", "gzip"}};
    response.trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
    response.body = qg::Bytes(message(1) + message(2) + message(3));
    t.protocol = std::string(qg::kHttp2Protocol);
    return completed(std::move(t), std::move(response), 96ms);
}

qg::HTTPTransaction tunnel(const std::string& host)
{
    qg::CapturedRequest r = request("CONNECT", host, "");
    qg::HTTPTransaction t(qg::Uuid::random(),
                          startTime(),
                          std::move(r),
                          qg::HTTPTransactionKind::tunnel(),
                          "192.168.1.23",
                          false);
    t.completedAt = t.startedAt + 5300ms;
    t.state = qg::HTTPTransactionState::completed();
    return t;
}

qg::HTTPTransaction failed()
{
    const std::string host = "down.example.com";
    qg::HTTPTransaction t(qg::Uuid::random(),
                          startTime(),
                          request("GET", host, "/health", {{"Host", host}}),
                          qg::HTTPTransactionKind::live(),
                          "127.0.0.1",
                          false);
    t.completedAt = t.startedAt + 31ms;
    t.state = qg::HTTPTransactionState::failed(
        "Could not connect to down.example.com:443: Connection refused");
    return t;
}

qg::HTTPTransaction inFlight()
{
    const std::string host = "slow.example.com";
    return qg::HTTPTransaction(qg::Uuid::random(),
                               startTime(),
                               request("PUT",
                                       host,
                                       "/v1/profile?draft=true",
                                       {{"Host", host}, {"Content-Type", "application/json"}},
                                       qg::Bytes(std::string("{\"name\":\"Ada\"}"))),
                               qg::HTTPTransactionKind::live(),
                               "192.168.1.40",
                               false);
}

qg::HTTPTransaction webSocket(std::size_t messages)
{
    const std::string host = "chat.example.com";
    static const qg::Uuid id = qg::Uuid::random();
    qg::HTTPTransaction t(id,
                          startTime(),
                          request("GET",
                                  host,
                                  "/live?room=7",
                                  {{"Host", host},
                                   {"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Extensions", "permessage-deflate"}}),
                          qg::HTTPTransactionKind::live(),
                          "192.168.1.40",
                          true);
    qg::CapturedResponse response;
    response.statusCode = 101;
    response.reasonPhrase = "Switching Protocols";
    response.headers = {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Extensions", "permessage-deflate"}};
    t = completed(std::move(t), std::move(response), std::chrono::milliseconds(8450));
    using D = qg::WebSocketMessage::Direction;
    const struct
    {
        D direction;
        std::uint8_t opcode;
        std::string payload;
    } script[] = {
        {D::sent, 1, R"({"type":"join","room":7,"user":{"id":42,"name":"Ada"}})"},
        {D::received, 1, R"({"type":"joined","members":[{"id":42},{"id":7}],"history":3})"},
        {D::received, 1, "Welcome to room 7!\nBe kind."},
        {D::sent, 2, std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16)},
        {D::sent, 9, ""},
        {D::received, 10, ""},
        {D::sent, 1, R"({"type":"message","text":"hello everyone"})"},
        {D::received, 1, R"({"type":"message","from":7,"text":"hi Ada"})"},
        {D::sent,
         8,
         "\x03\xe8"
         "bye"},
    };
    t.webSocket = qg::WebSocketTrace{};
    t.webSocket->perMessageDeflate = true;
    for (std::size_t i = 0; i < messages; ++i) {
        const auto& step = script[i % std::size(script)];
        qg::WebSocketMessage m;
        m.direction = step.direction;
        m.opcode = step.opcode;
        m.payload = qg::Bytes(step.payload);
        m.length = step.payload.size();
        m.compressed = step.opcode <= 2;
        m.at = t.startedAt + std::chrono::milliseconds(40 + 900 * static_cast<int>(i));
        t.webSocket->messages.push_back(std::move(m));
    }
    if (messages >= std::size(script)) {
        t.webSocket->closeCode = 1000;
        t.webSocket->closeReason = "bye";
    }
    return t;
}

} // namespace qgtest::scenes
