#pragma once

#include "QuillgateCore/base/UnicodeText.h"

#include <string_view>

namespace qg::text {

// Without spaces and tabs at either end: the optional white space HTTP allows around a field
// value and around each item of a list. Pure; any thread.
constexpr std::string_view trimSpacesAndTabs(std::string_view text) noexcept
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Calls visit(item) for each item of a comma-separated header value, in order, each trimmed of
// spaces and tabs. Empty items are visited too ("a,,b" has three), as the callers decide what
// an empty one means.
template <typename Visit> void forEachListItem(std::string_view value, Visit&& visit)
{
    while (true) {
        const std::size_t comma = value.find(',');
        visit(trimSpacesAndTabs(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

// Whether a comma-separated header value lists the token, a lower-case ASCII name, ignoring
// ASCII case (tokens such as "chunked" or "close" are ASCII).
inline bool listsToken(std::string_view value, std::string_view lowerToken) noexcept
{
    bool found = false;
    forEachListItem(
        value, [&](std::string_view item) { found = found || equalsLowerAscii(item, lowerToken); });
    return found;
}

} // namespace qg::text
