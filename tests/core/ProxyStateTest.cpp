#include "QuillgateCore/model/ProxyState.h"

#include "Requests.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace qg;

namespace {

using qg::test::anyMethodRule;

CapturedRequest get(std::string host, std::string path)
{
    CapturedRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = std::move(host);
    r.port = 80;
    r.path = std::move(path);
    return r;
}

} // namespace

TEST(ProxyStateTest, SnapshotsStayAsTaken)
{
    auto state = std::make_shared<ProxyState>(ProxyConfiguration{},
                                              std::vector<MockRule>{anyMethodRule("a", "*")});
    auto configuration = state->configurationSnapshot();
    auto rules = state->mockRulesSnapshot();
    ProxyConfiguration copy = state->configuration();

    ProxyConfiguration changed;
    changed.port = 8081;
    changed.focusHosts = {"shop.test"};
    state->setConfiguration(changed);
    state->setMockRules({});

    EXPECT_EQ(configuration->port, 9090) << "a snapshot never changes";
    EXPECT_EQ(copy.port, 9090);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(state->configuration(), changed);
    EXPECT_TRUE(state->mockRules().empty());
    EXPECT_TRUE(state->configurationSnapshot()->isFocused("api.shop.test"));

    // Two snapshots of an unchanged value share it.
    EXPECT_EQ(state->mockRulesSnapshot(), state->mockRulesSnapshot());
}

TEST(ProxyStateTest, FirstMatchingRuleInListOrder)
{
    auto state = std::make_shared<ProxyState>(
        ProxyConfiguration{},
        std::vector<MockRule>{anyMethodRule("disabled", "*", false),
                              anyMethodRule("users", "shop.test/users/*"),
                              anyMethodRule("all", "*"),
                              anyMethodRule("users again", "shop.test/users/*")});
    auto hit = state->firstMatchingRule(get("shop.test", "/users/1"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->name, "users")
        << "the disabled rule is skipped and the earlier of two matches wins";

    hit = state->firstMatchingRule(get("other.test", "/"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->name, "all");

    state->setMockRules(
        {anyMethodRule("users", "shop.test/users/*"), anyMethodRule("off", "*", false)});
    EXPECT_FALSE(state->firstMatchingRule(get("other.test", "/")));
    state->setMockRules({});
    EXPECT_FALSE(state->firstMatchingRule(get("shop.test", "/users/1")));
}

// Readers match and copy while a writer keeps replacing both values; run under ThreadSanitizer
// (label threads) this shows that snapshots need no lock beyond the short hold taking them.
TEST(ProxyStateTest, ConcurrentReadersAndWriter)
{
    ProxyConfiguration initial;
    initial.port = 9000;
    auto state = std::make_shared<ProxyState>(initial, std::vector<MockRule>{});
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::atomic<long> reads{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            auto request = get("shop.test", "/x");
            while (!stop.load(std::memory_order_relaxed)) {
                auto configuration = state->configurationSnapshot();
                // Every configuration the writer stores has port == 9000 + size of focusHosts.
                if (configuration->port !=
                    9000 + static_cast<std::int64_t>(configuration->focusHosts.size()))
                    ++inconsistent;
                // In each stored list the first rule is enabled exactly in even generations, so a
                // hit on the second rule from an even generation means a torn list.
                auto hit = state->firstMatchingRule(request);
                if (hit && hit->name.starts_with("second ") &&
                    std::stoi(hit->name.substr(7)) % 2 == 0)
                    ++inconsistent;
                (void)state->mockRules();
                ++reads;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            ProxyConfiguration c = state->configuration();
            c.focusHosts.assign(static_cast<std::size_t>(i % 7), "shop.test");
            c.port = 9000 + static_cast<std::int64_t>(c.focusHosts.size());
            state->setConfiguration(c);
            std::string g = std::to_string(i);
            state->setMockRules(
                {anyMethodRule("first " + g, "*", i % 2 == 0), anyMethodRule("second " + g, "*")});
        }
    });
    writer.join();
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(reads.load(), 0);
}
