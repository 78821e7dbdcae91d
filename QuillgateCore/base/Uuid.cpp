#include "QuillgateCore/base/Uuid.h"

#include "QuillgateCore/base/TextEncoding.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace qg {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isHyphenPosition(std::size_t i) noexcept
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

void fillSecureRandom(std::uint8_t* out, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Without a secure random source identities could collide silently; that is not a
            // state worth running in.
            std::abort();
        }
    }
}

} // namespace

Uuid Uuid::random()
{
    // Every transaction draws an id, so the secure source is read in blocks rather than with one
    // system call per id; each thread has its own block and hands every byte out once.
    constexpr std::size_t kPoolBytes = 1024;
    struct Pool
    {
        std::array<std::uint8_t, kPoolBytes> bytes{};
        std::size_t used = kPoolBytes;
    };
    thread_local Pool pool;
    Octets octets{};
    if (pool.used + octets.size() > pool.bytes.size()) {
        fillSecureRandom(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
    }
    std::memcpy(octets.data(), pool.bytes.data() + pool.used, octets.size());
    pool.used += octets.size();
    octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
    octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
    return Uuid(octets);
}

Uuid Uuid::timeOrdered(std::chrono::system_clock::time_point at)
{
    Octets octets = random().octets();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    const auto stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
    for (std::size_t i = 0; i < 6; ++i)
        octets[i] = static_cast<std::uint8_t>(stamp >> (40 - 8 * i));
    octets[6] = static_cast<std::uint8_t>(0x70 | (octets[6] & 0x0F)); // version 7
    return Uuid(octets); // random() has set the RFC 4122 variant already
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept
{
    if (text.size() != 36)
        return std::nullopt;
    Octets octets{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int v = hexDigitValue(text[i]);
        if (v < 0)
            return std::nullopt;
        std::uint8_t& octet = octets[nibble / 2];
        octet = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : octet | v);
        ++nibble;
    }
    return Uuid(octets);
}

std::string Uuid::toString() const
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < octets_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHexDigits[octets_[i] >> 4]);
        out.push_back(kHexDigits[octets_[i] & 0x0F]);
    }
    return out;
}

} // namespace qg
