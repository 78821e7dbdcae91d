// An event loop blocks in its own wait and runs asio only when asio has something to run. Each
// way work can reach a loop that sleeps must wake it: the loop's own jobs and timers, asio posts
// and timers made on any thread, a post made while the loop hands out socket events (outside
// any run of asio), and the group's shutdown. A way the loop missed would leave its work waiting
// for a wake that never comes, so each case waits for its work with a generous bound.
#include "QuillgateCore/net/EventLoopGroup.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace qg::net {
namespace {

using namespace std::chrono_literals;

// Counts eventfd readiness on the loop and, the first time, runs what it was given there.
struct EventWatcher : Poller::Watcher
{
    std::function<void()> onEvent;
    void pollerEvents(std::uint32_t) override
    {
        if (auto run = std::move(onEvent)) {
            onEvent = nullptr;
            run();
        }
    }
};

struct Descriptor
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Descriptor() { ::close(fd); }
};

// Runs on a loop that has had time to go to sleep; calls done() on the loop when the work ran.
using Way = std::function<void(EventLoop& loop, std::function<void()> done)>;

TEST(EventLoop, EveryWayOfGivingWorkWakesASleepingLoop)
{
    struct Case
    {
        const char* name;
        Way give;
    };
    const Case cases[] = {
        {"execute from another thread",
         [](EventLoop& loop, std::function<void()> done) { loop.execute(std::move(done)); }},
        {"schedule from another thread",
         [](EventLoop& loop, std::function<void()> done) { loop.schedule(5ms, std::move(done)); }},
        {"asio post on the executor from another thread",
         [](EventLoop& loop, std::function<void()> done) {
             asio::post(loop.executor(), std::move(done));
         }},
        {"asio timer armed on the loop",
         [](EventLoop& loop, std::function<void()> done) {
             loop.execute([&loop, done = std::move(done)] {
                 auto timer = std::make_shared<asio::steady_timer>(loop.context(), 5ms);
                 timer->async_wait([timer, done](const std::error_code& ec) {
                     if (!ec)
                         done();
                 });
             });
         }},
        // Socket events are handed out outside asio: what a watcher posts there must still
        // run, though nothing else is ready.
        {"asio post from a socket event",
         [](EventLoop& loop, std::function<void()> done) {
             auto descriptor = std::make_shared<Descriptor>();
             auto watcher = std::make_shared<EventWatcher>();
             watcher->onEvent = [&loop, done, descriptor, watcher] {
                 asio::post(loop.executor(), done);
             };
             std::promise<void> added;
             loop.execute([&loop, descriptor, watcher, &added] {
                 Poller::Token token;
                 EXPECT_FALSE(loop.poller().add(descriptor->fd, watcher, token));
                 added.set_value();
             });
             added.get_future().wait();
             std::this_thread::sleep_for(20ms); // asleep again
             const std::uint64_t one = 1;
             EXPECT_EQ(::write(descriptor->fd, &one, sizeof one), ssize_t(sizeof one));
         }},
    };
    for (const Case& c : cases) {
        EventLoopGroup group(1);
        EventLoop& loop = group.loop(0);
        std::this_thread::sleep_for(20ms); // the loop is blocked in its wait by now
        auto ran = std::make_shared<std::promise<bool>>();
        auto future = ran->get_future();
        c.give(loop, [ran, &loop] { ran->set_value(loop.inLoop()); });
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_TRUE(future.get()) << c.name << ": not on the loop's thread";
    }
}

TEST(EventLoop, ShutdownEndsASleepingLoop)
{
    auto ended = std::async(std::launch::async, [] {
        EventLoopGroup group(2);
        std::this_thread::sleep_for(20ms);
        group.shutdownGracefully();
    });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace qg::net
