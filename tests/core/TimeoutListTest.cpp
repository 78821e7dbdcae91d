// The per-loop deadline list: order by deadline whatever the order of adding, early expiry of
// the oldest (descriptor pressure), re-adding moves an entry, and entries or lists that go first
// leave nothing dangling. Driven by a bare io_context, on this thread.
#include "QuillgateCore/net/TimeoutList.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qg::net {
namespace {

using namespace std::chrono_literals;

struct Named
{
    Named(std::string name, std::vector<std::string>& log)
        : entry([this, &log] { log.push_back(this->name); }), name(std::move(name))
    {
    }
    TimeoutList::Entry entry;
    std::string name;
};

TEST(TimeoutList, ExpiresByDeadlineAndLetsGoOfWhatLeaves)
{
    asio::io_context io;
    std::vector<std::string> log;
    TimeoutList list(io);
    Named a("a", log), b("b", log), c("c", log), d("d", log);
    list.add(b.entry, 20min);
    list.add(c.entry, 30min);
    list.add(a.entry, 10min); // added last, due first
    list.add(d.entry, 40min);
    // None was added an hour ago: an early expiry that spares the young takes none.
    EXPECT_EQ(list.expireOldest(4, TimeoutList::Clock::now() - 1h), 0u);

    EXPECT_EQ(list.expireOldest(2), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(a.entry.linked());
    EXPECT_TRUE(c.entry.linkedTo(list));

    list.add(c.entry, 50min); // re-added: now after d
    {
        Named gone("gone", log);
        list.add(gone.entry, 1min);
    } // destroyed while linked: unlinks itself
    EXPECT_EQ(list.expireOldest(10), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_TRUE(list.empty());

    // A due entry expires through the list's timer; one unlinked before never does.
    log.clear();
    list.add(a.entry, 0s);
    list.add(b.entry, 0s);
    b.entry.unlink();
    // Waits cancelled by earlier re-arms complete first, then the timer's own.
    while (log.empty() && io.run_one() > 0) {
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));

    // A list that goes first leaves its entries unlinked.
    auto shortLived = std::make_unique<TimeoutList>(io);
    shortLived->add(c.entry, 1min);
    shortLived.reset();
    EXPECT_FALSE(c.entry.linked());
}

} // namespace
} // namespace qg::net
