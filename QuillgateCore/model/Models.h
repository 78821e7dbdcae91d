#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/base/Uuid.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The value records shared by the proxy engine and the application. Every record is a plain
// value: copies own all their fields, nothing points at anything else, and any thread may read
// its own copy without locks.
namespace qg {

using TimePoint = std::chrono::system_clock::time_point;

// One header line, name and value exactly as received or typed.
struct HTTPHeader
{
    std::string name;
    std::string value;

    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

// Headers in wire order; duplicates are kept. Name look-ups ignore letter case (full Unicode
// lower-casing, as in host patterns; ASCII names take a fast path).
class HeaderList : public std::vector<HTTPHeader>
{
  public:
    using std::vector<HTTPHeader>::vector;
    HeaderList() = default;
    HeaderList(std::vector<HTTPHeader> headers) : std::vector<HTTPHeader>(std::move(headers)) {}

    // The value of the first header with that name, or nothing.
    std::optional<std::string> first(std::string_view named) const;
    // A copy without any header of that name; the others keep their order.
    HeaderList removingAll(std::string_view named) const;

    friend bool operator==(const HeaderList&, const HeaderList&) = default;
};

// The request as the proxy understood it. For a tunnel, method is "CONNECT" and path, headers
// and body are empty.
struct CapturedRequest
{
    std::string method;
    std::string scheme; // "http" or "https", lower case
    std::string host;   // case kept; IPv6 without brackets
    std::int64_t port = 0;
    std::string path; // origin form with query; starts with "/" except for a tunnel
    HeaderList headers;
    Bytes body;

    // https:443 or http:80, by exact scheme text.
    bool isDefaultPort() const noexcept;
    // scheme://host[:port]path
    std::string urlString() const;
    // urlString() with the path cut before its first "?".
    std::string urlWithoutQuery() const;

    friend bool operator==(const CapturedRequest&, const CapturedRequest&) = default;
};

// The response as sent to the client.
struct CapturedResponse
{
    std::int64_t statusCode = 0;
    std::string reasonPhrase;
    HeaderList headers;
    Bytes body;                 // at most maxCapturedBodyBytes for a forwarded response
    bool bodyTruncated = false; // bytes reached the client but were not captured

    friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

// How a request is served. ruleName is meaningful only for mocked (empty otherwise).
struct HTTPTransactionKind
{
    enum class Type {
        live,
        mocked,
        tunnel,
    };

    Type type = Type::live;
    std::string ruleName;

    static HTTPTransactionKind live() { return {Type::live, {}}; }
    static HTTPTransactionKind mocked(std::string ruleName)
    {
        return {Type::mocked, std::move(ruleName)};
    }
    static HTTPTransactionKind tunnel() { return {Type::tunnel, {}}; }

    bool isLive() const noexcept { return type == Type::live; }
    bool isMocked() const noexcept { return type == Type::mocked; }
    bool isTunnel() const noexcept { return type == Type::tunnel; }

    // Same case, and for mocked the same rule name.
    friend bool operator==(const HTTPTransactionKind& a, const HTTPTransactionKind& b) noexcept
    {
        return a.type == b.type && (a.type != Type::mocked || a.ruleName == b.ruleName);
    }
};

// Progress of a transaction. message is meaningful only for failed (empty otherwise).
struct HTTPTransactionState
{
    enum class Type {
        inFlight,
        completed,
        failed,
    };

    Type type = Type::inFlight;
    std::string message;

    static HTTPTransactionState inFlight() { return {Type::inFlight, {}}; }
    static HTTPTransactionState completed() { return {Type::completed, {}}; }
    static HTTPTransactionState failed(std::string message)
    {
        return {Type::failed, std::move(message)};
    }

    bool isInFlight() const noexcept { return type == Type::inFlight; }
    bool isCompleted() const noexcept { return type == Type::completed; }
    bool isFailed() const noexcept { return type == Type::failed; }

    // Same case, and for failed the same message.
    friend bool operator==(const HTTPTransactionState& a, const HTTPTransactionState& b) noexcept
    {
        return a.type == b.type && (a.type != Type::failed || a.message == b.message);
    }
};

// One captured exchange. Values with the same id are versions of the same transaction.
struct HTTPTransaction
{
    Uuid id;
    TimePoint startedAt;
    std::optional<TimePoint> completedAt;
    CapturedRequest request;
    std::optional<CapturedResponse> response;
    HTTPTransactionKind kind;
    HTTPTransactionState state;
    std::string clientAddress = "?";
    bool isFocused = false;

    // Only for containers that need it; real transactions use the constructor below.
    HTTPTransaction() = default;
    // A new in-flight transaction: no completedAt, no response.
    HTTPTransaction(Uuid id,
                    TimePoint startedAt,
                    CapturedRequest request,
                    HTTPTransactionKind kind,
                    std::string clientAddress,
                    bool isFocused);

    // completedAt - startedAt in seconds; nothing while in flight.
    std::optional<double> duration() const;
    bool isMocked() const noexcept { return kind.isMocked(); }

    friend bool operator==(const HTTPTransaction&, const HTTPTransaction&) = default;
};

// A report about one transaction: started (new, in flight) or updated (replaces the earlier
// value with the same id).
struct HTTPTransactionEvent
{
    enum class Type {
        started,
        updated,
    };

    Type type = Type::started;
    HTTPTransaction transaction;

    static HTTPTransactionEvent started(HTTPTransaction t) { return {Type::started, std::move(t)}; }
    static HTTPTransactionEvent updated(HTTPTransaction t) { return {Type::updated, std::move(t)}; }

