/*
 * Pins down the parsing of comma-separated header values and of port numbers through tables of
 * input and expected result. Trimming comes first, the list walk hands out trimmed items, and the
 * token search compares whole items. The port cases stand apart and share nothing with the lists.
 */
#include "QuillgateCore/base/TokenList.h"

#include "QuillgateCore/base/Port.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using qg::text::forEachListItem;
using qg::text::listsToken;
using qg::text::trimSpacesAndTabs;

TEST(TokenList, TrimsOnlySpacesAndTabs)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {" \tgzip\t ", "gzip"},
        {"a b", "a b"},                     // inner blanks stay
        {"\r\nclose\r\n", "\r\nclose\r\n"}, // line breaks are not optional white space
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimSpacesAndTabs(c.in), c.out) << '"' << c.in << '"';
}

// A value with n commas gives n + 1 items, so the empty string still gives one empty item and " ,
// " gives two. Callers that want no empty items have to skip them themselves.
TEST(TokenList, VisitsEveryItemTrimmedEmptyOnesIncluded)
{
    const struct
    {
        const char* value;
        std::vector<std::string> items;
    } cases[] = {
        {"gzip, deflate;q=0.5 ,br", {"gzip", "deflate;q=0.5", "br"}},
        {"a,,b", {"a", "", "b"}},
        {" , ", {"", ""}},
        {"", {""}},
        {"one", {"one"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        // The items arrive as views and are copied into strings to compare with the expected list.
        forEachListItem(c.value, [&](std::string_view item) { seen.emplace_back(item); });
        EXPECT_EQ(seen, c.items) << '"' << c.value << '"';
    }
}

TEST(TokenList, FindsATokenIgnoringAsciiCaseButNotAsAPartOfAnother)
{
    const struct
    {
        const char* value;
        const char* token;
        bool listed;
    } cases[] = {
        {"gzip, Chunked", "chunked", true},
        {"chunked", "chunked", true},
        {"keep-alive,\tCLOSE ", "close", true},
        {"notchunked", "chunked", false},
        {"chunked-ext", "chunked", false},
        {"chunked;x=1", "chunked", false}, // a token with parameters is another item
        {"", "close", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listsToken(c.value, c.token), c.listed) << c.value << " / " << c.token;
}

TEST(Port, RangeAndDigitsOnly)
{
    // Zero counts as a valid port number. The argument has to be wider than 16 bits, or 65536
    // would wrap to 0 and pass.
    EXPECT_TRUE(qg::isPortNumber(0));
    EXPECT_TRUE(qg::isPortNumber(65535));
    EXPECT_FALSE(qg::isPortNumber(-1));
    EXPECT_FALSE(qg::isPortNumber(65536));

    const struct
    {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"0", 0},
        {"9090", 9090},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt}, // overflow, not a wrapped value
        {"-1", std::nullopt},
        {"+80", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8o", std::nullopt},
        {"", std::nullopt},
    };
    // The whole text must be digits: "8o" is refused although it starts with one, and neither a
    // sign nor a blank is skipped.
    for (const auto& c : cases)
        EXPECT_EQ(qg::parsePort(c.text), c.port) << '"' << c.text << '"';
}

} // namespace
