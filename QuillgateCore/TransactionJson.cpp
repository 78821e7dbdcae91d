#include "TransactionJson.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace qg {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Json headersJson(const HeaderList& headers)
{
    Json list = Json::array();
    for (const auto& h : headers)
        list.push_back(Json{{"name", h.name}, {"value", h.value}});
    return list;
}

std::string_view kindText(HTTPTransactionKind::Type type)
{
    switch (type) {
    case HTTPTransactionKind::Type::live: return "live";
    case HTTPTransactionKind::Type::mocked: return "mocked";
    case HTTPTransactionKind::Type::tunnel: return "tunnel";
    }
    return "live";
}

std::string_view stateText(HTTPTransactionState::Type type)
{
    switch (type) {
    case HTTPTransactionState::Type::inFlight: return "inFlight";
    case HTTPTransactionState::Type::completed: return "completed";
    case HTTPTransactionState::Type::failed: return "failed";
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
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text.data();
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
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

Json toJson(const CapturedRequest& request)
{
    return Json{{"method", request.method},
                {"scheme", request.scheme},
                {"host", request.host},
                {"port", request.port},
                {"path", request.path},
                {"headers", headersJson(request.headers)},
                {"body", base64Encode(request.body.view())}};
}

Json toJson(const CapturedResponse& response)
{
    return Json{{"statusCode", response.statusCode},
                {"reasonPhrase", response.reasonPhrase},
                {"headers", headersJson(response.headers)},
                {"body", base64Encode(response.body.view())},
                {"bodyTruncated", response.bodyTruncated}};
}

Json toJson(const HTTPTransaction& t)
{
    Json kind{{"type", kindText(t.kind.type)}};
    if (t.kind.isMocked())
        kind["ruleName"] = t.kind.ruleName;
    Json state{{"type", stateText(t.state.type)}};
    if (t.state.isFailed())
        state["message"] = t.state.message;
    return Json{{"id", t.id.toString()},
                {"startedAt", isoTimestamp(t.startedAt)},
                {"completedAt", t.completedAt ? Json(isoTimestamp(*t.completedAt)) : Json(nullptr)},
                {"request", toJson(t.request)},
                {"response", t.response ? toJson(*t.response) : Json(nullptr)},
                {"kind", std::move(kind)},
                {"state", std::move(state)},
                {"clientAddress", t.clientAddress},
                {"isFocused", t.isFocused}};
}

Json toJson(const HTTPTransactionEvent& event)
{
    return Json{{"event", event.type == HTTPTransactionEvent::Type::started ? "started" : "updated"},
                {"transaction", toJson(event.transaction)}};
}

std::string jsonLine(const HTTPTransactionEvent& event)
{
    return toJson(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qg
