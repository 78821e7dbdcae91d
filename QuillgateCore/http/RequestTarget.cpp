#include "QuillgateCore/http/RequestTarget.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"

#include <charconv>
#include <cstdint>

namespace qg::http {

namespace {

// A decimal integer with an optional leading sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1)
            return std::nullopt;
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

} // namespace

Authority parseAuthority(std::string_view authority, std::int64_t defaultPort)
{
    const std::string_view text = text::trimSpacesAndTabs(authority);
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            Authority result{std::string(text.substr(1, close - 1)), defaultPort};
            const std::string_view after = text.substr(close + 1);
            if (after.size() >= 2 && after.front() == ':')
                result.port = parseInteger(after.substr(1)).value_or(defaultPort);
            return result;
        }
    }
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto port = parseInteger(text.substr(colon + 1)))
            return {std::string(text.substr(0, colon)), *port};
    }
    return {std::string(text), defaultPort};
}

namespace {

// A target split at "://" and at the end of its authority; nothing for another scheme.
struct AbsoluteParts
{
    bool https = false;
    std::string_view authority;
    std::string_view rest; // from the "/" or "?" after the authority on; may be empty
};

std::optional<AbsoluteParts> splitAbsolute(std::string_view target)
{
    const auto separator = target.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    // Schemes are ASCII: no other letter lower-cases to "http" or "https".
    const std::string_view schemeText = target.substr(0, separator);
    const bool https = text::equalsLowerAscii(schemeText, "https");
    if (!https && !text::equalsLowerAscii(schemeText, "http"))
        return std::nullopt;
    const std::string_view rest = target.substr(separator + 3);
    std::size_t cut = 0;
    while (cut < rest.size() && rest[cut] != '/' && rest[cut] != '?')
        ++cut;
    return AbsoluteParts{https, rest.substr(0, cut), rest.substr(cut)};
}

} // namespace

std::optional<std::string_view> absoluteAuthority(std::string_view target)
{
    auto parts = splitAbsolute(target);
    if (!parts || parseAuthority(parts->authority, parts->https ? 443 : 80).host.empty())
        return std::nullopt;
    return parts->authority;
}

std::optional<AbsoluteURI> parseAbsoluteURI(std::string_view target)
{
    auto parts = splitAbsolute(target);
    if (!parts)
        return std::nullopt;
    const bool https = parts->https;
    const std::string_view rest = parts->rest;
    std::string path;
    if (rest.empty()) {
        path = "/";
    } else if (rest.front() == '/') {
        path = rest;
    } else {
        path.reserve(rest.size() + 1);
        path += '/';
        path += rest;
    }
    auto split = parseAuthority(parts->authority, https ? 443 : 80);
    if (split.host.empty())
        return std::nullopt;
    return AbsoluteURI{
        https ? "https" : "http", std::move(split.host), split.port, std::move(path)};
}

std::string originFormPath(std::string_view target)
{
    if (!target.empty() && target.front() == '/')
        return std::string(target);
    std::string path = "/";
    path += target;
    return path;
}

} // namespace qg::http
