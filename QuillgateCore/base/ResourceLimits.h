#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qg {

// The number of descriptors this process may hold open (RLIMIT_NOFILE).
struct DescriptorLimit
{
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Each proxied exchange holds two descriptors (client and origin) and a tunnel two more, so the
// common default soft limit of 1024 runs out within a few hundred browser connections, while
// the hard limit most systems set is far higher. Raises the soft limit to the hard one, capped
// at kDescriptorCeiling (an unlimited or huge hard limit would only size kernel tables for
// nothing), and returns the limits then in force. Never lowers a limit. Call at start-up, from
// any one thread; calling it again changes nothing.
DescriptorLimit raiseDescriptorLimit();

inline constexpr std::uint64_t kDescriptorCeiling = 1'048'576;
// Below this the proxy may refuse connections of an ordinary busy session.
inline constexpr std::uint64_t kDescriptorComfort = 8192;

// The line to tell the user when the limit is below kDescriptorComfort; nothing otherwise.
std::optional<std::string> descriptorLimitWarning(const DescriptorLimit& limit);

} // namespace qg
