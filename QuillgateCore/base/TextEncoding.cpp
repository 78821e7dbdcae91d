#include "QuillgateCore/base/TextEncoding.h"

#include <cstdint>
#include <cstring>
#include <unicode/utf8.h>

namespace qg {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Index of the first byte at or after `i` that is not ASCII, or `n`. Bodies are mostly ASCII,
// so eight bytes are checked at a time.
std::size_t skipAscii(const std::uint8_t* s, std::size_t i, std::size_t n) noexcept
{
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        if (word & kHighBits)
            break;
        i += 8;
    }
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

} // namespace

std::size_t validUtf8PrefixLength(std::string_view bytes) noexcept
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        i = skipAscii(s, i, n);
        if (i == n)
            return n;
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            return start;
    }
}

bool isValidUtf8Sample(std::string_view bytes, std::size_t length) noexcept
{
    if (length >= bytes.size())
        return isValidUtf8(bytes);
    const std::size_t valid = validUtf8PrefixLength(bytes.substr(0, length));
    if (valid == length)
        return true;
    // The sample is good when its only flaw is the last character being cut by its end.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size() < valid + 4 ? bytes.size() : valid + 4;
    std::size_t i = valid;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    return c >= 0 && i > length;
}

std::string latin1ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

} // namespace qg
