#include "QuillgateCore/http/OriginRequest.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/WebSocketUpgrade.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace qg {

using text::forEachListItem;
using text::trimSpacesAndTabs;

namespace {

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), text::asciiLower);
    return out;
}

bool isIpv6Literal(std::string_view host)
{
    return host.find(':') != std::string_view::npos;
}

// The q value of one accept-encoding item ("gzip;q=0.5"), 1 when absent; nothing when malformed.
std::optional<double> qualityOf(std::string_view parameters)
{
    double quality = 1.0;
    std::size_t start = 0;
    while (start < parameters.size()) {
        std::size_t end = parameters.find(';', start);
        if (end == std::string_view::npos) {
            end = parameters.size();
        }
        std::string_view parameter = trimSpacesAndTabs(parameters.substr(start, end - start));
        if (parameter.size() >= 2 && text::asciiLower(parameter[0]) == 'q' &&
            trimSpacesAndTabs(parameter.substr(1)).starts_with('=')) {
            std::string_view number =
                trimSpacesAndTabs(trimSpacesAndTabs(parameter.substr(1)).substr(1));
            double parsed = 0;
            auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
            if (ec != std::errc() || ptr != number.data() + number.size()) {
                return std::nullopt;
            }
            quality = parsed;
        }
        start = end + 1;
    }
    return quality;
}

// Expect goes too: the proxy has read the whole body before it forwards the request, and has
// answered a 100-continue itself.
constexpr std::array<std::string_view, 9> kDroppedHeaders = {
    "proxy-connection",
    "proxy-authorization",
    "connection",
    "keep-alive",
    "transfer-encoding",
    "upgrade",
    "te",
    "trailer",
    "expect",
};

} // namespace

std::string upstreamAcceptEncoding(std::string_view clientValue)
{
    // Explicit mentions win over "*"; a q of 0 refuses.
    std::optional<double> gzip;
    std::optional<double> deflate;
    std::optional<double> any;
    forEachListItem(clientValue, [&](std::string_view item) {
        if (item.empty()) {
            return;
        }
        const std::size_t semicolon = item.find(';');
        const std::string coding = lowerAscii(trimSpacesAndTabs(item.substr(0, semicolon)));
        const auto quality = qualityOf(
            semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1));
        if (!quality) {
            return;
        }
        if (coding == "gzip" || coding == "x-gzip") {
            gzip = std::max(gzip.value_or(0.0), *quality);
        } else if (coding == "deflate") {
            deflate = std::max(deflate.value_or(0.0), *quality);
        } else if (coding == "*") {
            any = std::max(any.value_or(0.0), *quality);
        }
    });
    auto accepted = [&](const std::optional<double>& explicitQuality) {
        return explicitQuality ? *explicitQuality > 0 : any.value_or(0.0) > 0;
    };
    std::string out;
    if (accepted(gzip)) {
        out = "gzip";
    }
    if (accepted(deflate)) {
        out += out.empty() ? "deflate" : ", deflate";
    }
    return out.empty() ? "identity" : out;
}

namespace {

// The origin's headers in order, each handed to visit(name, value): one pass for both the list
// and the bytes, with no copies on the way.
template <typename Visit> void visitOriginHeaders(const CapturedRequest& request, Visit visit)
{
    std::vector<std::string> connectionTokens;
    std::string acceptEncoding;
    bool sawAcceptEncoding = false;
    for (const auto& header : request.headers) {
        if (text::equalsLowerAscii(header.name, "connection")) {
            forEachListItem(header.value, [&](std::string_view token) {
                if (!token.empty()) {
                    connectionTokens.push_back(lowerAscii(token));
                }
            });
        } else if (text::equalsLowerAscii(header.name, "accept-encoding")) {
            acceptEncoding += (sawAcceptEncoding ? "," : "") + header.value;
            sawAcceptEncoding = true;
        }
    }
    const std::string upstreamEncoding =
        sawAcceptEncoding ? upstreamAcceptEncoding(acceptEncoding) : std::string();

    // The one exception to the removal: a WebSocket handshake keeps its Upgrade header and
    // asks the origin for the upgrade instead of a close.
    const bool webSocket = http::asksForWebSocket(request.method, request.headers);
    bool hasHost = false;
    bool hasContentLength = false;
    const auto named = [](const std::string& name) {
        return [&name](std::string_view lower) { return text::equalsLowerAscii(name, lower); };
    };
    for (const auto& header : request.headers) {
        if (webSocket && text::equalsLowerAscii(header.name, "upgrade")) {
            visit(header.name, header.value);
            continue;
        }
        if (std::any_of(kDroppedHeaders.begin(), kDroppedHeaders.end(), named(header.name)) ||
            std::any_of(connectionTokens.begin(), connectionTokens.end(), named(header.name))) {
            continue;
        }
        if (text::equalsLowerAscii(header.name, "content-length")) {
            hasContentLength = true;
            continue; // replaced below
        }
        hasHost = hasHost || text::equalsLowerAscii(header.name, "host");
        if (text::equalsLowerAscii(header.name, "accept-encoding")) {
            visit(header.name, upstreamEncoding);
            continue;
        }
        visit(header.name, header.value);
    }
    if (!hasHost) {
        // An IPv6 literal needs its brackets back, or the port could not be told apart.
        std::string host = isIpv6Literal(request.host) ? "[" + request.host + "]" : request.host;
        if (!request.isDefaultPort()) {
            host += ":" + std::to_string(request.port);
        }
        visit("Host", host);
    }
    visit("Connection", webSocket ? "Upgrade" : "close");
    const std::string& method = request.method;
    if (!request.body.empty() || hasContentLength || method == "POST" || method == "PUT" ||
        method == "PATCH") {
        visit("Content-Length", std::to_string(request.body.size()));
    }
}

} // namespace

HeaderList originRequestHeaders(const CapturedRequest& request)
{
    HeaderList out;
    out.reserve(request.headers.size() + 3);
    visitOriginHeaders(request, [&](std::string_view name, std::string_view value) {
        out.push_back({std::string(name), std::string(value)});
    });
    return out;
}

std::string originRequestHead(const CapturedRequest& request)
{
    std::string out;
    out.reserve(256);
    out.append(request.method).append(" ");
    out.append(request.path.empty() ? std::string_view("/") : std::string_view(request.path));
    out.append(" HTTP/1.1\r\n");
    visitOriginHeaders(request, [&](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\r\n");
    });
    out.append("\r\n");
    return out;
}

std::string originRequestBytes(const CapturedRequest& request)
{
    return originRequestHead(request) + request.body.str();
}

} // namespace qg
