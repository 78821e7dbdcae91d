#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace qg {

inline constexpr std::int64_t kMaxPort = 65535;

// Whether a number is a TCP port (0 included: binding port 0 picks a free one).
constexpr bool isPortNumber(std::int64_t value) noexcept
{
    return value >= 0 && value <= kMaxPort;
}

// A port written as decimal digits and nothing else, 0 to 65535; no sign, no spaces.
inline std::optional<std::uint16_t> parsePort(std::string_view text) noexcept
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > kMaxPort)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace qg
