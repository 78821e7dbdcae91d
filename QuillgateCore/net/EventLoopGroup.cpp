#include "QuillgateCore/net/EventLoopGroup.h"

#include "QuillgateCore/net/Channel.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <string>
#include <unistd.h>

namespace qg::net {

EventLoop::EventLoop() : work_(asio::make_work_guard(io_))
{
    // asio makes a loop's reactor (an epoll descriptor, an eventfd and a timerfd) on the first
    // socket or timer; made here, it cannot fail later when the process is out of descriptors.
    asio::ip::tcp::socket warmUp(io_);
    asio::steady_timer warmUpTimer(io_);
}

void EventLoop::run()
{
    poller_.dispatch();    // what a handler that threw left of the last turn
    bool asioReady = true; // whatever was queued before the thread started, or left by a throw
    while (!io_.stopped()) {
        if (asioReady) {
            asioReady = false;
            io_.poll(); // its reactor's timers and sockets, and the handlers they make
            continue;
        }
        if (!scheduler_.beginWait()) {
            scheduler_.runHandlers();
            continue;
        }
        // A stop() from here on interrupts the reactor, which ends the wait.
        if (io_.stopped()) {
            scheduler_.endWait();
            break;
        }
        asioReady = poller_.wait(-1);
        scheduler_.endWait();
        poller_.dispatch();
    }
}

bool EventLoop::inLoop() const noexcept
{
    return threadId_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void EventLoop::execute(std::function<void()> job)
{
    asio::post(io_, std::move(job));
}

void EventLoop::schedule(std::chrono::nanoseconds delay, std::function<void()> job)
{
    using Clock = asio::steady_timer::clock_type;
    execute([this, delay, job = std::move(job)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(io_);
        const auto now = Clock::now();
        if (delay.count() < 0)
            delay = std::chrono::nanoseconds(0);
        // Adding a delay near the clock's limit would overflow: wait as long as it allows.
        if (delay > Clock::time_point::max() - now)
            timer->expires_at(Clock::time_point::max());
        else
            timer->expires_at(now + std::chrono::duration_cast<Clock::duration>(delay));
        timer->async_wait([timer, job = std::move(job)](const std::error_code& ec) {
            if (ec)
                return;
            job();
        });
    });
}

void EventLoop::track(const std::shared_ptr<Channel>& channel)
{
    channels_.push_back(channel);
    if (channels_.size() >= compactAt_) {
        std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
        compactAt_ = std::max<std::size_t>(64, channels_.size() * 2);
    }
}

void EventLoop::abortAllChannels()
{
    auto channels = std::move(channels_);
    channels_.clear();
    for (auto& weak : channels)
        if (auto channel = weak.lock())
            channel->abort();
}

EventLoopGroup::EventLoopGroup(std::size_t threads)
{
    threads = std::max<std::size_t>(1, threads);
    for (std::size_t i = 0; i < threads; ++i)
        loops_.push_back(std::make_unique<EventLoop>());
    try {
        for (auto& loop : loops_) {
            EventLoop* raw = loop.get();
            threads_.emplace_back([raw] {
                raw->threadId_.store(std::this_thread::get_id());
                // Handlers are written not to throw; should one fail anyway (memory
                // exhaustion), only its own connection is lost and the loop keeps serving the
                // others. Said on standard error, so the failure does not pass unseen.
                while (true) {
                    try {
                        raw->run();
                        return; // stopped
                    } catch (...) {
                        reportDroppedException("an event-loop handler");
                    }
                }
            });
        }
    } catch (...) {
        // Out of threads part way: the loops already running must end before they are freed.
        for (auto& loop : loops_) {
            loop->work_.reset();
            loop->io_.stop();
        }
        for (auto& thread : threads_)
            thread.join();
        throw;
    }
}

void reportDroppedException(std::string_view where) noexcept
{
    std::string line = "Quillgate: ";
    try {
        line += where;
        line += " failed and was skipped: ";
        try {
            throw;
        } catch (const std::exception& error) {
            line += error.what();
        } catch (...) {
            line += "unknown exception";
        }
        line += '\n';
    } catch (...) {
        line = "Quillgate: an event-loop handler failed and was skipped\n";
    }
    // One write, so lines from several loops do not interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

EventLoopGroup::~EventLoopGroup()
{
    shutdownGracefully();
}

EventLoop& EventLoopGroup::next() noexcept
{
    return *loops_[nextIndex_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoopGroup::shutdownGracefully()
{
    std::lock_guard guard(shutdownLock_);
    if (shutDown_)
        return;
    shutDown_ = true;

    const bool onOwnThread =
        std::any_of(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->inLoop(); });
    if (!onOwnThread) {
        // Round one closes every channel; the close notifications it queues (and the partner
        // closes those cause, all on the same loop) run in the rounds after it.
        for (int round = 0; round < 3; ++round) {
            std::vector<std::future<void>> done;
            for (auto& loop : loops_) {
                auto promise = std::make_shared<std::promise<void>>();
                done.push_back(promise->get_future());
                EventLoop* raw = loop.get();
                loop->execute([raw, promise, round] {
                    if (round == 0)
                        raw->abortAllChannels();
                    promise->set_value();
                });
            }
            for (auto& f : done)
                f.wait();
        }
    }
    for (auto& loop : loops_) {
        loop->work_.reset();
        loop->io_.stop();
    }
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach(); // the last owner let go on a loop thread: it ends on its own
        else if (thread.joinable())
            thread.join();
    }
}

} // namespace qg::net
