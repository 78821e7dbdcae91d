#pragma once

#include "QuillgateCore/model/BreakpointRule.h"
#include "QuillgateCore/model/RewriteRule.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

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
    static constexpr std::int64_t kDefaultMaxCapturedBodyBytes = 10485760;
    std::int64_t maxCapturedBodyBytes = kDefaultMaxCapturedBodyBytes;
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
    // Optional too, read by the window only: whether it keeps captured traffic in a session on
    // disk (off: in memory, up to the store's limits), and the limits of the sessions folder as
    // a whole: most bytes (nothing: 20 GB or 10 % of the free space, whichever is smaller) and
    // most days since a session was last written.
    bool keepTrafficOnDisk = true;
    std::optional<std::int64_t> sessionsMaxBytes;
    static constexpr std::int64_t kDefaultSessionsMaxAgeDays = 7;
    static constexpr std::int64_t kMaxSessionsMaxAgeDays = 3650;
    std::int64_t sessionsMaxAgeDays = kDefaultSessionsMaxAgeDays;
    // Optional too: whether a decrypted tunnel offers "h2" to its client besides "http/1.1"
    // (off for a user who wants HTTP/1.1 only). Read per tunnel, when it is set up.
    bool offerHttp2 = true;
    // Optional too (BreakpointJson.h): the breakpoint rules, matched per request on its loop,
    // and how long a paused exchange waits for the window before it goes on unchanged.
    std::vector<BreakpointRule> breakpoints;
    static constexpr std::int64_t kDefaultBreakpointTimeoutSeconds = 300;
    std::int64_t breakpointTimeoutSeconds = kDefaultBreakpointTimeoutSeconds;
    // Optional too ("rewriteRules", written only when there are some): the rewrite rules,
    // applied in order to what is forwarded and to its response (RewriteRule.h). Read per
    // request, from the request's snapshot.
    RewriteRuleList rewriteRules;

    // Some entry of focusHosts matches host (HostPattern::matches), whatever the scope.
    bool isFocused(std::string_view host) const;
    // The CONNECT to host is decrypted: every host under allHosts, else the focused ones.
    bool shouldDecrypt(std::string_view host) const;

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

} // namespace qg
