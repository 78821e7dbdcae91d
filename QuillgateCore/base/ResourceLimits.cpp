/*
 * Reads the process's open-files limit, lifts its soft part and turns the outcome into a line for
 * the user. The limits raiseDescriptorLimit returns are the ones descriptorLimitWarning judges.
 */
#include "QuillgateCore/base/ResourceLimits.h"

#include <algorithm>
#include <string>
#include <sys/resource.h>

namespace qg {

DescriptorLimit raiseDescriptorLimit()
{
    rlimit limit{};
    // A failed read gives 0 for both limits, which descriptorLimitWarning reports as too low.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    const auto hard = limit.rlim_max == RLIM_INFINITY ? kDescriptorCeiling
                                                      : static_cast<std::uint64_t>(limit.rlim_max);
    const auto wanted = std::min(hard, kDescriptorCeiling);
    // With soft 1024 and hard 4096, wanted is 4096: the limit is raised, yet stays below the
    // comfort mark of 8192 and still warns.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const auto soft = limit.rlim_cur == RLIM_INFINITY ? kDescriptorCeiling
                                                      : static_cast<std::uint64_t>(limit.rlim_cur);
    return {soft, hard};
}

std::optional<std::string> descriptorLimitWarning(const DescriptorLimit& limit)
{
    if (limit.soft >= kDescriptorComfort)
        return std::nullopt;
    return "Quillgate can keep only " + std::to_string(limit.soft) +
           " connections and files open at once, so a busy session may see refused "
           "connections. Raise the open-files limit (ulimit -n) to at least " +
           std::to_string(kDescriptorComfort) + ".";
}

} // namespace qg
