#include "QuillgateCore/proxy/EventSink.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <utility>

namespace qg {

namespace {

std::atomic<std::uint64_t> nextSinkId{1};

} // namespace

struct EventSink::Lane
{
    std::mutex lock;
    std::vector<HTTPTransactionEvent> queue; // guarded by lock
    // Given back by the consumer, freed by this lane's thread with its next event.
    std::vector<HTTPTransactionEvent> spent; // guarded by lock
    // The used-up queues of moved-from events, destroyed by this lane's thread with its next
    // event too: a queue found after a long absence holds tens of thousands, and destroying
    // them on the consumer held it for 5-10 ms per take (cold memory, not work).
    std::vector<std::vector<HTTPTransactionEvent>> spentQueues; // guarded by lock
    // The queues as takes found them, oldest first, merged from drainedNext of the front one
    // on; the consumer's (under lanesLock_). What a take left (its `most` reached) stays here for
    // the next take, ahead of what the lane queued since: put back into the queue instead, every
    // take of a backlog moved all of the backlog again, and a consumer that fell behind never
    // caught up while the backlog, bodies and all, grew without bound. Each queue stays the
    // vector it came as: appended to one vector, a take moved the whole backlog whenever that
    // vector grew or shed its taken front (29 ms at a 100,000-event backlog, on the consumer's
    // thread); a new queue costs a take nothing but its place in this list.
    std::deque<std::vector<HTTPTransactionEvent>> drained;
    std::size_t drainedNext = 0;
    std::shared_ptr<const Wake> wake; // guarded by lock; null while there is no consumer
    bool retired = false; // guarded by lock: its thread has ended or moved to another sink
};

// The lane a thread emits into, kept per thread for the last sink it used: a loop thread only
// ever uses one, so after its first event it finds its lane without any shared lock. The lane is
// held by shared_ptr because the thread may outlive the sink, and the sink the thread.
struct EventSink::ThreadCache
{
    std::uint64_t sink = 0;
    std::shared_ptr<Lane> lane;

    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() { retire(); }

