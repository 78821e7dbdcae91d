#pragma once

#include <asio/io_context.hpp>

namespace asio::detail {
class scheduler_operation;
}

namespace qg::net {

// Lets an event loop block in a wait of its own (the Poller's) instead of in asio's reactor,
// while asio keeps serving the loop's timers, its few asio sockets and the handlers posted to
// it. asio's scheduler does not offer this: it wakes a thread blocked in its own reactor and no
// other, and it polls that reactor (one epoll_wait) on every pass, even for handlers alone. So
// this reaches into asio's scheduler (the private members are named by explicit instantiation,
// which the language exempts from access checks: a later asio that renames them fails to
// build, it does not misbehave). The members used, and the rule each keeps:
//   - the reactor's epoll descriptor, watched by the Poller: readable when an asio timer is
//     due, an asio socket is ready, or asio interrupts its reactor to hand over a post;
//   - the "task interrupted" flag, cleared under the scheduler's lock while the loop is about
//     to block (as asio clears it before blocking in its reactor), so that a post from another
//     thread interrupts the reactor and with it the loop's wait; set again on waking, so that
//     posts made while the loop works cost no system call;
//   - the position of the reactor in the handler queue, taken out while only handlers are run,
//     so that running them polls nothing.
// Loop thread only, and only between runs of the context, never inside one.
class SchedulerWait
{
  public:
    explicit SchedulerWait(asio::io_context& io);
    SchedulerWait(const SchedulerWait&) = delete;
    SchedulerWait& operator=(const SchedulerWait&) = delete;

    // The descriptor to watch for asio's own readiness.
    int reactorDescriptor() const noexcept { return reactorFd_; }

    // True (and from now on a post or stop() from anywhere interrupts the reactor) if nothing
    // but the reactor waits in the queue; false if handlers wait, which must run first.
    bool beginWait();
    // After the wait: posts from here on only queue.
    void endWait();

    // Runs the handlers already queued and any they queue in turn, without polling the
    // reactor. Rethrows what a handler throws, with the queue left whole.
    void runHandlers();

  private:
    asio::io_context& io_;
    void* scheduler_;
    asio::detail::scheduler_operation* taskOperation_;
    int reactorFd_;
};

} // namespace qg::net
