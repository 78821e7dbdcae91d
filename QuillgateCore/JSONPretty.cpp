#include "JSONPretty.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qg::JSONPretty {

namespace {

// What a byte outside a string means to the layout. Every byte of a multi-byte UTF-8 character
// is 0x80 or above, so working on bytes treats each such character as one "other" scalar.
enum class Role : std::uint8_t
{
    other,
    quote,
    space,
    comma,
    colon,
    open,
    close,
};

constexpr std::array<Role, 256> makeRoles()
{
    std::array<Role, 256> roles{};
    roles['"'] = Role::quote;
    roles[' '] = roles['\t'] = roles['\n'] = roles['\r'] = Role::space;
    roles[','] = Role::comma;
    roles[':'] = Role::colon;
    roles['{'] = roles['['] = Role::open;
    roles['}'] = roles[']'] = Role::close;
    return roles;
}

constexpr std::array<Role, 256> kRoles = makeRoles();

Role roleOf(char c) noexcept
{
    return kRoles[static_cast<unsigned char>(c)];
}

bool isLayoutSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero exactly when some byte of `word` is zero.
std::uint64_t zeroBytes(std::uint64_t word) noexcept
{
    return (word - kOnes) & ~word & kHighs;
}

// Index of the first '"' or '\' at or after `i`, or `n`. String contents are most of a typical
// body, so they are skipped eight bytes at a time.
std::size_t findQuoteOrBackslash(const char* s, std::size_t i, std::size_t n) noexcept
{
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        if (zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')))
            break;
        i += 8;
    }
    while (i < n && s[i] != '"' && s[i] != '\\')
        ++i;
    return i;
}

// The output with the line breaks it needs: a line feed followed by the indent of the deepest
// level seen so far, of which each break writes the leading part.
class Output
{
public:
    Output(std::size_t inputSize, std::string_view indent) : indent_(indent)
    {
        // Compact input roughly doubles when laid out; growth past that is amortised.
        text_.reserve(inputSize * 2 + 64);
        breakText_.push_back('\n');
    }

    void put(char c) { text_.push_back(c); }
    void put(const char* s, std::size_t n) { text_.append(s, n); }

    void lineBreak(std::size_t level)
    {
        const std::size_t length = 1 + level * indent_.size();
        while (breakText_.size() < length)
            breakText_.append(indent_);
        text_.append(breakText_.data(), length);
    }

    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::string_view indent_;
    std::string breakText_;
};

} // namespace

std::optional<std::string> format(std::string_view text, std::string_view indent)
{
    if (text.empty())
        return std::nullopt;

    const char* s = text.data();
    const std::size_t n = text.size();
    Output out(n, indent);
    std::size_t level = 0;
    bool sawContainer = false;
    std::size_t i = 0;

    while (i < n) {
        const char c = s[i];
        switch (roleOf(c)) {
        case Role::quote: {
            // Copy through to the closing quote; a backslash makes the next byte plain.
            const std::size_t start = i++;
            bool closed = false;
            while (i < n) {
                i = findQuoteOrBackslash(s, i, n);
                if (i == n)
                    break;
                if (s[i] == '\\') {
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            if (!closed)
                return std::nullopt; // the text ends inside a string
            out.put(s + start, i - start);
            break;
        }
        case Role::space:
            ++i;
            break;
        case Role::comma:
            out.put(',');
            out.lineBreak(level);
            ++i;
            break;
        case Role::colon:
            out.put(": ", 2);
            ++i;
            break;
        case Role::open: {
            sawContainer = true;
            out.put(c);
            std::size_t next = i + 1;
            while (next < n && isLayoutSpace(s[next]))
                ++next;
            const char match = c == '{' ? '}' : ']';
            if (next < n && s[next] == match) {
                out.put(match);
                i = next + 1;
            } else {
                // The skipped white space would be dropped anyway.
                ++level;
                out.lineBreak(level);
                i = next;
            }
            break;
        }
        case Role::close:
            if (level > 0)
                --level;
            out.lineBreak(level);
            out.put(c);
            ++i;
            break;
        case Role::other: {
            const std::size_t start = i++;
            while (i < n && roleOf(s[i]) == Role::other)
                ++i;
            out.put(s + start, i - start);
            break;
        }
        }
    }

    if (!sawContainer || level != 0)
        return std::nullopt;
    return out.take();
}

} // namespace qg::JSONPretty
