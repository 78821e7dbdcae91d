/*
 * Lower-cases, compares and trims UTF-8 text, with short paths for ASCII and ICU for the rest.
 * Other text goes through lowerUtf16, which decodes it and lower-cases it as UTF-16; toLower
 * encodes that as UTF-8 again, lowerCodePoints splits it into code points, and equalsIgnoringCase
 * compares it directly. trimWhitespace converts nothing and only moves two ends inward over the
 * original bytes.
 */
#include "QuillgateCore/base/UnicodeText.h"

#include <algorithm>
#include <climits>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <vector>

namespace qg::text {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// One ICU conversion between UTF-8 and UTF-16 with ill-formed sequences replaced by U+FFFD,
// into `capacity` code units (enough for any input of that size). Empty when the text is empty,
// when the sizes would not fit ICU's 32-bit lengths, or when the conversion fails.
template <typename Out, typename In, typename Convert>
Out convertWithReplacement(Convert convert, const In& text, std::size_t capacity)
{
    Out out;
    if (text.empty() || capacity > static_cast<std::size_t>(INT32_MAX) / 2)
        return out;
    out.resize(capacity);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    convert(out.data(),
            static_cast<int32_t>(out.size()),
            &length,
            text.data(),
            static_cast<int32_t>(text.size()),
            kReplacement,
            nullptr,
            &status);
    if (U_FAILURE(status))
        return {};
    // The buffer was sized for the worst case; this cuts it to what ICU wrote.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string toUtf16(std::string_view text)
{
    // One unit per byte is enough: a sequence of up to three bytes becomes one unit, one of four
    // bytes becomes two.
    return convertWithReplacement<std::u16string>(u_strFromUTF8WithSub, text, text.size());
}

std::u16string lowerUtf16(std::string_view text)
{
    std::u16string source = toUtf16(text);
    if (source.empty())
        return source;
    // Lower-casing can lengthen text, so there is room to spare: 10 units get a buffer of 19.
    std::u16string out(source.size() + source.size() / 2 + 4, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = u_strToLower(out.data(),
                                      static_cast<int32_t>(out.size()),
                                      source.data(),
                                      static_cast<int32_t>(source.size()),
                                      "",
                                      &status);
        // On overflow ICU still reports the full length needed, so the second attempt has a buffer
        // that fits.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        // On failure the text comes back with its case unchanged rather than empty.
        if (U_FAILURE(status))
            return source;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return source;
}

std::string toUtf8(const std::u16string& text)
{
    // A single unit takes at most three bytes; a surrogate pair takes four for its two units, so
    // three per unit covers both.
    return convertWithReplacement<std::string>(u_strToUTF8WithSub, text, text.size() * 3);
}

} // namespace

bool isAscii(std::string_view text) noexcept
{
    for (char c : text)
        if (!isAsciiByte(c))
            return false;
    return true;
}

std::string toLower(std::string_view text)
{
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            c = asciiLower(c);
        return out;
    }
    // Ill-formed bytes come out as U+FFFD here, so the result can differ from the input in more
    // than case.
    return toUtf8(lowerUtf16(text));
}

std::u32string lowerCodePoints(std::string_view text)
{
    std::u32string out;
    if (isAscii(text)) {
        out.reserve(text.size());
        for (char c : text)
            out.push_back(static_cast<char32_t>(asciiLower(c)));
        return out;
    }
    std::u16string lowered = lowerUtf16(text);
    out.reserve(lowered.size());
    for (int32_t i = 0, n = static_cast<int32_t>(lowered.size()); i < n;) {
        UChar32 c;
        // Moves i past one unit, or past two for a surrogate pair, so the result may be shorter
        // than lowered.
        U16_NEXT(lowered.data(), i, n, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // One pass while both stay ASCII; the first other byte hands the whole comparison to ICU,
    // since lower-casing can change the length of non-ASCII text.
    std::size_t i = 0;
    for (std::size_t n = std::min(a.size(), b.size()); i < n; ++i) {
        // Byte lengths settle nothing here: "k" is one byte and the Kelvin sign U+212A three, yet
        // both lower-case to "k" and compare equal.
        if (!isAsciiByte(a[i]) || !isAsciiByte(b[i]))
            return lowerUtf16(a) == lowerUtf16(b);
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return isAscii(a.substr(i)) && isAscii(b.substr(i)) ? false
                                                                : lowerUtf16(a) == lowerUtf16(b);
    }
    if (a.size() == b.size())
        return true;
    // One text has run out while matching so far. For "ab" and "ABC" the rests are "" and "C",
    // both ASCII, so the answer is false without ICU.
    return isAscii(a.substr(i)) && isAscii(b.substr(i)) ? false : lowerUtf16(a) == lowerUtf16(b);
}

// The result is a view into the caller's text, so it is valid only as long as those bytes are.
std::string_view trimWhitespace(std::string_view text)
{
    // Decodes one code point at each end until it is not white space.
    auto isSpaceAt = [&](std::size_t begin, std::size_t end) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        int32_t i = static_cast<int32_t>(begin);
        UChar32 c;
        U8_NEXT(bytes, i, static_cast<int32_t>(end), c);
        // Ill-formed bytes decode to a negative value and count as not white space, so trimming
        // stops at them and keeps them.
        return c >= 0 && u_isUWhiteSpace(c);
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        char c = text[begin];
        if (isAsciiByte(c)) {
            // The ASCII white space is the space and the range from tab to carriage return, bytes
            // 9 to 13.
            if (c != ' ' && (c < '\t' || c > '\r'))
                break;
            ++begin;
            continue;
        }
        if (!isSpaceAt(begin, end))
            break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        int32_t i = static_cast<int32_t>(begin);
        // Steps over the whole character: a no-break space, C2 A0, moves begin by two.
        U8_FWD_1(bytes, i, static_cast<int32_t>(end));
        begin = static_cast<std::size_t>(i);
    }
    while (end > begin) {
        char c = text[end - 1];
        if (isAsciiByte(c)) {
            if (c != ' ' && (c < '\t' || c > '\r'))
                break;
            --end;
            continue;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        int32_t i = static_cast<int32_t>(end);
        // Finds where the last character starts, never going before begin. For "a" followed by C2
        // A0, end is 3 and i becomes 1; the character is white space, so end becomes 1 and "a"
        // remains.
        U8_BACK_1(bytes, static_cast<int32_t>(begin), i);
        if (!isSpaceAt(static_cast<std::size_t>(i), end))
            break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(begin, end - begin);
}

} // namespace qg::text
