#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/inspect/HarWebSocket.h"
#include "QuillgateCore/model/TransactionJson.h"

#include <arpa/inet.h>
#include <charconv>

// Writing HAR: the entries of finished transactions and the file around them (Har.h).
namespace qg {

namespace {

using Json = nlohmann::ordered_json;

// %XX escapes resolved; anything else, a lone "%" included, kept as it is.
std::string percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            const char* from = text.data() + i + 1;
            auto [end, ec] = std::from_chars(from, from + 2, value, 16);
            if (ec == std::errc() && end == from + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Json queryStringJson(std::string_view path)
{
    Json list = Json::array();
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos)
        return list;
    std::string_view query = path.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        list.push_back(Json{
            {"name", percentDecoded(pair.substr(0, eq))},
            {"value",
             eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1))}});
    }
    return list;
}

// Puts the bytes into `object` as "text", base64 with "encoding" unless they are text.
void putBody(Json& object, std::string_view bytes, bool textual)
{
    if (textual && isValidUtf8(bytes)) {
        object["text"] = std::string(bytes);
    } else {
        object["text"] = base64Encode(bytes);
        object["encoding"] = "base64";
    }
}

bool isIpLiteral(const std::string& host)
{
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

double milliseconds(TimePoint from, TimePoint to)
{
    // Whole microseconds, so that a file read back and written again gives the same number.
    const auto micros = std::chrono::round<std::chrono::microseconds>(to - from).count();
    return micros < 0 ? 0.0 : static_cast<double>(micros) / 1000.0;
}

// urlString(), with an IPv6 host in brackets so that the text is a URL.
std::string urlText(const CapturedRequest& request)
{
    if (request.host.find(':') == std::string::npos)
        return request.urlString();
    CapturedRequest bracketed = request;
    bracketed.host = "[" + request.host + "]";
    bracketed.headers = {};
    bracketed.body = {};
    return bracketed.urlString();
}

Json requestJson(const CapturedRequest& request, std::string_view protocol)
{
    Json json{{"method", request.method},
              {"url", urlText(request)},
              {"httpVersion", protocol},
              {"cookies", Json::array()},
              {"headers", toJson(request.headers)},
              {"queryString", queryStringJson(request.path)},
              {"headersSize", -1},
              {"bodySize", request.body.size()}};
    if (!request.body.empty()) {
        Json post{{"mimeType", request.headers.first("Content-Type").value_or("")}};
        const auto kind =
            BodyDecoder::classify(request.headers.first("Content-Type"), request.body.view());
        putBody(
            post, request.body.view(), kind != ContentKind::binary && kind != ContentKind::image);
        json["postData"] = std::move(post);
    }
    return json;
}

Json responseJson(const std::optional<CapturedResponse>& response, std::string_view protocol)
{
    if (!response) {
        return Json{{"status", 0},
                    {"statusText", ""},
                    {"httpVersion", ""},
                    {"cookies", Json::array()},
                    {"headers", Json::array()},
                    {"content", Json{{"size", 0}, {"mimeType", ""}}},
                    {"redirectURL", ""},
                    {"headersSize", -1},
                    {"bodySize", -1}};
    }
    const DecodedBody decoded = BodyDecoder::decode(response->body, response->headers);
    Json content{{"size", decoded.data.size()}};
    if (decoded.wasCompressed && !response->bodyTruncated)
        content["compression"] = static_cast<std::int64_t>(decoded.data.size()) -
                                 static_cast<std::int64_t>(response->body.size());
    content["mimeType"] = decoded.contentType.value_or("");
    putBody(content, decoded.data.view(), decoded.text.has_value());
    if (response->bodyTruncated)
        content["comment"] = std::string(Har::kTruncatedComment);
    Json out{{"status", response->statusCode},
             {"statusText", response->reasonPhrase},
             {"httpVersion", protocol},
             {"cookies", Json::array()},
             {"headers", toJson(response->headers)},
             {"content", std::move(content)},
             {"redirectURL", response->headers.first("Location").value_or("")},
             {"headersSize", -1},
             {"bodySize",
              response->bodyTruncated ? -1 : static_cast<std::int64_t>(response->body.size())}};
    // HAR has no place for trailers: a custom field (leading underscore), which readers that
    // do not know it skip, in the same shape as the headers.
    if (!response->trailers.empty())
        out["_trailers"] = toJson(response->trailers);
    return out;
}

} // namespace

