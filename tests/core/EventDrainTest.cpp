// The headless drain's gathering: how long it lets events gather next, from what the last one
// brought. Events hold their bodies while they wait, so a gathering must stop growing once what
// it brings is large in bytes, not only in count.
#include "EventDrain.h"

#include <chrono>
#include <cstddef>
#include <gtest/gtest.h>

namespace qg::cli {
namespace {

using namespace std::chrono_literals;

TEST(EventDrain, TheNextGatheringFollowsWhatTheLastOneBrought)
{
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case
    {
        const char* name;
        std::chrono::milliseconds gather;
        std::size_t events;
        std::size_t bodyBytes;
        std::chrono::milliseconds maxGather;
        std::chrono::milliseconds next;
    };
    const Case cases[] = {
        {"few small events: it grows", 8ms, 10, 1000, 100ms, 16ms},
        {"grown to the limit: it stays there", 80ms, 10, 1000, 100ms, 100ms},
        {"the session's lower limit", 16ms, 10, 1000, 20ms, 20ms},
        {"many events: it shrinks", 40ms, 300, 0, 100ms, 20ms},
        {"shrunk to the floor: it stays there", 2ms, 5000, 0, 100ms, 2ms},
        // 1 MiB bodies at a few thousand a second: a grown gathering held hundreds of them.
        {"few events with large bodies: it shrinks", 40ms, 100, 100 * kMiB, 100ms, 20ms},
        {"just short of the byte bound: it grows", 4ms, 7, 8 * kMiB - 1, 100ms, 8ms},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventDrain::nextGather(c.gather, c.events, c.bodyBytes, c.maxGather), c.next)
            << c.name;
}

} // namespace
} // namespace qg::cli
