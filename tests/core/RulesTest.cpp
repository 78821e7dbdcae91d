#include "QuillgateCore/model/Rules.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/model/Models.h"
#include "Requests.h"

#include <gtest/gtest.h>
#include <string>

using namespace qg;

TEST(GlobTest, Table)
{
    struct Case
    {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    const Case cases[] = {
        {"a?c", "abc", true},
        {"a?c", "ac", false}, // "?" is exactly one character
        {"a?c", "abbc", false},
        {"a*c", "ac", true}, // "*" may be empty
        {"a*c", "abc", true},
        {"a*c", "abbc", true},
        {"a*c", "abcd", false}, // anchored at the end
        {"b*", "abc", false},   // anchored at the start
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"***", "anything/with.dots", true},
        {"*.test", "a.b.test", true},
        {"*/users/*", "https://x.test/v1/users/7", true},
        {"*a*b*c", "xaxbxbxc", true}, // backtracking over several stars
        {"*a*b*c", "xaxcxb", false},
        {"a*", "a", true},
        {"a*b?d", "a-b-bcd", true}, // the star absorbs a false start
        {"ABC", "abc", true},       // case-insensitive both ways
        {"abc", "ABC", true},
        {"a*", "*", false},
        {"*", "*", true},
        {"\\*", "\\x", true}, // no escape character
        {"a\\*", "a*", false},
        // Non-ASCII: lower-cased by Unicode, counted in code points.
        {"Ärger.test", "ärger.TEST", true},
        {"caf?", "café", true}, // "é" (two bytes) is one character
        {"caf??", "café", false},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // full lower-casing gives the final sigma "ς"...
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ", false}, // ...which is not "σ"
        {"σίσυφος", "ΣΊΣΥΦΟΣ", true},
        {"*\xE2\x84\xAA", "k", true}, // KELVIN SIGN lower-cases to ASCII "k"
    };
    for (const Case& c : cases)
        EXPECT_EQ(Glob::matches(c.pattern, c.subject), c.matches)
            << "pattern '" << c.pattern << "' subject '" << c.subject << "'";
}

TEST(HostPatternTest, Normalize)
{
    struct Case
    {
        const char* typed;
        const char* normalized;
    };
    const Case cases[] = {
        {"shop.test", "shop.test"},
        {"  Shop.TEST\n", "shop.test"},
        {"https://shop.test:8443/path?x=1", "shop.test"},
        {"shop.test:8080", "shop.test"},
        {"shop.test/a/b", "shop.test"},
        {"*.Shop.Test", "*.shop.test"}, // the leading "*." stays
        {".shop.test", ".shop.test"},
        {"a://b://c", "b"}, // only the first "://" counts
        {"   ", ""},
        {"\xC2\xA0\xE3\x80\x80shop.test\xE2\x80\xA8",
         "shop.test"}, // Unicode spaces and line separator
        {"ÄRGER.test", "ärger.test"},
        {"http://[::1]:8080/", "["}, // the first ":" is inside the brackets
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostPattern::normalize(c.typed), c.normalized) << "'" << c.typed << "'";
}

TEST(HostPatternTest, Matches)
{
    struct Case
    {
        const char* pattern;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"shop.test", "shop.test", true},
        {"shop.test", "api.shop.test", true},
        {"shop.test", "a.b.shop.test", true},
        {"shop.test", "myshop.test", false}, // not at a label boundary
        {"shop.test", "shop.test.example", false},
        {"*.shop.test", "api.shop.test", true},
        {"*.shop.test", "a.b.shop.test", true},
        {"*.shop.test", "shop.test", false},
        {"api.*.test", "api.shop.test", true},
        {"api.*.test", "api.a.b.test", true},
        {"api.*.test", "www.api.shop.test", false}, // a pattern with "*" gets no subdomain rule
        {"*", "anything.example", true},
        {"*", "::1", true},
        {"Shop.TEST", "SHOP.test", true},
        {"https://shop.test:8443/some/path", "shop.test", true},
        {"https://shop.test:8443/some/path", "api.shop.test", true},
        {"   ", "shop.test", false},
        {"", "", false},
        {".shop.test", "a.shop.test", false}, // the leading "." stays: it wants "..shop.test"
        {".shop.test", "x..shop.test", true},
        {".shop.test", "shop.test", false},
        {"shop.test", ".shop.test", true}, // any host ending in ".shop.test" is a subdomain
        {"test", "shop.test", true},
        {"ärger.test", "API.ÄRGER.test", true},
        {"ärger.test", "xärger.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", true}, // textual rule, addresses included
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostPattern::matches(c.pattern, c.host), c.matches)
            << "pattern '" << c.pattern << "' host '" << c.host << "'";
}

