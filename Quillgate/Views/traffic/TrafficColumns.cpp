#include "Views/traffic/TrafficColumns.h"

#include <algorithm>

namespace qg::trafficcolumns {

Fit fit(int available, int methodWanted, int hostWanted)
{
    const Range& method = kRanges[1];
    const Range& host = kRanges[2];
    int fixed = 0;
    for (int column : {0, 4, 5})
        fixed += kRanges[column].ideal;
    Fit result{std::clamp(methodWanted, method.minimum, method.maximum),
               std::clamp(hostWanted, host.minimum, host.maximum),
               0};
    auto pathWidth = [&] { return available - fixed - result.method - result.host; };
    // Method's narrowest width still holds "DELETE", so it gives first; then Host, whose names
    // are cut in the middle and stay recognisable longer than a path.
    if (int missing = kPathComfortWidth - pathWidth(); missing > 0)
        result.method -= std::min(missing, result.method - method.minimum);
    if (int missing = kPathComfortWidth - pathWidth(); missing > 0)
        result.host -= std::min(missing, result.host - host.minimum);
    result.path = std::max(0, pathWidth());
    return result;
}

} // namespace qg::trafficcolumns
