#include "QuillgateCore/model/TransactionJson.h"

#include "QuillgateCore/base/TextEncoding.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace qg {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view stateText(HTTPTransactionState::Type type)
{
    switch (type) {
    case HTTPTransactionState::Type::inFlight:
        return "inFlight";
    case HTTPTransactionState::Type::completed:
        return "completed";
    case HTTPTransactionState::Type::failed:
        return "failed";
    }
    return "inFlight";
}

} // namespace

std::string isoTimestamp(TimePoint time)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto secs = floor<seconds>(ms);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 64> text{};
    const int millis = static_cast<int>((ms - secs).count());
    std::snprintf(text.data(),
                  text.size(),
                  "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  tm.tm_year + 1900,
                  tm.tm_mon + 1,
                  tm.tm_mday,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec,
                  millis);
    return text.data();
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count)
{
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::optional<TimePoint> parseIsoTimestamp(std::string_view text)
{
    std::size_t pos = 0;
    auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-'))
        return std::nullopt;
    auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-'))
        return std::nullopt;
    auto day = digits(text, pos, 2);
    if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ':'))
        return std::nullopt;
    auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ':'))
        return std::nullopt;
    auto second = digits(text, pos, 2);
    if (!second)
        return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t count = 0;
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 9)
                nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++count;
            ++pos;
        }
        if (count == 0)
            return std::nullopt;
    }
    int offsetMinutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto offsetHours = digits(text, pos, 2);
        if (!offsetHours)
            return std::nullopt;
        expect(text, pos, ':');
        auto offsetMins = digits(text, pos, 2);
        if (!offsetMins || *offsetHours > 23 || *offsetMins > 59)
            return std::nullopt;
        offsetMinutes = sign * (*offsetHours * 60 + *offsetMins);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year),
                              std::chrono::month(unsigned(*month)),
                              std::chrono::day(unsigned(*day))};
    // A leap second (60) is accepted and lands on the next second.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const auto time = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) +
                      nanoseconds(nanos) - minutes(offsetMinutes);
    return time_point_cast<system_clock::duration>(time);
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v =
            (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos || padding > 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // A last group of 2 or 3 characters carries 1 or 2 bytes; 1 character carries none.
    if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4))
        return std::nullopt;
    if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return out;
}

std::string_view kindText(HTTPTransactionKind::Type type) noexcept
{
    switch (type) {
    case HTTPTransactionKind::Type::live:
        return "live";
    case HTTPTransactionKind::Type::mocked:
        return "mocked";
    case HTTPTransactionKind::Type::tunnel:
        return "tunnel";
    }
    return "live";
}

Json toJson(const HeaderList& headers)
{
    Json list = Json::array();
    for (const auto& h : headers)
        list.push_back(Json{{"name", h.name}, {"value", h.value}});
    return list;
}

Json toJson(const CapturedRequest& request)
{
    return Json{{"method", request.method},
                {"scheme", request.scheme},
                {"host", request.host},
                {"port", request.port},
                {"path", request.path},
                {"headers", toJson(request.headers)},
                {"body", base64Encode(request.body.view())}};
}

Json toJson(const CapturedResponse& response)
{
    Json out{{"statusCode", response.statusCode},
             {"reasonPhrase", response.reasonPhrase},
             {"headers", toJson(response.headers)},
             {"body", base64Encode(response.body.view())},
             {"bodyTruncated", response.bodyTruncated}};
    // Only when there are some, so the lines of the common answer stay as they were.
    if (!response.trailers.empty())
        out["trailers"] = toJson(response.trailers);
    // A body streamed to the session: "body" holds its first bytes; the size is the whole
    // capture's, and "bodyInSession" says whether the session has it.
    if (response.streamed) {
        out["bodySize"] = capturedBodySize(response);
        out["bodyInSession"] = response.streamed->kept;
    }
    return out;
}

Json toJson(const WebSocketMessage& message)
{
    // Text as text; binary (and text that is not UTF-8, which only a broken peer sends) as
    // base64, said so.
    const std::string_view payload = message.payload.view();
    const bool asText = message.opcode == WebSocketMessage::kText && isValidUtf8(payload);
    Json out{
        {"direction", message.direction == WebSocketMessage::Direction::sent ? "sent" : "received"},
        {"time", isoTimestamp(message.at)},
        {"opcode", message.opcode},
        {"length", message.length},
        {"data", asText ? std::string(payload) : base64Encode(payload)}};
    if (!asText)
        out["encoding"] = "base64";
    if (message.truncated)
        out["truncated"] = true;
    if (message.compressed)
        out["compressed"] = true;
    if (!message.malformed.empty())
        out["malformed"] = message.malformed;
    return out;
}

Json toJson(const WebSocketTrace& trace)
{
    Json messages = Json::array();
    for (const auto& message : trace.messages)
        messages.push_back(toJson(message));
    Json out{{"perMessageDeflate", trace.perMessageDeflate}, {"messages", std::move(messages)}};
    if (trace.messagesNotKept > 0)
        out["messagesNotKept"] = trace.messagesNotKept;
    if (trace.closeCode) {
        out["closeCode"] = *trace.closeCode;
        out["closeReason"] = trace.closeReason;
    }
    return out;
}

Json toJson(const HTTPTransaction& t)
{
    Json kind{{"type", kindText(t.kind.type)}};
    if (t.kind.isMocked())
        kind["ruleName"] = t.kind.ruleName;
    Json state{{"type", stateText(t.state.type)}};
    if (t.state.isFailed())
        state["message"] = t.state.message;
    Json out{{"id", t.id.toString()},
             {"startedAt", isoTimestamp(t.startedAt)},
             {"completedAt", t.completedAt ? Json(isoTimestamp(*t.completedAt)) : Json(nullptr)},
             {"request", toJson(t.request)},
             {"response", t.response ? toJson(*t.response) : Json(nullptr)},
             {"kind", std::move(kind)},
             {"state", std::move(state)},
             {"clientAddress", t.clientAddress},
             {"isFocused", t.isFocused}};
    if (t.webSocket)
        out["webSocket"] = toJson(*t.webSocket);
    // Only when not HTTP/1.1: the lines of HTTP/1.1 records keep their exact shape.
    if (t.protocol != kHttp11Protocol)
        out["protocol"] = t.protocol;
    return out;
}

Json toJson(const HTTPTransactionEvent& event)
{
    return Json{{"event",
                 event.type == HTTPTransactionEvent::Type::started    ? "started"
                 : event.type == HTTPTransactionEvent::Type::messages ? "messages"
                                                                      : "updated"},
                {"transaction", toJson(event.transaction)}};
}

std::string jsonLine(const HTTPTransactionEvent& event)
{
    return toJson(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qg
