/*
 * Cuts JSON text into pieces for colouring with one forward scan that rejects nothing: characters
 * that fit no kind are stepped over. Both public overloads run the same template, so char and
 * char16_t text follow the same rules and differ only in the unit that positions count. The
 * character at the index picks the branch, and each branch leaves the index past what it consumed,
 * which keeps the tokens ordered and apart. Nesting and grammar go unchecked.
 */
#include "QuillgateCore/inspect/JSONSyntax.h"

#include <algorithm>
#include <limits>

namespace qg::JSONSyntax {

namespace {

template <typename Char> bool isSpace(Char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <typename Char> bool isNumberPart(Char c) noexcept
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

template <typename Char> bool isWordPart(Char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Starts with a digit, or a minus and a digit, and holds nothing but number characters.
template <typename Char> bool isNumber(std::basic_string_view<Char> word) noexcept
{
    auto digit = [](Char d) { return d >= '0' && d <= '9'; };
    // After a leading minus the digit is looked for at index 1, so a lone "-" fails on the size
    // test. Later characters are checked only by kind, so "1.2.3" passes.
    const std::size_t first = !word.empty() && word[0] == '-' ? 1 : 0;
    return first < word.size() && digit(word[first]) &&
           std::all_of(word.begin(), word.end(), [](Char d) { return isNumberPart(d); });
}

template <typename Char> bool isLiteral(std::basic_string_view<Char> word) noexcept
{
    // This form of equal compares lengths too, so "tru" and "trueish" both fail.
    auto is = [&](std::string_view name) {
        return std::equal(word.begin(), word.end(), name.begin(), name.end(), [](Char a, char b) {
            return a == static_cast<Char>(b);
        });
    };
    return is("true") || is("false") || is("null");
}

template <typename Char> std::vector<Token> tokenize(std::basic_string_view<Char> text)
{
    // The cap keeps each start and length within 32 bits, so the casts in add lose nothing.
    const std::size_t n =
        std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max());
    std::vector<Token> out;
    // Laid-out JSON holds about one token per five characters.
    out.reserve(n / 5 + 1);
    auto add = [&](std::size_t start, std::size_t end, TokenKind kind) {
        out.push_back(
            {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start), kind});
    };
    std::size_t i = 0;
    while (i < n) {
        const Char c = text[i];
        if (isSpace(c)) {
            ++i;
        } else if (c == '"') {
            const std::size_t start = i++;
            while (i < n && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, n);
            // A separate index looks for the colon, so the main scan still meets it and gives it
            // its own token.
            std::size_t next = i;
            while (next < n && isSpace(text[next]))
                ++next;
            add(start, i, next < n && text[next] == ':' ? TokenKind::key : TokenKind::string);
        } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
            add(i, i + 1, TokenKind::punctuation);
            ++i;
        } else if (isWordPart(c) || c == '-') {
            // A word is read whole, so "nullable" is no literal and "e5" no number.
            const std::size_t start = i++;
            while (i < n && (isWordPart(text[i]) || isNumberPart(text[i])))
                ++i;
            const std::basic_string_view<Char> word = text.substr(start, i - start);
            if (isLiteral(word))
                add(start, i, TokenKind::literal);
            else if (isNumber(word))
                add(start, i, TokenKind::number);
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace

std::vector<Token> tokens(std::string_view text)
{
    return tokenize(text);
}

std::vector<Token> tokens(std::u16string_view text)
{
    return tokenize(text);
}

} // namespace qg::JSONSyntax
