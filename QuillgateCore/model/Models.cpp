#include "QuillgateCore/model/Models.h"

#include "QuillgateCore/base/Hashing.h"
#include "QuillgateCore/base/UnicodeText.h"

namespace qg {

std::optional<std::string> HeaderList::first(std::string_view named) const
{
    for (const HTTPHeader& header : *this)
        if (text::equalsIgnoringCase(header.name, named))
            return header.value;
    return std::nullopt;
}

HeaderList HeaderList::removingAll(std::string_view named) const
{
    HeaderList out;
    out.reserve(size());
    for (const HTTPHeader& header : *this)
        if (!text::equalsIgnoringCase(header.name, named))
            out.push_back(header);
    return out;
}

bool CapturedRequest::isDefaultPort() const noexcept
{
    return (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
}

namespace {

std::string urlWithPath(const CapturedRequest& request, std::string_view path)
{
    std::string portText;
    if (!request.isDefaultPort())
        portText = std::to_string(request.port);
    std::string out;
    out.reserve(request.scheme.size() + 4 + request.host.size() + portText.size() + path.size());
    out.append(request.scheme).append("://").append(request.host);
    if (!portText.empty())
        out.append(":").append(portText);
    out.append(path);
    return out;
}

} // namespace

std::string CapturedRequest::urlString() const
{
    return urlWithPath(*this, path);
}

std::string CapturedRequest::urlWithoutQuery() const
{
    std::string_view p = path;
    return urlWithPath(*this, p.substr(0, p.find('?')));
}

HTTPTransaction::HTTPTransaction(Uuid id,
                                 TimePoint startedAt,
                                 CapturedRequest request,
                                 HTTPTransactionKind kind,
                                 std::string clientAddress,
                                 bool isFocused)
    : id(id), startedAt(startedAt), request(std::move(request)), kind(std::move(kind)),
      state(HTTPTransactionState::inFlight()), clientAddress(std::move(clientAddress)),
      isFocused(isFocused)
{
}

std::optional<double> HTTPTransaction::duration() const
{
    if (!completedAt)
        return std::nullopt;
    return std::chrono::duration<double>(*completedAt - startedAt).count();
}

std::string ProxyError::description() const
{
    switch (type) {
    case Type::upstreamConnectionFailed:
        return "Could not reach server: " + text;
    case Type::upstreamClosedEarly:
        return "Server closed the connection before the response finished";
    }
    return {};
}

Error ProxyError::error() const
{
    return Error{description(),
                 type == Type::upstreamConnectionFailed ? ErrorKind::upstreamConnectionFailed
                                                        : ErrorKind::upstreamClosedEarly};
}

std::string_view rawText(QuillgateScope scope) noexcept
{
    switch (scope) {
    case QuillgateScope::focusedHosts:
        return "focusedHosts";
    case QuillgateScope::allHosts:
        return "allHosts";
    }
    return {};
}

std::optional<QuillgateScope> quillgateScopeFromRawText(std::string_view text) noexcept
{
    for (QuillgateScope scope : kAllQuillgateScopes)
        if (rawText(scope) == text)
            return scope;
    return std::nullopt;
}

} // namespace qg

using qg::hashCombine;

namespace {

void hashTime(std::size_t& seed, const qg::TimePoint& t)
{
    hashCombine(seed, t.time_since_epoch().count());
}

} // namespace

std::size_t std::hash<qg::HTTPHeader>::operator()(const qg::HTTPHeader& v) const noexcept
{
    return qg::hashOf(v.name, v.value);
}

std::size_t std::hash<qg::HeaderList>::operator()(const qg::HeaderList& v) const noexcept
{
    return qg::hashOf(static_cast<const std::vector<qg::HTTPHeader>&>(v));
}

std::size_t std::hash<qg::CapturedRequest>::operator()(const qg::CapturedRequest& v) const noexcept
{
    return qg::hashOf(v.method, v.scheme, v.host, v.port, v.path, v.headers, v.body);
}

std::size_t
std::hash<qg::CapturedResponse>::operator()(const qg::CapturedResponse& v) const noexcept
{
    return qg::hashOf(v.statusCode, v.reasonPhrase, v.headers, v.body, v.bodyTruncated);
}

std::size_t
std::hash<qg::HTTPTransactionKind>::operator()(const qg::HTTPTransactionKind& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    if (v.isMocked())
        hashCombine(seed, v.ruleName);
    return seed;
}

std::size_t
std::hash<qg::HTTPTransactionState>::operator()(const qg::HTTPTransactionState& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    if (v.isFailed())
        hashCombine(seed, v.message);
    return seed;
}

std::size_t std::hash<qg::HTTPTransaction>::operator()(const qg::HTTPTransaction& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.id);
    hashTime(seed, v.startedAt);
    hashCombine(seed, v.completedAt.has_value());
    if (v.completedAt)
        hashTime(seed, *v.completedAt);
    hashCombine(seed, v.request);
    hashCombine(seed, v.response);
    hashCombine(seed, v.kind);
    hashCombine(seed, v.state);
    hashCombine(seed, v.clientAddress);
    hashCombine(seed, v.isFocused);
    return seed;
}

std::size_t
std::hash<qg::HTTPTransactionEvent>::operator()(const qg::HTTPTransactionEvent& v) const noexcept
{
    return qg::hashOf(v.type, v.transaction);
}

std::size_t std::hash<qg::ProxyError>::operator()(const qg::ProxyError& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    if (v.type == qg::ProxyError::Type::upstreamConnectionFailed)
        hashCombine(seed, v.text);
    return seed;
}

std::size_t
std::hash<qg::ProxyConfiguration>::operator()(const qg::ProxyConfiguration& v) const noexcept
{
    return qg::hashOf(v.port,
                      v.focusHosts,
                      v.interceptScope,
                      v.verifyUpstreamCertificates,
                      v.maxCapturedBodyBytes,
                      v.allowedClients,
                      v.maxRequestBodyBytes,
                      v.requestHeadTimeoutSeconds,
                      v.idleConnectionTimeoutSeconds,
                      v.maxTotalRequestBodyBytes);
}

std::size_t std::hash<qg::MockRule>::operator()(const qg::MockRule& v) const noexcept
{
    return qg::hashOf(v.id,
                      v.name,
                      v.isEnabled,
                      v.method,
                      v.urlPattern,
                      v.statusCode,
                      v.headers,
                      v.body,
                      v.delayMilliseconds);
}
