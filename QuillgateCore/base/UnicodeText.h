#pragma once

#include <string>
#include <string_view>

// Case and whitespace handling of UTF-8 text for matching. Texts that are pure ASCII are handled
// inline without ICU or allocation; anything else goes through ICU. Bytes that are not valid
// UTF-8 are read as U+FFFD, the way a Unicode string built from them would hold them.
namespace qg::text {

constexpr bool isAsciiByte(char c) noexcept
{
    return static_cast<unsigned char>(c) < 0x80;
}

constexpr char asciiLower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text equals lower, a lower-case ASCII name, ignoring ASCII case: how header names and
// other protocol tokens compare, with no Unicode involved and no allocation.
constexpr bool equalsLowerAscii(std::string_view text, std::string_view lower) noexcept
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lower[i])
            return false;
    return true;
}

// Whether two texts are equal ignoring ASCII case only (host names as written, where both sides
// may hold capitals).
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool isAscii(std::string_view text) noexcept;

// Unicode's full lower-case mapping (language-neutral), as UTF-8.
std::string toLower(std::string_view text);

// The lower-cased text as code points, the unit in which globs count characters.
std::u32string lowerCodePoints(std::string_view text);

// Equal after lower-casing both sides.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Without Unicode white space (line breaks included) at either end.
std::string_view trimWhitespace(std::string_view text);

} // namespace qg::text
