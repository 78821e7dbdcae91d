#include "QuillgateCore/inspect/JSONPretty.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qg::JSONPretty {

namespace {

// What a byte outside a string means to the layout. Every byte of a multi-byte UTF-8 character
// is 0x80 or above, so working on bytes treats each such character as one "other" scalar.
enum class Role : std::uint8_t {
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

std::uint64_t load8(const char* p) noexcept
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Marks the bytes of `word` that are '"' or '\'. Bits above the lowest mark may be spurious
// (a borrow runs upwards), so only the lowest mark is trusted.
std::uint64_t quoteOrBackslash(std::uint64_t word) noexcept
{
    const std::uint64_t q = word ^ (kOnes * '"');
    const std::uint64_t b = word ^ (kOnes * '\\');
    return ((q - kOnes) & ~q & kHighs) | ((b - kOnes) & ~b & kHighs);
}

// The output, written through a raw cursor: a per-byte capacity check and a library call per
// token would cost more than the layout itself. Short pieces are stored as whole 8- or 16-byte
// words after making room for them; only the real length is kept.
class Output
{
  public:
    Output(std::size_t inputSize, std::string_view indent) : indent_(indent)
    {
        // Compact input roughly doubles when laid out; past that the buffer doubles.
        text_.resize(inputSize * 2 + 64);
        cursor_ = text_.data();
        end_ = cursor_ + text_.size();
        // A line feed and the indent of the deepest level so far; breaks copy its start.
        breakText_.push_back('\n');
        for (int i = 0; i < 16; ++i)
            breakText_.append(indent_);
    }

    void put(char c)
    {
        reserve(1);
        *cursor_++ = c;
    }

    // Copies n bytes from s, of which `available` may be read.
    void put(const char* s, std::size_t n, std::size_t available)
    {
        reserve(n < 16 ? 16 : n);
        if (n <= 16 && available >= 16) {
            std::memcpy(cursor_, s, 16);
        } else {
            std::memcpy(cursor_, s, n);
        }
        cursor_ += n;
    }

    // Stores eight bytes and keeps the first `keep` of them.
    void putWord(std::uint64_t word, std::size_t keep)
    {
        reserve(8);
        std::memcpy(cursor_, &word, 8);
        cursor_ += keep;
    }

    // False, writing nothing, once the output would pass `limit`. Indents are the only part of
    // the output that grows faster than the input.
    bool lineBreak(std::size_t level, std::size_t limit)
    {
        const std::size_t length = 1 + level * indent_.size();
        if (static_cast<std::size_t>(cursor_ - text_.data()) + length > limit)
            return false;
        if (breakText_.size() < length)
            extendBreak(length);
        put(breakText_.data(), length, breakText_.size());
        return true;
    }

    std::string take()
    {
        text_.resize(static_cast<std::size_t>(cursor_ - text_.data()));
        return std::move(text_);
    }

  private:
    void reserve(std::size_t n)
    {
        if (static_cast<std::size_t>(end_ - cursor_) < n)
            grow(n);
    }

    void grow(std::size_t n)
    {
        const std::size_t used = static_cast<std::size_t>(cursor_ - text_.data());
        text_.resize(std::max(text_.size() * 2, used + n));
        cursor_ = text_.data() + used;
        end_ = text_.data() + text_.size();
    }

    void extendBreak(std::size_t length)
    {
        while (breakText_.size() < length)
            breakText_.append(indent_);
    }

    std::string text_;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    std::string_view indent_;
    std::string breakText_;
};

// Copies the string that starts at s[i] (an opening quote) through its closing quote, eight
// bytes at a time; a backslash makes the byte after it plain. Returns the index after the
// closing quote, or nothing when the text ends inside the string.
std::optional<std::size_t> copyString(const char* s, std::size_t i, std::size_t n, Output& out)
{
    out.put('"');
    ++i;
    for (;;) {
        if constexpr (std::endian::native == std::endian::little) {
            while (i + 8 <= n) {
                const std::uint64_t word = load8(s + i);
                const std::uint64_t marks = quoteOrBackslash(word);
                if (marks == 0) {
                    out.putWord(word, 8);
                    i += 8;
                    continue;
                }
                const std::size_t plain = static_cast<std::size_t>(std::countr_zero(marks)) / 8;
                out.putWord(word, plain);
                i += plain;
                break;
            }
        }
        while (i < n && s[i] != '"' && s[i] != '\\')
            out.put(s[i++]);
        if (i == n)
            return std::nullopt;
        if (s[i] == '"') {
            out.put('"');
            return i + 1;
        }
        if (i + 1 == n)
            return std::nullopt; // ends on an escape
        out.put(s + i, 2, n - i);
        i += 2;
    }
}

} // namespace

std::optional<std::string> format(std::string_view text, std::string_view indent)
{
    if (text.empty())
        return std::nullopt;

    const char* s = text.data();
    const std::size_t n = text.size();
    Output out(n, indent);
    const std::size_t limit = maxOutputSize(n);
    std::size_t level = 0;
    bool sawContainer = false;
    std::size_t i = 0;

    while (i < n) {
        const char c = s[i];
        switch (roleOf(c)) {
        case Role::quote: {
            const auto after = copyString(s, i, n, out);
            if (!after)
                return std::nullopt; // the text ends inside a string
            i = *after;
            break;
        }
        case Role::space:
            ++i;
            break;
        case Role::comma:
            out.put(',');
            if (!out.lineBreak(level, limit))
                return std::nullopt;
            ++i;
            break;
        case Role::colon:
            out.put(": ", 2, 2);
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
                if (!out.lineBreak(level, limit))
                    return std::nullopt;
                i = next;
            }
            break;
        }
        case Role::close:
            if (level > 0)
                --level;
            if (!out.lineBreak(level, limit))
                return std::nullopt;
            out.put(c);
            ++i;
            break;
        case Role::other: {
            const std::size_t start = i++;
            while (i < n && roleOf(s[i]) == Role::other)
                ++i;
            out.put(s + start, i - start, n - start);
            break;
        }
        }
    }

    if (!sawContainer || level != 0)
        return std::nullopt;
    return out.take();
}

} // namespace qg::JSONPretty