TEST(ProxyConfigurationTest, FocusAndDecrypt)
{
    ProxyConfiguration c;
    EXPECT_FALSE(c.isFocused("shop.test")) << "empty list focuses nothing";
    c.focusHosts = {"  ", "HTTPS://Shop.Test/", "*.api.test"};
    EXPECT_TRUE(c.isFocused("www.shop.test"));
    EXPECT_TRUE(c.isFocused("v1.api.test"));
    EXPECT_FALSE(c.isFocused("api.test"));
    EXPECT_TRUE(c.shouldDecrypt("shop.test"));
    EXPECT_FALSE(c.shouldDecrypt("other.test"));

    c.interceptScope = QuillgateScope::allHosts;
    EXPECT_TRUE(c.shouldDecrypt("other.test"));
    EXPECT_FALSE(c.isFocused("other.test")) << "focus does not follow the scope";
}

namespace {

using qg::test::capturedRequest;

MockRule rule(std::string method, std::string pattern, bool enabled = true)
{
    return MockRule{
        Uuid::random(), "R", enabled, std::move(method), std::move(pattern), 200, {}, "", 0};
}

} // namespace

TEST(MockRuleTest, MatchesUrlSubjects)
{
    struct Case
    {
        const char* pattern;
        CapturedRequest request;
        bool matches;
        const char* why;
    };
    const Case cases[] = {
        {"https://shop.test/api/*",
         capturedRequest("GET", "https", "shop.test", 443, "/api/users?page=2"),
         true,
         "scheme, host and path prefix; the query is ignored"},
        {"https://shop.test/api/*",
         capturedRequest("GET", "http", "shop.test", 80, "/api/users"),
         false,
         "the scheme is part of the pattern"},
        {"shop.test/api/*",
         capturedRequest("GET", "http", "shop.test", 80, "/api/users?x=1"),
         true,
         "without a scheme: http through the third subject"},
        {"shop.test/api/*",
         capturedRequest("GET", "https", "shop.test", 443, "/api/users"),
         true,
         "without a scheme: https too"},
        {"*/users/7",
         capturedRequest("GET", "https", "a.test", 8443, "/v1/users/7?full=1"),
         true,
         "any host, scheme and port, whatever the query"},
        {"shop.test/search?q=1",
         capturedRequest("GET", "https", "shop.test", 443, "/search?q=1"),
         false,
         "a query needs the full URL, which starts with the scheme"},
        {"*shop.test/search?q=1",
         capturedRequest("GET", "https", "shop.test", 443, "/search?q=1"),
         true,
         "unless the pattern starts with a star"},
        {"https://shop.test/search?q=1",
         capturedRequest("GET", "https", "shop.test", 443, "/search?q=1"),
         true,
         "a full URL with its query matches the second subject"},
        {"https://shop.test/search?q=1",
         capturedRequest("GET", "https", "shop.test", 443, "/search?q=2"),
         false,
         "the query is compared"},
        {"shop.test/api",
         capturedRequest("GET", "http", "shop.test", 8080, "/api"),
         false,
         "a non-default port is in every subject"},
        {"shop.test:8080/api",
         capturedRequest("GET", "http", "shop.test", 8080, "/api"),
         true,
         "so the pattern has to name it"},
        {"shop.test*/api",
         capturedRequest("GET", "http", "shop.test", 8080, "/api"),
         true,
         "or stand for it"},
        {"  \tshop.test/api\t ",
         capturedRequest("GET", "http", "shop.test", 80, "/api"),
         true,
         "spaces and tabs around the pattern are trimmed"},
        {" \t ",
         capturedRequest("GET", "http", "shop.test", 80, "/"),
         false,
         "a blank pattern matches nothing"},
        {"*",
         capturedRequest("GET", "http", "shop.test", 80, "/"),
         true,
         "a lone star matches everything"},
        {"HTTPS://SHOP.test/API",
         capturedRequest("GET", "https", "shop.test", 443, "/api"),
         true,
         "case-insensitive"},
        {"shop.test/api",
         capturedRequest("GET", "HTTPS", "shop.test", 443, "/api"),
         false,
         "only a lower-case scheme is stripped for the third subject"},
        {"shop.test/ärger",
         capturedRequest("GET", "http", "shop.test", 80, "/ÄRGER"),
         true,
         "non-ASCII paths fold too"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rule("ANY", c.pattern).matches(c.request), c.matches)
            << c.why << ": " << c.pattern;
}

TEST(MockRuleTest, MethodsAndEnabled)
{
    auto get = capturedRequest("GET", "http", "shop.test", 80, "/");
    struct Case
    {
        const char* ruleMethod;
        const char* requestMethod;
        bool matches;
    };
    const Case cases[] = {
        {"ANY", "GET", true},
        {"ANY", "BREW", true},
        {"get", "GET", true}, // method names ignore case
        {"GET", "get", true},
        {"POST", "GET", false},
        {"any", "GET", false}, // only the exact "ANY" means any
        {"any", "Any", true},
        {"PROPFIND", "propfind", true}, // not one of the editor's choices, still compared
        {"", "GET", false},
    };
    for (const Case& c : cases) {
        auto r = get;
        r.method = c.requestMethod;
        EXPECT_EQ(rule(c.ruleMethod, "*").matches(r), c.matches)
            << c.ruleMethod << " vs " << c.requestMethod;
    }
    EXPECT_FALSE(rule("ANY", "*", /*enabled=*/false).matches(get));

    ASSERT_EQ(MockRule::methods.size(), 8u);
    const char* expected[] = {"ANY", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(MockRule::methods[i], expected[i]);
}

namespace {

// The matching loop exactly as designed, without any shortcut, over lower-cased code points.
bool referenceGlob(const std::string& patternText, const std::string& subjectText)
{
    std::u32string pattern = text::lowerCodePoints(patternText);
    std::u32string subject = text::lowerCodePoints(subjectText);
    std::size_t p = 0, s = 0, starP = std::u32string::npos, starS = 0;
    while (s < subject.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == subject[s])) {
            ++p;
            ++s;
        } else if (starP != std::u32string::npos) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

} // namespace

// The matcher cuts head and tail before its loop and falls back to code points at the first
// non-ASCII byte; a "*" in the subject must still be read the way the loop reads it (a facing
// "*" of the pattern stays a wildcard).
TEST(GlobTest, AgreesWithThePlainLoop)
{
    EXPECT_TRUE(Glob::matches("*b", "*ab")) << "a facing star stays a wildcard";
    EXPECT_TRUE(Glob::matches("*b", "xab"));
    EXPECT_TRUE(Glob::matches("*", "*ab")) << "a lone star matches a subject that starts with one";
    EXPECT_TRUE(Glob::matches("**", "*ab"));
    EXPECT_FALSE(Glob::matches("*c", "*ab"));
    EXPECT_TRUE(Glob::matches("shop.test/*", "shop.test/*x"));
    EXPECT_TRUE(Glob::matches("*", "a*b"));

    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    // ASCII letters in both cases, the two wildcards, "é"/"É", and KELVIN SIGN (lower-cases to
    // "k").
    const char* const pieces[] = {"a", "B", "k", "*", "?", "\xC3\xA9", "\xC3\x89", "\xE2\x84\xAA"};
    auto randomText = [&](bool forPattern, bool ascii) {
        std::string out;
        std::size_t length = next() % 8;
        for (std::size_t i = 0; i < length; ++i) {
            std::size_t choices = ascii ? 5 : 8;
            std::size_t piece = next() % choices;
            if (!forPattern && piece == 4)
                piece = 0; // a "?" in a subject is just another letter; keep subjects varied
            out += pieces[piece];
        }
        return out;
    };
    int disagreements = 0;
    for (int i = 0; i < 40000 && disagreements <= 5; ++i) {
        bool ascii = i % 2 == 0;
        std::string pattern = randomText(true, ascii || i % 3 == 0);
        std::string subject = randomText(false, ascii || i % 3 == 1);
        if (Glob::matches(pattern, subject) != referenceGlob(pattern, subject)) {
            ADD_FAILURE() << "pattern '" << pattern << "' subject '" << subject << "'";
            ++disagreements;
        }
    }
}
