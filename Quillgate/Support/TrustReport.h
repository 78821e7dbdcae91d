#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace qg {

// One certificate store the trust check looked at ("Chromium and Chrome", "system tools") and
// whether it trusts the root there.
struct TrustStore
{
    std::string name;
    bool trusted = false;
    bool operator==(const TrustStore&) const = default;
};

// Every store the check reports on, in a fixed order; empty when nothing could be checked.
using TrustReport = std::vector<TrustStore>;

// Trusted means trusted by every store the check reports on, and by at least one.
inline bool trustedEverywhere(const TrustReport& report)
{
    return !report.empty() &&
           std::all_of(report.begin(), report.end(), [](const TrustStore& s) { return s.trusted; });
}

} // namespace qg
