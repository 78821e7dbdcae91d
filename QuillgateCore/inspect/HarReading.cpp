#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/inspect/HarWebSocket.h"
#include "QuillgateCore/model/TransactionJson.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

// Reading HAR: entries of this or another tool's file as transactions, each refused entry with
// its reason (Har.h).
namespace qg {

namespace {

using In = nlohmann::json;

// Why one entry is refused. Thrown inside readEntry() only and caught by its caller, per entry.
struct Refused
{
    std::string field;
    std::string reason;
};

std::string typeName(const In& value)
{
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return "true or false";
    if (value.is_number())
        return "a number";
    if (value.is_string())
        return "a string";
    if (value.is_array())
        return "a list";
    return "an object";
}

// The member `key` of `object`, or null when absent.
const In* member(const In& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const In& required(const In& object, std::string_view key, const std::string& field)
{
    const In* value = member(object, key);
    if (!value)
        throw Refused{field, "missing"};
    return *value;
}

std::string stringAt(const In& value, const std::string& field)
{
    if (!value.is_string())
        throw Refused{field, "must be a string, not " + typeName(value)};
    return value.get<std::string>();
}

std::optional<std::string>
optionalString(const In& object, std::string_view key, const std::string& field)
{
    const In* value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    return stringAt(*value, field);
}

const In& objectAt(const In& value, const std::string& field)
{
    if (!value.is_object())
        throw Refused{field, "must be an object, not " + typeName(value)};
    return value;
}

// The list under `key` ("headers", or "_trailers" as we write a response's trailers).
HeaderList
readHeaders(const In& object, const std::string& field, const std::string& key = "headers")
{
    HeaderList headers;
    const In* list = member(object, key.c_str());
    if (!list)
        return headers;
    if (!list->is_array())
        throw Refused{field + "." + key, "must be a list, not " + typeName(*list)};
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string at = field + "." + key + "[" + std::to_string(i) + "]";
        const In& header = objectAt((*list)[i], at);
        std::string name = stringAt(required(header, "name", at + ".name"), at + ".name");
        std::string value = stringAt(required(header, "value", at + ".value"), at + ".value");
        // HTTP/2 pseudo-headers are not header lines; a curl command or a mock made from them
        // would send them as such.
        if (name.starts_with(':'))
            continue;
        headers.push_back({std::move(name), std::move(value)});
    }
    return headers;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+".
void appendFormEncoded(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// A form body from postData "params", which some tools write instead of "text". Only a
// URL-encoded form can be rebuilt from them; nothing for any other type.
std::optional<std::string> formFromParams(const In& post, const std::string& field)
{
    const In* params = member(post, "params");
    const auto mimeType = optionalString(post, "mimeType", field + ".mimeType").value_or("");
    if (!params || !params->is_array() || params->empty() ||
        text::toLower(mimeType).find("x-www-form-urlencoded") == std::string::npos)
        return std::nullopt;
    std::string body;
    for (std::size_t i = 0; i < params->size(); ++i) {
        const std::string at = field + ".params[" + std::to_string(i) + "]";
        const In& param = objectAt((*params)[i], at);
        const In& name = required(param, "name", at + ".name");
        const In* value = member(param, "value");
        if (i > 0)
            body.push_back('&');
        appendFormEncoded(body, stringAt(name, at + ".name"));
        body.push_back('=');
        if (value && !value->is_null())
            appendFormEncoded(body, value->is_string() ? value->get<std::string>() : value->dump());
    }
    return body;
}

// "text" and "encoding" of a content or postData object as bytes; nothing without a text.
std::optional<std::string> readBody(const In& object, const std::string& field)
{
    auto text = optionalString(object, "text", field + ".text");
    if (!text)
        return std::nullopt;
    auto encoding = optionalString(object, "encoding", field + ".encoding");
    if (!encoding)
        encoding = optionalString(object, "_encoding", field + "._encoding");
    if (!encoding || encoding->empty())
        return text;
    if (*encoding != "base64")
        throw Refused{field + ".encoding",
                      "\"" + *encoding + "\" is not a known encoding (base64)"};
    auto bytes = base64Decode(*text);
    if (!bytes)
        throw Refused{field + ".text", "is not valid base64"};
    return bytes;
}

struct Url
{
    std::string scheme;
    std::string host;
    std::int64_t port = 0;
    std::string path;
};

// host[:port] or [v6][:port]; the port defaults to `defaultPort`.
bool readAuthority(std::string_view authority, std::int64_t defaultPort, Url& url)
{
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    url.host = std::string(host);
    url.port = defaultPort;
    if (!port.empty()) {
        auto number = parsePort(port);
        if (!number || *number == 0)
            return false;
        url.port = *number;
    }
    return true;
}

std::optional<Url> parseUrl(std::string_view text, bool tunnel)
{
    Url url;
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) {
        // A tunnel may be written as its CONNECT target, "host:443".
        if (tunnel && readAuthority(text, 443, url)) {
            url.scheme = "https";
            return url;
        }
        return std::nullopt;
    }
    url.scheme = text::toLower(text.substr(0, sep));
    // A WebSocket's entry names its handshake's URL as the page's script did.
    if (url.scheme == "ws" || url.scheme == "wss")
        url.scheme = url.scheme == "ws" ? "http" : "https";
    if (url.scheme != "http" && url.scheme != "https")
        return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const std::size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    if (!readAuthority(authority, url.scheme == "https" ? 443 : 80, url))
        return std::nullopt;
    std::string_view path =
        pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    // The fragment never reaches the server.
    path = path.substr(0, path.find('#'));
    if (tunnel)
        return url;
    url.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    return url;
}

// The first non-empty text among the failure notes tools leave on an entry.
std::optional<std::string> failureNote(const In& entry, const In& response)
{
    const std::pair<const In*, std::string_view> notes[] = {{&entry, "_failure"},
                                                            {&entry, "_error"},
                                                            {&response, "_error"},
                                                            {&response, "_failureText"}};
    for (auto [object, key] : notes) {
        const In* value = member(*object, key);
        if (value && value->is_string() && !value->get<std::string>().empty())
            return value->get<std::string>();
    }
    return std::nullopt;
}

HTTPTransaction readEntry(const In& raw)
{
    const In& entry = objectAt(raw, "");
    const std::string started =
        stringAt(required(entry, "startedDateTime", "startedDateTime"), "startedDateTime");
    const auto startedAt = parseIsoTimestamp(started);
    if (!startedAt)
        throw Refused{"startedDateTime", "\"" + started + "\" is not an ISO 8601 date and time"};
    const In& time = required(entry, "time", "time");
    if (!time.is_number())
        throw Refused{"time", "must be a number, not " + typeName(time)};
    const double ms = time.get<double>();
    if (!std::isfinite(ms) || ms < 0)
        throw Refused{"time", "must not be negative"};

    const In& request = objectAt(required(entry, "request", "request"), "request");
    const std::string method =
        stringAt(required(request, "method", "request.method"), "request.method");
    if (method.empty())
        throw Refused{"request.method", "is empty"};
    const std::string urlText = stringAt(required(request, "url", "request.url"), "request.url");

    HTTPTransactionKind kind =
        method == "CONNECT" ? HTTPTransactionKind::tunnel() : HTTPTransactionKind::live();
    if (auto kindName = optionalString(entry, "_quillgateKind", "_quillgateKind")) {
        if (*kindName == "live")
            kind = HTTPTransactionKind::live();
        else if (*kindName == "mocked")
            kind = HTTPTransactionKind::mocked(
                optionalString(entry, "_ruleName", "_ruleName").value_or(""));
        else if (*kindName == "tunnel")
            kind = HTTPTransactionKind::tunnel();
        else
            throw Refused{"_quillgateKind", "\"" + *kindName + "\" is not live, mocked or tunnel"};
    }

    auto url = parseUrl(urlText, kind.isTunnel());
    if (!url)
        throw Refused{"request.url", "\"" + urlText + "\" is not an absolute http or https URL"};
    CapturedRequest captured;
    captured.method = method;
    captured.scheme = url->scheme;
    captured.host = url->host;
    captured.port = url->port;
    captured.path = url->path;
    if (!kind.isTunnel()) {
        captured.headers = readHeaders(request, "request");
        if (const In* post = member(request, "postData"); post && !post->is_null()) {
            const In& object = objectAt(*post, "request.postData");
            auto body = readBody(object, "request.postData");
            if (!body)
                body = formFromParams(object, "request.postData");
            if (body)
                captured.body = Bytes(std::move(*body));
        }
    }

    const In& response = objectAt(required(entry, "response", "response"), "response");
    const In& status = required(response, "status", "response.status");
    if (!status.is_number_integer())
        throw Refused{"response.status", "must be a whole number, not " + typeName(status)};

    const auto clientAddress = optionalString(entry, "_clientAddress", "_clientAddress");
    bool focused = false;
    if (const In* value = member(entry, "_focused"); value && !value->is_null()) {
        if (!value->is_boolean())
            throw Refused{"_focused", "must be true or false, not " + typeName(*value)};
        focused = value->get<bool>();
    }

    HTTPTransaction t(Uuid::random(),
                      *startedAt,
                      std::move(captured),
                      std::move(kind),
                      clientAddress.value_or("?"),
                      focused);
    // Tools spell HTTP/2 three ways; anything else reads as the HTTP/1.1 it almost always is.
    const std::string version =
        optionalString(request, "httpVersion", "request.httpVersion").value_or("");
    if (text::equalsLowerAscii(version, "http/2") || text::equalsLowerAscii(version, "http/2.0") ||
        text::equalsLowerAscii(version, "h2"))
        t.protocol = kHttp2Protocol;
    // Zero and negative statuses are how tools write "no response".
    if (status.get<std::int64_t>() > 0) {
        CapturedResponse r;
        r.statusCode = status.get<std::int64_t>();
        r.reasonPhrase = optionalString(response, "statusText", "response.statusText").value_or("");
        r.headers = readHeaders(response, "response");
        r.trailers = readHeaders(response, "response", "_trailers");
        if (const In* content = member(response, "content"); content && !content->is_null()) {
            const In& object = objectAt(*content, "response.content");
            auto body = readBody(object, "response.content");
            const In* size = member(object, "size");
            const bool sizeWithoutText =
                !body && size && size->is_number() && size->get<double>() > 0;
            const bool ourComment =
                optionalString(object, "comment", "response.content.comment").value_or("") ==
                Har::kTruncatedComment;
            r.bodyTruncated = sizeWithoutText || ourComment;
            if (body)
                r.body = Bytes(std::move(*body));
        }
        t.response = std::move(r);
    }
    if (const In* messages = member(entry, "_webSocketMessages"); messages && t.response) {
        std::string where;
        std::string problem;
        t.webSocket = Har::readWebSocketMessages(*messages, t.response->headers, where, problem);
        if (!t.webSocket)
            throw Refused{"_webSocketMessages" + where, problem};
    }
    t.completedAt = *startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::nanoseconds(std::llround(ms * 1e6)));
    if (auto failure = failureNote(entry, response))
        t.state = HTTPTransactionState::failed(std::move(*failure));
    else
        t.state = HTTPTransactionState::completed();
    return t;
}

} // namespace

std::string HarRefusal::description() const
{
    std::string text = "log.entries[" + std::to_string(index) + "]";
    if (!field.empty())
        text += "." + field;
    return text + ": " + reason;
}

namespace Har {

Result<HarImport> parse(std::string_view text)
{
    In root;
    try {
        root = In::parse(text);
    } catch (const In::parse_error& e) {
        return Error{"not JSON (at byte " + std::to_string(e.byte) + ")"};
    }
    if (!root.is_object())
        return Error{"not a HAR file: the top level must be an object"};
    const In* log = member(root, "log");
    if (!log || !log->is_object())
        return Error{"not a HAR file: \"log\" is missing"};
    const In* entries = member(*log, "entries");
    if (!entries || !entries->is_array())
        return Error{"not a HAR file: \"log.entries\" is missing or not a list"};

    HarImport result;
    result.entryCount = entries->size();
    result.transactions.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        try {
            result.transactions.push_back(readEntry((*entries)[i]));
        } catch (const Refused& refused) {
            result.refused.push_back(HarRefusal{i, refused.field, refused.reason});
        }
    }
    return result;
}

Result<HarImport> readFile(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return Error{ec.message()};
    if (size > kMaxFileBytes)
        return Error{"larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB"};
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        return Error{"could not be read"};
    return parse(text);
}

} // namespace Har

} // namespace qg
