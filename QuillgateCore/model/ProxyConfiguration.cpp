#include "QuillgateCore/model/ProxyConfiguration.h"

namespace qg {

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
