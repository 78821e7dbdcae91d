#include "QuillgateCore/inspect/JSONSyntax.h"

#include "QuillgateCore/inspect/JSONPretty.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using qg::JSONSyntax::TokenKind;
using qg::JSONSyntax::tokens;

// Each token as its text and a letter for its kind, so a row reads like the input.
std::string described(std::string_view text)
{
    std::string out;
    for (const auto& token : tokens(text)) {
        static constexpr char kLetters[] = {'K', 'S', 'N', 'L', 'P'};
        if (!out.empty())
            out += ' ';
        out += kLetters[static_cast<int>(token.kind)];
        out += '(';
        out += text.substr(token.start, token.length);
        out += ')';
    }
    return out;
}

TEST(JSONSyntax, KindsOfTokens)
{
    const struct
    {
        const char* input;
        const char* expected;
    } cases[] = {
        // a member: key, colon, value; the comma and braces are punctuation
        {R"({"a":1,"b":"x"})", "P({) K(\"a\") P(:) N(1) P(,) K(\"b\") P(:) S(\"x\") P(})"},
        // a string is a key only when a colon follows, also after white space and line breaks
        {"{\"k\" \n : \"v\"}", "P({) K(\"k\") P(:) S(\"v\") P(})"},
        // strings in arrays are values
        {R"(["a","b"])", "P([) S(\"a\") P(,) S(\"b\") P(])"},
        // an escaped quote does not end a string, an escaped backslash does not escape the quote
        {R"({"q\"":"c:\\"})", "P({) K(\"q\\\"\") P(:) S(\"c:\\\\\") P(})"},
        // numbers with sign, fraction and exponent; literals
        {"[-1.5e+3,0,true,false,null]",
         "P([) N(-1.5e+3) P(,) N(0) P(,) L(true) P(,) L(false) P(,) L(null) P(])"},
        // words that only begin like a literal or a number are nothing
        {"[nullable,truex,e5,-]", "P([) P(,) P(,) P(,) P(])"},
        // brackets inside a string are text
        {R"(["{[:,]}"])", "P([) S(\"{[:,]}\") P(])"},
        // a string the text ends inside runs to the end
        {R"({"a":"unterminated)", "P({) K(\"a\") P(:) S(\"unterminated)"},
        // an escape at the very end does not read past the text
        {"[\"ab\\", "P([) S(\"ab\\)"},
        // text outside ASCII stays inside its string, in code units
        {"{\"é\":\"日本\"}", "P({) K(\"é\") P(:) S(\"日本\") P(})"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(described(c.input), c.expected) << c.input;
}

// The view colours the shown text, which is UTF-16: the same tokens at the same code units.
TEST(JSONSyntax, Utf16TextGivesTheSameTokens)
{
    const std::u16string text = u"{\"é\": [1, \"日本\", null]}";
    const std::string utf8 = "{\"e\": [1, \"ab\", null]}"; // one code unit per character
    EXPECT_EQ(tokens(text), tokens(utf8));
}

// Laid-out text keeps its kinds: the pretty printer's output tokenizes like its input.
TEST(JSONSyntax, PrettyTextHasTheSameKinds)
{
    const std::string compact = R"({"a":[1,{"b":null}],"c":"d"})";
    const std::string pretty = *qg::JSONPretty::format(compact, "  ");
    std::vector<TokenKind> before;
    std::vector<TokenKind> after;
    for (const auto& t : tokens(compact))
        before.push_back(t.kind);
    for (const auto& t : tokens(pretty))
        after.push_back(t.kind);
    EXPECT_EQ(before, after);
}

} // namespace
