#pragma once

#include "QuillgateCore/net/Poller.h"
#include "QuillgateCore/net/SchedulerWait.h"
#include "QuillgateCore/net/TimeoutList.h"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace qg::net {

class Channel;

// One event-loop thread: an io_context run by exactly one thread. Every channel, timer and
// connection attempt bound to it runs its handlers on that thread, so their state needs no lock.
// execute() and schedule() may be called from any thread; the channel registry is loop-only.
// The thread blocks in the Poller's epoll_wait, which watches asio's reactor too: a turn with
// only sockets ready costs that one call, and asio is run only when it has something to run.
class EventLoop
{
  public:
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& context() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    // Loop thread only: where the loop's channels learn that their sockets are ready.
    Poller& poller() noexcept { return poller_; }

    // True on this loop's own thread.
    bool inLoop() const noexcept;

    // Runs the job on the loop thread, after the handlers already queued.
    void execute(std::function<void()> job);

    // Runs the job on the loop thread after the delay. Not cancellable: a job whose object is
    // gone must find that out itself (hold a weak_ptr). Delays too long for the clock wait as
    // long as the timer allows. Jobs pending when the group shuts down never run.
    void schedule(std::chrono::nanoseconds delay, std::function<void()> job);

    // Loop thread only. Connections with nothing to do, each until its idle time is up; under
    // descriptor pressure the oldest are closed early (expireOldest), so they must be the ones
    // whose closing costs a client nothing but a reconnect.
    TimeoutList& idleConnections() noexcept { return idle_; }
    // Loop thread only. Connections waiting for input that must arrive in time (a request head).
    TimeoutList& readDeadlines() noexcept { return readDeadlines_; }

    // Loop thread only: channels register here so a group shutdown can close them all.
    void track(const std::shared_ptr<Channel>& channel);
    // Loop thread only: closes every tracked channel at once (queued output is dropped).
    void abortAllChannels();

  private:
    friend class EventLoopGroup;

    // The thread's turns until the context is stopped.
    void run();

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    SchedulerWait scheduler_{io_};
    Poller poller_{scheduler_.reactorDescriptor()};
    // After io_: their timers go first, and entries destroyed with io_'s pending handlers find
    // themselves already unlinked.
    TimeoutList idle_{io_};
    TimeoutList readDeadlines_{io_};
    std::atomic<std::thread::id> threadId_{};
    std::vector<std::weak_ptr<Channel>> channels_;
    std::size_t compactAt_ = 64;
};

// A fixed set of event-loop threads. Accepted connections are spread over the loops round
// robin with next(). shutdownGracefully() closes every channel of every loop, lets the
// resulting close notifications run, then stops the loops and joins the threads; pending timers
// are dropped without running. The destructor does the same. Neither may be called from one of
// the group's own threads (the application's threads own the group).
class EventLoopGroup
{
  public:
    explicit EventLoopGroup(std::size_t threads);
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    std::size_t size() const noexcept { return loops_.size(); }
    EventLoop& loop(std::size_t index) noexcept { return *loops_[index]; }
    // Thread-safe round robin.
    EventLoop& next() noexcept;

    // Idempotent; blocks until every thread has ended.
    void shutdownGracefully();

  private:
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextIndex_{0};
    std::mutex shutdownLock_;
    bool shutDown_ = false;
};

// Inside a catch block on a loop thread: writes the exception's text to standard error in one
// line ("Quillgate: {where} failed and was skipped: {text}"), for failures the loop survives.
void reportDroppedException(std::string_view where) noexcept;

} // namespace qg::net