namespace Har {

std::optional<nlohmann::ordered_json> entry(const HTTPTransaction& t)
{
    if (t.state.isInFlight() || !t.completedAt)
        return std::nullopt;
    const double time = milliseconds(t.startedAt, *t.completedAt);
    Json json{{"startedDateTime", isoTimestamp(t.startedAt)},
              {"time", time},
              {"request", requestJson(t.request, t.protocol)},
              {"response", responseJson(t.response, t.protocol)},
              {"cache", Json::object()},
              {"timings", Json{{"send", 0}, {"wait", time}, {"receive", 0}}}};
    if (isIpLiteral(t.request.host))
        json["serverIPAddress"] = t.request.host;
    json["_quillgateKind"] = kindText(t.kind.type);
    if (t.kind.isMocked())
        json["_ruleName"] = t.kind.ruleName;
    if (t.state.isFailed())
        json["_failure"] = t.state.message;
    json["_clientAddress"] = t.clientAddress;
    json["_focused"] = t.isFocused;
    if (t.webSocket)
        json["_webSocketMessages"] = webSocketMessages(*t.webSocket);
    return json;
}

std::string document(const std::vector<const HTTPTransaction*>& transactions,
                     std::string_view creatorVersion,
                     std::size_t* count)
{
    Json entries = Json::array();
    for (const HTTPTransaction* t : transactions) {
        if (auto e = entry(*t))
            entries.push_back(std::move(*e));
    }
    if (count)
        *count = entries.size();
    Json har{{"log",
              Json{{"version", "1.2"},
                   {"creator", Json{{"name", kCreatorName}, {"version", creatorVersion}}},
                   {"entries", std::move(entries)}}}};
    // Header bytes from the wire need not be UTF-8: each bad byte becomes U+FFFD rather than
    // failing the whole file.
    return har.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// Where document() puts its entries: the list at the third level of the two-space indents.
constexpr std::string_view kEmptyEntries = "\"entries\": []";
constexpr std::string_view kEntryIndent = "      ";
constexpr std::string_view kListIndent = "    ";

} // namespace

DocumentPieces::DocumentPieces(std::string_view creatorVersion)
{
    const std::string empty = document({}, creatorVersion);
    // The creator's version is a JSON string: its quotes are escaped, so it cannot hold the
    // marker and the first match is the entries' list.
    const std::size_t at = empty.find(kEmptyEntries);
    const std::size_t bracket = at + kEmptyEntries.size() - 1;
    opening_ = empty.substr(0, bracket);
    closing_ = empty.substr(bracket);
}

std::string DocumentPieces::entryText(const HTTPTransaction& transaction)
{
    auto json = entry(transaction);
    if (!json)
        return {};
    // JSON text holds no raw line breaks inside strings, so indenting every line of the entry's
    // own dump puts it where the whole document's dump would.
    const std::string own = json->dump(2, ' ', false, Json::error_handler_t::replace);
    std::string text = count_ == 0 ? "\n" : ",\n";
    text.reserve(text.size() + own.size() + own.size() / 16);
    text += kEntryIndent;
    std::size_t from = 0;
    for (std::size_t nl = own.find('\n'); nl != std::string::npos; nl = own.find('\n', from)) {
        text.append(own, from, nl + 1 - from);
        text += kEntryIndent;
        from = nl + 1;
    }
    text.append(own, from);
    ++count_;
    return text;
}

std::string DocumentPieces::closing() const
{
    return count_ == 0 ? closing_ : "\n" + std::string(kListIndent) + closing_;
}

Result<std::size_t> writeFile(const std::filesystem::path& path,
                              const std::vector<const HTTPTransaction*>& transactions,
                              std::string_view creatorVersion)
{
    std::size_t count = 0;
    const std::string text = document(transactions, creatorVersion, &count);
    Status written = writeFileAtomically(path, text);
    if (!written)
        return written.error();
    return count;
}

} // namespace Har

} // namespace qg
