#include "QuillgateCore/http/ReasonPhrase.h"

#include <gtest/gtest.h>

namespace {

TEST(ReasonPhrase, KnownCodesAndTheCodecsOwnWording)
{
    const struct
    {
        int code;
        const char* phrase;
    } cases[] = {
        {100, "Continue"},
        {102, "Processing"},
        {200, "OK"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {413, "Payload Too Large"},    // not the registry's "Content Too Large"
        {418, "I'm a teapot"},         // unassigned in the registry
        {422, "Unprocessable Entity"}, // not "Unprocessable Content"
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {510, "Not Extended"}, // the registry marks it obsolete
        {511, "Network Authentication Required"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qg::reasonPhrase(c.code), c.phrase) << c.code;
}

TEST(ReasonPhrase, UnknownCodesHaveNoPhrase)
{
    for (int code : {0, -200, 99, 103, 209, 299, 306, 419, 420, 425, 430, 509, 512, 599, 600, 1000})
        EXPECT_TRUE(qg::reasonPhrase(code).empty()) << code;
}

} // namespace
