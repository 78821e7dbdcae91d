#include "QuillgateCore/inspect/JSONPretty.h"

#include "JSONPrettyReference.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using qg::JSONPretty::format;

TEST(JSONPretty, LaysOutJSON)
{
    const struct
    {
        const char* input;
        const char* expected;
    } cases[] = {
        // members and elements one per line, nested containers indented once per level
        {R"({"a":1,"b":[true,null],"c":{"d":"x"}})",
         "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ],\n  \"c\": {\n    \"d\": \"x\"\n  "
         "}\n}"},
        // existing layout is replaced, white space inside strings is kept
        {"{ \"a b\" :\n\t\"c\td  e\" ,\r\n \"f\": -1.5e3 }",
         "{\n  \"a b\": \"c\td  e\",\n  \"f\": -1.5e3\n}"},
        // empty containers stay on one line, also with white space inside
        {"[]", "[]"},
        {"{ \n }", "{}"},
        {R"({"a":[ ],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        // brackets and separators inside strings are text; an escaped quote does not end it
        {R"(["say \"hi\", {x}: [y]"])", "[\n  \"say \\\"hi\\\", {x}: [y]\"\n]"},
        // an escaped backslash does end before the closing quote
        {R"({"p":"c:\\","q":"\\\""})", "{\n  \"p\": \"c:\\\\\",\n  \"q\": \"\\\\\\\"\"\n}"},
        // text outside ASCII passes through, in strings and out
        {"{\"é\":\"日本\",\"n\":π}", "{\n  \"é\": \"日本\",\n  \"n\": π\n}"},
        // mismatched brackets are not an empty container
        {"{]", "{\n  \n]"},
        // surplus closings are written at level 0 and do not fail the result
        {"[1]]", "[\n  1\n]\n]"},
        {"]{}", "\n]{}"},
        // single-quoted "strings" are not strings: the rules drop the space in them
        {"{'a':'b c'}", "{\n  'a': 'bc'\n}"},
    };
    for (const auto& c : cases) {
        const auto out = format(c.input, "  ");
        ASSERT_TRUE(out.has_value()) << c.input;
        EXPECT_EQ(*out, c.expected) << c.input;
    }
}

TEST(JSONPretty, GivesNothingForTextThatCannotBeLaidOut)
{
    const char* cases[] = {
        "",             // empty
        "   \n",        // no container
        "42",           // a bare number
        "\"[1,2]\"",    // a container only inside a string
        "{\"a\":\"b}",  // ends inside a string
        "[\"a\\",       // ends on an escape inside a string
        "[\"a\\\"]",    // the closing quote is escaped
        "{\"a\":[1,2}", // a container left open
        "[[]",          // an empty container does not close the outer one
    };
    for (const char* input : cases)
        EXPECT_FALSE(format(input, "  ").has_value()) << '"' << input << '"';
}

TEST(JSONPretty, UsesTheGivenIndentPerLevel)
{
    EXPECT_EQ(format("[[[1]]]", "\t"), "[\n\t[\n\t\t[\n\t\t\t1\n\t\t]\n\t]\n]");
    EXPECT_EQ(format("{\"a\":[1,2]}", ""), "{\n\"a\": [\n1,\n2\n]\n}");
    // going deeper after coming back up reuses the indent correctly
    EXPECT_EQ(format("[[[[0]]],[1]]", "--"),
              "[\n--[\n----[\n------[\n--------0\n------]\n----]\n--],\n--[\n----1\n--]\n]");
}

TEST(JSONPretty, GivesUpOnLayoutsThatWouldExplode)
{
    // 1,000 levels lay out to about 2 MB: fine.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    const auto out = format(deep, "  ");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out, qg::testing::referenceJSONPretty(deep, "  "));

    // 100,000 levels would need about 20 GB of indents: nothing, and at once.
    const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(format(bomb, "  ").has_value());
    EXPECT_FALSE(format("{\"a\":" + bomb + "}", "\t").has_value());
}

// The formatter scans strings several bytes at a time; compare it with the plain rules on many
// short texts built from the bytes that matter, so every byte lands at every offset of a word.
TEST(JSONPretty, AgreesWithThePlainRulesOnGeneratedText)
{
    const std::string alphabet = "{}[]\"\\,: \t\nab1\xc3\xa9";
    std::mt19937 random(20261218);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t length = random() % 40;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        // long plain runs inside strings exercise the word-at-a-time scan
        if (round % 3 == 0)
            text.insert(random() % (text.size() + 1), std::string(random() % 24, 'x'));
        EXPECT_EQ(format(text, "  "), qg::testing::referenceJSONPretty(text, "  ")) << text;
        if (HasFailure())
            break;
    }
}

} // namespace