    // Nothing more is queued here: once drained, the sink lets the lane go.
    void retire()
    {
        if (lane) {
            std::lock_guard guard(lane->lock);
            lane->retired = true;
        }
    }
};

EventSink::EventSink() : id_(nextSinkId.fetch_add(1, std::memory_order_relaxed)) {}

EventSink::~EventSink() = default;

EventSink::Lane& EventSink::laneOfThisThread() const
{
    thread_local ThreadCache cache;
    if (cache.sink == id_)
        return *cache.lane;
    auto lane = std::make_shared<Lane>();
    {
        std::lock_guard guard(lanesLock_);
        lane->wake = wake_;
        lanes_.push_back(lane);
    }
    cache.retire();
    cache.sink = id_;
    cache.lane = std::move(lane);
    return *cache.lane;
}

void EventSink::setConsumer(Wake wake, bool wantsStarted, bool wantsMessages)
{
    auto next = wake ? std::make_shared<const Wake>(std::move(wake)) : nullptr;
    // What is let go is released after the locks, in case the old wake's captures take locks of
    // their own.
    std::vector<std::shared_ptr<const Wake>> released;
    std::vector<std::vector<HTTPTransactionEvent>> dropped;
    std::lock_guard guard(lanesLock_);
    released.push_back(std::exchange(wake_, next));
    for (const auto& lane : lanes_) {
        std::lock_guard laneGuard(lane->lock);
        released.push_back(std::exchange(lane->wake, next));
        if (!next) {
            dropped.push_back(std::exchange(lane->queue, {}));
            for (auto& queue : lane->drained)
                dropped.push_back(std::move(queue));
            lane->drained.clear();
            lane->drainedNext = 0;
        }
    }
    busy_.store(false);
    wantsStarted_.store(wantsStarted, std::memory_order_relaxed);
    wantsMessages_.store(wantsMessages, std::memory_order_relaxed);
}

std::size_t EventSink::take(std::vector<HTTPTransactionEvent>& into, std::size_t most)
{
    return take(into, most, nullptr);
}

std::size_t EventSink::take(Batch& into, std::size_t most)
{
    return take(into.events, most, &into);
}

void EventSink::giveBack(Batch& spent)
{
    if (spent.laneOf_.size() == spent.events.size()) {
        for (std::uint32_t origin = 0; origin < spent.lanes_.size(); ++origin) {
            Lane& lane = *spent.lanes_[origin];
            std::lock_guard guard(lane.lock);
            if (lane.retired)
                continue; // freed here, with the batch
            for (std::size_t i = 0; i < spent.events.size(); ++i) {
                if (spent.laneOf_[i] == origin)
                    lane.spent.push_back(std::move(spent.events[i]));
            }
        }
    }
    // Otherwise not the batch take made: all of it is freed here.
    spent.lanes_.clear();
    spent.laneOf_.clear();
    spent.events.clear(); // what was moved back is only shells now
}

namespace {

// When the event happened: the lanes are merged by it.
TimePoint happenedAt(const HTTPTransactionEvent& event)
{
    const HTTPTransaction& t = event.transaction;
    if (event.type == HTTPTransactionEvent::Type::started)
        return t.startedAt;
    if (event.type == HTTPTransactionEvent::Type::messages && t.webSocket &&
        !t.webSocket->messages.empty())
        return t.webSocket->messages.back().at;
    return t.completedAt.value_or(t.startedAt);
}

} // namespace

std::size_t EventSink::take(std::vector<HTTPTransactionEvent>& into, std::size_t most, Batch* batch)
{
    struct Source
    {
        std::shared_ptr<Lane> lane; // kept alive while its events are merged
        std::uint32_t origin = 0;
    };
    std::lock_guard guard(lanesLock_);
    // Before any lane is read: an event queued in a lane after this drain has read it wakes the
    // next drain, so none waits unseen.
    busy_.store(false);
    // Each lane's queue changes hands whole under its lock, so a loop never waits for the
    // events to be moved; the lane starts a new one.
    std::vector<Source> sources;
    sources.reserve(lanes_.size());
    for (const auto& lane : lanes_) {
        std::lock_guard laneGuard(lane->lock);
        if (lane->queue.empty() && lane->drained.empty())
            continue;
        if (!lane->queue.empty())
            lane->drained.push_back(std::exchange(lane->queue, {}));
        Source source{lane};
        if (batch) {
            source.origin = static_cast<std::uint32_t>(batch->lanes_.size());
            batch->lanes_.push_back(lane);
        }
        sources.push_back(std::move(source));
    }
    // Merged by when each event happened, as one queue shared by the loops would have held
    // them; a lane's own events keep their order whatever their times say.
    std::size_t taken = 0;
    while (taken < most && !sources.empty()) {
        auto first = sources.begin();
        for (auto s = std::next(first); s != sources.end(); ++s) {
            if (happenedAt(s->lane->drained.front()[s->lane->drainedNext]) <
                happenedAt(first->lane->drained.front()[first->lane->drainedNext]))
                first = s;
        }
        Lane& lane = *first->lane;
        into.push_back(std::move(lane.drained.front()[lane.drainedNext++]));
        if (batch)
            batch->laneOf_.push_back(first->origin);
        ++taken;
        if (lane.drainedNext == lane.drained.front().size()) {
            std::vector<HTTPTransactionEvent> used = std::move(lane.drained.front());
            lane.drained.pop_front();
            lane.drainedNext = 0;
            {
                std::lock_guard laneGuard(lane.lock);
                if (!lane.retired) // else its shells go here
                    lane.spentQueues.push_back(std::move(used));
            }
            if (lane.drained.empty())
                sources.erase(first);
        }
    }
    // What `most` left stays where it is, ahead of what the lane queues meanwhile; the consumer
    // comes back for it without being woken.
    if (!sources.empty())
        busy_.store(true);
    // Lanes of threads that have ended go once nothing of theirs waits.
    std::erase_if(lanes_, [](const std::shared_ptr<Lane>& lane) {
        std::lock_guard laneGuard(lane->lock);
        return lane->retired && lane->queue.empty() && lane->drained.empty();
    });
    return taken;
}

void EventSink::emit(HTTPTransactionEvent event) const
{
    Lane& lane = laneOfThisThread();
    std::shared_ptr<const Wake> wake;
    // The records given back to this lane, freed on leaving, after the wake and without the
    // lock: on this thread, which made them.
    std::vector<HTTPTransactionEvent> spent;
    std::vector<std::vector<HTTPTransactionEvent>> spentQueues;
    {
        std::lock_guard guard(lane.lock);
        spent.swap(lane.spent);
        spentQueues.swap(lane.spentQueues);
        if (!lane.wake)
            return;
        if (event.type != HTTPTransactionEvent::Type::updated && lane.queue.size() >= kMaxQueued)
            return; // its updated follows, with every message
        lane.queue.push_back(std::move(event));
        // A plain read first: while the consumer is busy, loops only read the flag and its
        // cache line stays shared between them.
        if (!busy_.load(std::memory_order_relaxed) && !busy_.exchange(true))
            wake = lane.wake;
    }
    if (wake)
        (*wake)();
}

void EventSink::emitStarted(const HTTPTransaction& transaction) const
{
    if (wantsStarted_.load(std::memory_order_relaxed))
        emit(HTTPTransactionEvent::started(transaction));
}

} // namespace qg
