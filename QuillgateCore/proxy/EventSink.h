#pragma once

#include "QuillgateCore/model/Models.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace qg {

// Carries transaction events from the event-loop threads to their one consumer. One per
// ProxyServer, kept across restarts; hold it by std::shared_ptr.
//
// The consumer's way (setConsumer/take): events wait in one bounded queue that the consumer
// drains on its own thread, at its own cadence. A loop calls wake when it queues an event while
// the consumer is not busy, and then not again until the consumer has drained the queue: one
// wake per drain, however many events and loops there are meanwhile, so a burst costs the
// consumer one hand-off, not one per event. wake runs on a loop thread without the lock held
// and must return quickly (notify a condition, post to an event loop).
//
// The bound: at most kMaxQueued events wait. A full queue never blocks a loop and never loses
// an outcome: a `started` that finds it full is dropped (its `updated` follows, and replaces
// it wherever it would have been shown), while every `updated` is queued. What stays unbounded
// is therefore only the final updates of transactions that ended while the consumer was away,
// one per transaction, never a second copy.
//
// The handler's way (setHandler), kept for the window's model and the headless command: the
// handler is called on the loop thread for each event, never with the lock held, and must hand
// the event to its own thread. A handler and a consumer do not coexist: setting one removes the
// other. Every member may be called from any thread.
class EventSink
{
  public:
    using Handler = std::function<void(const HTTPTransactionEvent&)>;
    using Wake = std::function<void()>;
    static constexpr std::size_t kMaxQueued = 65536;

    EventSink() = default;
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // An empty handler removes the current one. A handler that does nothing with started
    // events says so, and they are not even made: each is a copy of its transaction.
    void setHandler(Handler handler, bool wantsStarted = true);
    // Events from now on queue for take(); an empty wake removes the consumer and drops what
    // waits. wantsStarted as for setHandler.
    void setConsumer(Wake wake, bool wantsStarted = true);
    // Moves up to `most` waiting events, oldest first, to the end of into; returns how many.
    // Once it leaves the queue empty the consumer counts as drained: the next event wakes it.
    std::size_t take(std::vector<HTTPTransactionEvent>& into, std::size_t most);

    void emit(HTTPTransactionEvent event) const;
    // Emits started(transaction) unless the handler has no use for it.
    void emitStarted(const HTTPTransaction& transaction) const;

  private:
    mutable std::mutex lock_;
    // Shared so that emit() copies a pointer, not the callable, under the lock.
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<const Wake> wake_;
    mutable std::deque<HTTPTransactionEvent> queue_;
    mutable bool busy_ = false; // woken, and the queue not drained since
    std::atomic<bool> wantsStarted_{true};
};

} // namespace qg
