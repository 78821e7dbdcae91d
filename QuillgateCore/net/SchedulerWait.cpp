#include "QuillgateCore/net/SchedulerWait.h"

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/version.hpp>

#if !defined(ASIO_HAS_EPOLL) || ASIO_VERSION < 102200
#error "SchedulerWait knows the epoll reactor and the scheduler of asio 1.22"
#endif

namespace qg::net {
namespace {

using asio::detail::epoll_reactor;
using asio::detail::scheduler;

// Names a private member through an explicit instantiation, the one place where the language
// does not check access: get(Tag{}) gives the pointer to the member.
template <typename Tag, auto Member> struct Reach
{
    friend auto get(Tag) { return Member; }
};

struct SchedulerMutex
{
    friend auto get(SchedulerMutex);
};
struct SchedulerTaskOperation
{
    friend auto get(SchedulerTaskOperation);
};
struct SchedulerTaskInterrupted
{
    friend auto get(SchedulerTaskInterrupted);
};
struct SchedulerQueue
{
    friend auto get(SchedulerQueue);
};
struct ReactorEpollDescriptor
{
    friend auto get(ReactorEpollDescriptor);
};

template struct Reach<SchedulerMutex, &scheduler::mutex_>;
template struct Reach<SchedulerTaskOperation, &scheduler::task_operation_>;
template struct Reach<SchedulerTaskInterrupted, &scheduler::task_interrupted_>;
template struct Reach<SchedulerQueue, &scheduler::op_queue_>;
template struct Reach<ReactorEpollDescriptor, &epoll_reactor::epoll_fd_>;

scheduler& schedulerOf(void* p)
{
    return *static_cast<scheduler*>(p);
}

using Lock = asio::detail::conditionally_enabled_mutex::scoped_lock;

} // namespace

SchedulerWait::SchedulerWait(asio::io_context& io) : io_(io)
{
    // io_context's implementation is its scheduler, kept in its service registry; the reactor
    // becomes the scheduler's task (first in its queue) as soon as it exists.
    scheduler& s = asio::use_service<scheduler>(io);
    epoll_reactor& reactor = asio::use_service<epoll_reactor>(io);
    s.init_task();
    scheduler_ = &s;
    taskOperation_ = &(s.*get(SchedulerTaskOperation{}));
    reactorFd_ = reactor.*get(ReactorEpollDescriptor{});
}

bool SchedulerWait::beginWait()
{
    scheduler& s = schedulerOf(scheduler_);
    Lock lock(s.*get(SchedulerMutex{}));
    auto& queue = s.*get(SchedulerQueue{});
    // Between runs the reactor is always queued, and first: what follows it are handlers.
    if (queue.front() != taskOperation_ ||
        asio::detail::op_queue_access::next(taskOperation_) != nullptr)
        return false;
    s.*get(SchedulerTaskInterrupted{}) = false;
    return true;
}

void SchedulerWait::endWait()
{
    scheduler& s = schedulerOf(scheduler_);
    Lock lock(s.*get(SchedulerMutex{}));
    s.*get(SchedulerTaskInterrupted{}) = true;
}

void SchedulerWait::runHandlers()
{
    scheduler& s = schedulerOf(scheduler_);
    bool taken = false;
    {
        Lock lock(s.*get(SchedulerMutex{}));
        auto& queue = s.*get(SchedulerQueue{});
        if (queue.front() == taskOperation_) {
            queue.pop();
            taken = true;
        }
    }
    // Handed back however the handlers end, at the queue's end as after a reactor run; the
    // flag stays set meanwhile, as while asio runs its reactor.
    struct PutBack
    {
        scheduler& s;
        asio::detail::scheduler_operation* task;
        bool taken;
        ~PutBack()
        {
            if (!taken)
                return;
            Lock lock(s.*get(SchedulerMutex{}));
            (s.*get(SchedulerQueue{})).push(task);
        }
    } putBack{s, taskOperation_, taken};
    io_.poll();
}

} // namespace qg::net
