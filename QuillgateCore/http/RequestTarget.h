#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qg::http {

// The pieces of a request target as the proxy reads them. Pure functions, callable anywhere.

// "host[:port]" or "[ipv6][:port]".
struct Authority
{
    std::string host;
    std::int64_t port = 0;
    friend bool operator==(const Authority&, const Authority&) = default;
};

// An absolute-form target ("http://host:port/path?query").
struct AbsoluteURI
{
    std::string scheme; // "http" or "https", lower case whatever the client sent
    std::string host;
    std::int64_t port = 0;
    std::string path; // never empty; starts with "/"
    friend bool operator==(const AbsoluteURI&, const AbsoluteURI&) = default;
};

// Spaces and tabs around the text are ignored. The port is any decimal integer with an optional
// sign (the range is checked where a connection is made); text after the last colon that is not
// one belongs to the host, and a missing or empty port is defaultPort. Brackets around an IPv6
// literal are removed.
Authority parseAuthority(std::string_view authority, std::int64_t defaultPort);

// Only the "http" and "https" schemes, in any letter case, with a non-empty host; the port
// defaults to the scheme's. Userinfo is not recognised (it stays part of the host).
std::optional<AbsoluteURI> parseAbsoluteURI(std::string_view target);

// The authority of a target that parseAbsoluteURI accepts, exactly as the target writes it
// ("Example.COM", "127.0.0.1:8080", "[::1]:8080"): what the origin gets as its Host.
std::optional<std::string_view> absoluteAuthority(std::string_view target);

// The path of an origin-form (or asterisk-form) target, with the leading "/" it may lack.
std::string originFormPath(std::string_view target);

} // namespace qg::http
