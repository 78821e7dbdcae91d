#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

// A 128-bit identifier. A default-constructed value is the all-zero (nil) id; new identities
// come from random(), a version 4 id drawn from the operating system's secure random source.
// A plain value: safe to copy and compare from any thread.
class Uuid
{
  public:
    using Octets = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const Octets& octets) noexcept : octets_(octets) {}

    // A fresh random version 4 (RFC 4122 variant) id.
    static Uuid random();
    // A version 7 id: the milliseconds since the Unix epoch of `at` in its first 48 bits, then
    // random bits, so ids made later sort after earlier ones (within one millisecond, in no
    // particular order). For records kept in an index by id: each new id goes to the index's
    // end, where a random id sent every insert to a different page of a large index.
    static Uuid timeOrdered(std::chrono::system_clock::time_point at);

    // The 36-character hyphenated form ("8-4-4-4-12"); either letter case is accepted. Anything
    // else, including braces or surrounding spaces, gives nothing.
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    // The 36-character hyphenated form in upper-case hexadecimal.
    std::string toString() const;

    const Octets& octets() const noexcept { return octets_; }
    bool isNil() const noexcept { return octets_ == Octets{}; }

    friend bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

  private:
    Octets octets_{};
};

} // namespace qg

template <> struct std::hash<qg::Uuid>
{
    std::size_t operator()(const qg::Uuid& id) const noexcept
    {
        std::string_view raw(reinterpret_cast<const char*>(id.octets().data()), id.octets().size());
        return std::hash<std::string_view>()(raw);
    }
};