    friend bool operator==(const HTTPTransactionEvent&, const HTTPTransactionEvent&) = default;
};

// The proxy's own failure kinds. text is the payload of upstreamConnectionFailed.
struct ProxyError
{
    enum class Type {
        upstreamConnectionFailed,
        upstreamClosedEarly,
    };

    Type type = Type::upstreamClosedEarly;
    std::string text;

    static ProxyError upstreamConnectionFailed(std::string text)
    {
        return {Type::upstreamConnectionFailed, std::move(text)};
    }
    static ProxyError upstreamClosedEarly() { return {Type::upstreamClosedEarly, {}}; }

    // The readable text shown wherever the error is reported.
    std::string description() const;
    // As the engine's Error: the same text, and the kind of the same name.
    Error error() const;

    friend bool operator==(const ProxyError& a, const ProxyError& b) noexcept
    {
        return a.type == b.type && (a.type != Type::upstreamConnectionFailed || a.text == b.text);
    }
};

// Which HTTPS hosts the proxy decrypts.
enum class QuillgateScope {
    focusedHosts,
    allHosts,
};

// Every case, in the order the focus view offers them.
inline constexpr std::array<QuillgateScope, 2> kAllQuillgateScopes{QuillgateScope::focusedHosts,
                                                                   QuillgateScope::allHosts};
// "focusedHosts" / "allHosts".
std::string_view rawText(QuillgateScope scope) noexcept;
// The case with that exact raw text, or nothing.
std::optional<QuillgateScope> quillgateScopeFromRawText(std::string_view text) noexcept;

// The user's proxy settings. The defaults are the application's default configuration.
struct ProxyConfiguration
{
    std::int64_t port = 9090;
    std::vector<std::string> focusHosts;
    QuillgateScope interceptScope = QuillgateScope::focusedHosts;
    bool verifyUpstreamCertificates = true;
    std::int64_t maxCapturedBodyBytes = 10485760;
    // Optional in the state file (written only when not the default, so a file without them
    // reads and writes back the same). Client networks served besides the local ones
    // (ClientAllowList::parseNetwork texts), and the most request bytes one connection may hold
    // (bodies being received or waiting their turn); both are read when the server starts.
    std::vector<std::string> allowedClients;
    static constexpr std::int64_t kDefaultMaxRequestBodyBytes = std::int64_t{1} << 30; // 1 GiB
    std::int64_t maxRequestBodyBytes = kDefaultMaxRequestBodyBytes;
    // Optional too, and read when the server starts: how long a request head may take from its
    // first byte, how long a client connection with nothing to do stays open, and the most
    // request body bytes all connections of a run may hold together.
    static constexpr std::int64_t kDefaultRequestHeadTimeoutSeconds = 60;
    static constexpr std::int64_t kDefaultIdleConnectionTimeoutSeconds = 300;
    // The longest either timeout may be: 68 years, far from the clock's limit.
    static constexpr std::int64_t kMaxTimeoutSeconds = 2147483647;
    static constexpr std::int64_t kDefaultMaxTotalRequestBodyBytes = std::int64_t{2} << 30;
    std::int64_t requestHeadTimeoutSeconds = kDefaultRequestHeadTimeoutSeconds;
    std::int64_t idleConnectionTimeoutSeconds = kDefaultIdleConnectionTimeoutSeconds;
    std::int64_t maxTotalRequestBodyBytes = kDefaultMaxTotalRequestBodyBytes;

    // Some entry of focusHosts matches host (HostPattern::matches), whatever the scope.
    bool isFocused(std::string_view host) const;
    // The CONNECT to host is decrypted: every host under allHosts, else the focused ones.
    bool shouldDecrypt(std::string_view host) const;

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

// One user-defined canned answer. Aggregate: initialise the nine fields in declaration order.
struct MockRule
{
    Uuid id;
    std::string name;
    bool isEnabled = true;
    std::string method = "ANY"; // a method name (compared ignoring case) or exactly "ANY"
    std::string urlPattern;     // URL glob
    std::int64_t statusCode = 200;
    HeaderList headers;
    std::string body; // sent as UTF-8
    std::int64_t delayMilliseconds = 0;

    // The method choices of the rule editor, in order.
    static constexpr std::array<std::string_view, 8> methods{
        "ANY", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

    // Enabled, method fits, and the trimmed pattern globs one of the request's URL forms.
    bool matches(const CapturedRequest& request) const;

    friend bool operator==(const MockRule&, const MockRule&) = default;
};

} // namespace qg

template <> struct std::hash<qg::HTTPHeader>
{
    std::size_t operator()(const qg::HTTPHeader& v) const noexcept;
};
template <> struct std::hash<qg::HeaderList>
{
    std::size_t operator()(const qg::HeaderList& v) const noexcept;
};
template <> struct std::hash<qg::CapturedRequest>
{
    std::size_t operator()(const qg::CapturedRequest& v) const noexcept;
};
template <> struct std::hash<qg::CapturedResponse>
{
    std::size_t operator()(const qg::CapturedResponse& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransactionKind>
{
    std::size_t operator()(const qg::HTTPTransactionKind& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransactionState>
{
    std::size_t operator()(const qg::HTTPTransactionState& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransaction>
{
    std::size_t operator()(const qg::HTTPTransaction& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransactionEvent>
{
    std::size_t operator()(const qg::HTTPTransactionEvent& v) const noexcept;
};
template <> struct std::hash<qg::ProxyError>
{
    std::size_t operator()(const qg::ProxyError& v) const noexcept;
};
template <> struct std::hash<qg::ProxyConfiguration>
{
    std::size_t operator()(const qg::ProxyConfiguration& v) const noexcept;
};
template <> struct std::hash<qg::MockRule>
{
    std::size_t operator()(const qg::MockRule& v) const noexcept;
};
