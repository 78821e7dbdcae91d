#include "QuillgateCore/proxy/EventSink.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qg {

namespace {

std::atomic<std::uint64_t> nextSinkId{1};

// A lane whose queue grew past this many events (a consumer that was away) gives the room back
// once drained; below it, the room is kept for the next events.
constexpr std::size_t kKeptCapacity = 1024;

} // namespace

struct EventSink::Lane
{
    std::mutex lock;
    std::vector<HTTPTransactionEvent> queue; // guarded by lock
    // Given back by the consumer, freed by this lane's thread with its next event.
    std::vector<HTTPTransactionEvent> spent; // guarded by lock
    std::shared_ptr<const Wake> wake;        // guarded by lock; null while there is no consumer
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

void EventSink::setConsumer(Wake wake, bool wantsStarted)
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
        if (!next)
            dropped.push_back(std::exchange(lane->queue, {}));
    }
    busy_.store(false);
    wantsStarted_.store(wantsStarted, std::memory_order_relaxed);
}

std::size_t EventSink::take(std::vector<HTTPTransactionEvent>& into, std::size_t most)
{
    return take(into, most, nullptr);
}

std::size_t EventSink::take(Batch& into, std::size_t most)
{
    return take(into.events, most, &into.runs_);
}

void EventSink::giveBack(Batch& spent)
{
    std::size_t at = 0;
    for (const auto& [lane, n] : spent.runs_) {
        if (n > spent.events.size() - at)
            break; // not the batch take made: what is left is freed here
        const auto first = spent.events.begin() + static_cast<std::ptrdiff_t>(at);
        at += n;
        std::lock_guard guard(lane->lock);
        if (!lane->retired)
            lane->spent.insert(lane->spent.end(),
                               std::make_move_iterator(first),
                               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    }
    spent.runs_.clear();
    spent.events.clear(); // what was moved back is only shells now
}

std::size_t EventSink::take(std::vector<HTTPTransactionEvent>& into, std::size_t most, Runs* runs)
{
    std::size_t taken = 0;
    bool left = false;
    std::lock_guard guard(lanesLock_);
    // Before any lane is read: an event queued in a lane after this drain has read it wakes the
    // next drain, so none waits unseen.
    busy_.store(false);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        Lane& lane = **it;
        bool gone = false;
        {
            std::lock_guard laneGuard(lane.lock);
            auto& queue = lane.queue;
            const std::size_t n = std::min(most - taken, queue.size());
            const auto end = queue.begin() + static_cast<std::ptrdiff_t>(n);
            into.insert(
                into.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
            queue.erase(queue.begin(), end);
            taken += n;
            if (runs && n > 0)
                runs->emplace_back(*it, n);
            if (!queue.empty())
                left = true;
            else if (queue.capacity() > kKeptCapacity)
                queue = {};
            gone = lane.retired && queue.empty();
        }
        it = gone ? lanes_.erase(it) : std::next(it);
    }
    // Not drained: the consumer comes back for the rest without being woken.
    if (left)
        busy_.store(true);
    return taken;
}

void EventSink::emit(HTTPTransactionEvent event) const
{
    Lane& lane = laneOfThisThread();
    std::shared_ptr<const Wake> wake;
    // The records given back to this lane, freed on leaving, after the wake and without the
    // lock: on this thread, which made them.
    std::vector<HTTPTransactionEvent> spent;
    {
        std::lock_guard guard(lane.lock);
        spent.swap(lane.spent);
        if (!lane.wake)
            return;
        if (event.type == HTTPTransactionEvent::Type::started && lane.queue.size() >= kMaxQueued)
            return; // its updated follows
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
