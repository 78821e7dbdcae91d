#include "QuillgateCore/model/HostAllowList.h"

#include "QuillgateCore/model/Rules.h"

namespace qg {

HostAllowList::HostAllowList(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

bool HostAllowList::allows(std::string_view host) const
{
    if (patterns_.empty())
        return true;
    for (const auto& pattern : patterns_) {
        if (HostPattern::matches(pattern, host))
            return true;
    }
    return false;
}

std::string HostAllowList::refusalText(std::string_view host)
{
    return "Quillgate is not allowed to reach " + std::string(host);
}

} // namespace qg
