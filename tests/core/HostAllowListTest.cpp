#include "QuillgateCore/model/HostAllowList.h"

#include <gtest/gtest.h>

namespace qg {
namespace {

TEST(HostAllowList, EmptyListAllowsEveryHost)
{
    HostAllowList none;
    EXPECT_TRUE(none.allowsEveryHost());
    EXPECT_TRUE(none.allows("anything.example"));
    EXPECT_TRUE(none.allows(""));
}

TEST(HostAllowList, HostsMustMatchSomePattern)
{
    const HostAllowList list({"127.0.0.1", "*.shop.test", "https://api.test:8443/x"});
    const struct
    {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},  // another loopback address is another host
        {"127.0.0.10", false}, // no prefix matching on addresses
        {"a.shop.test", true},
        {"shop.test", false},    // "*." needs a label in front
        {"API.test", true},      // the typed URL is reduced to its host; case ignored
        {"sub.api.test", true},  // a pattern without "*" covers its subdomains
        {"evilapi.test", false}, // ... at a label boundary only
        {"api.test.evil", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.allows(c.host), c.allowed) << c.host;
}

TEST(HostAllowList, RefusalTextNamesTheHost)
{
    EXPECT_EQ(HostAllowList::refusalText("example.invalid"),
              "Quillgate is not allowed to reach example.invalid");
}

} // namespace
} // namespace qg
