#pragma once

#include "QuillgateCore/model/Models.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qg {

// Carries transaction events from the event-loop threads to their one consumer. One per
// ProxyServer, kept across restarts; hold it by std::shared_ptr. Every consumer (the window's
// inbox, the headless command's output) uses the same contract: setConsumer, then take.
//
// Lanes: each thread that emits (in the proxy, each event-loop thread) has a lane of its own,
// a queue with its own lock that only that thread and the consumer take. Loops therefore never
// wait for one another, and the consumer holds a lane's lock only to swap that lane's queue out.
// A transaction lives on one loop, so its `started` and its `updated` share a lane and keep
// their order; take merges the lanes by time (see take).
//
// Waking: the consumer drains on its own thread, at its own cadence. A loop calls wake when it
// queues an event while the consumer is not busy, and then no loop calls it again until the
// consumer has drained every lane: one wake per drain, however many events and loops there are
// meanwhile. A consumer that waits a moment after a wake before it takes (as the headless
// command does) is therefore woken at most once per such moment, and never once per event.
// wake runs on a loop thread without any lock held and must return quickly (notify a
// condition, post to an event loop).
//
// The bound: at most kMaxQueued events wait in one lane. A full lane never blocks its loop and
// never loses an outcome: a `started` that finds it full is dropped (its `updated` follows, and
// replaces it wherever it would have been shown), while every `updated` is queued. What stays
// unbounded is therefore only the final updates of transactions that ended while the consumer
// was away, one per transaction, never a second copy.
//
// Giving back: a consumer that keeps no record (the headless command's output) takes a Batch
// and gives it back when done. Each record then goes back to the lane it came from and is freed
// by that lane's thread with its next event: records are made and freed on the same thread,
// which the allocator serves from its per-thread caches; freed on the consumer's thread, every
// record took the allocator's locks on both sides and left the loops' caches empty. A loop
// that has gone quiet holds what came back to it until its next event: at most what was taken
// from it since its last one.
//
// Every member may be called from any thread.
class EventSink
{
    struct Lane;

  public:
    using Wake = std::function<void()>;
    static constexpr std::size_t kMaxQueued = 65536;

    // What take moved out: the events, in order as take gives them, and the lane of each. The
    // consumer may move from the events but not add, remove or reorder them.
    class Batch
    {
      public:
        std::vector<HTTPTransactionEvent> events;

      private:
        friend class EventSink;
        std::vector<std::shared_ptr<Lane>> lanes_;
        std::vector<std::uint32_t> laneOf_; // per event, an index into lanes_
    };

    EventSink();
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // Events from now on queue for take(); an empty wake removes the consumer and drops what
    // waits (without a consumer, events are not kept). A consumer that does nothing with
    // started events says so, and they are not even made: each is a copy of its transaction.
    // A consumer that shows WebSocket messages as they pass asks for `messages` events (one
    // per batch); every other one finds them all in the final update.
    void setConsumer(Wake wake, bool wantsStarted = true, bool wantsMessages = false);
    // Moves up to `most` waiting events to the end of into, oldest first: the lanes are merged
    // by when each event happened (a started's start, an updated's completion), so events of
    // different loops come in the order they happened, as near as the moment of the take, and
    // each lane's own events always in the order they were queued. Returns how many. Once a
    // take leaves every lane empty the consumer counts as drained: the next event wakes it.
    std::size_t take(std::vector<HTTPTransactionEvent>& into, std::size_t most);
    // The same, into a batch that remembers where its events came from.
    std::size_t take(Batch& into, std::size_t most);
    // Hands the batch's events back to the lanes they came from, to be freed there; empties
    // the batch. Events of a lane whose thread has ended are freed here.
    void giveBack(Batch& spent);

    void emit(HTTPTransactionEvent event) const;
    // Emits started(transaction) unless the consumer has no use for it.
    void emitStarted(const HTTPTransaction& transaction) const;
    bool wantsMessages() const noexcept { return wantsMessages_.load(std::memory_order_relaxed); }

    // Where the exchanges stream the bodies they capture while a session is written (the
    // consumer's writer), or none: bodies then stay whole in their records. Read by an exchange
    // only once its body outgrows a chunk (CapturedBody), so small exchanges never touch it.
    void setBodySpool(std::shared_ptr<BodySpool> spool) { bodySpool_.store(std::move(spool)); }
    std::shared_ptr<BodySpool> bodySpool() const { return bodySpool_.load(); }

  private:
    struct ThreadCache;
    std::size_t take(std::vector<HTTPTransactionEvent>& into, std::size_t most, Batch* batch);
    // The calling thread's lane, made on its first event.
    Lane& laneOfThisThread() const;

    const std::uint64_t id_; // never reused, so a thread's cached lane cannot name another sink
    mutable std::mutex lanesLock_; // guards lanes_ and wake_; held by take for its whole drain
    mutable std::vector<std::shared_ptr<Lane>> lanes_; // in the order they were made
    std::shared_ptr<const Wake> wake_;                 // what a new lane starts with
    // Woken and not drained since: no loop wakes the consumer again meanwhile.
    mutable std::atomic<bool> busy_{false};
    std::atomic<bool> wantsStarted_{true};
    std::atomic<bool> wantsMessages_{false};
    std::atomic<std::shared_ptr<BodySpool>> bodySpool_;
};

} // namespace qg
