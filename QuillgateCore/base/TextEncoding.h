#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qg {

// Byte-level text helpers shared by body decoding and curl export. Pure functions; any thread.

// Length of the longest leading part of `bytes` that is well-formed UTF-8 (Unicode's rules:
// no overlong forms, no surrogates, nothing above U+10FFFF). Equals bytes.size() when the whole
// input is valid.
std::size_t validUtf8PrefixLength(std::string_view bytes) noexcept;

inline bool isValidUtf8(std::string_view bytes) noexcept
{
    return validUtf8PrefixLength(bytes) == bytes.size();
}

// True when the first `length` bytes of `bytes` are well-formed UTF-8 once a character that
// starts before `length` and ends after it is read in full from the bytes that follow: a sample
// cut from a longer text is judged by what the text holds, not by where the cut fell.
bool isValidUtf8Sample(std::string_view bytes, std::size_t length) noexcept;

// ISO 8859-1 text (every byte is the code point of the same number) as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace qg
