#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qg::JSONSyntax {

// What a piece of JSON text is to someone reading it, for colouring.
enum class TokenKind : std::uint8_t {
    key,         // a string followed by a colon (white space between allowed)
    string,      // any other string, quotes included
    number,      // a run of digits, signs, points and exponents
    literal,     // true, false, null
    punctuation, // { } [ ] , :
};

// A token at [start, start + length) of the text, in code units of its encoding.
struct Token
{
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    TokenKind kind = TokenKind::punctuation;

    bool operator==(const Token&) const = default;
};

// The tokens of JSON text, laid out or not, in order and never overlapping. Nothing is parsed:
// white space and words that fit no kind give no token, and a string the text ends inside runs
// to the end. Positions are 32-bit: a text is read up to its first 4 GiB (what is shown is cut
// far below that). One pass, one token per entry: fit for the million characters a body shows.
// Pure; any thread.
std::vector<Token> tokens(std::string_view text);
std::vector<Token> tokens(std::u16string_view text);

} // namespace qg::JSONSyntax
