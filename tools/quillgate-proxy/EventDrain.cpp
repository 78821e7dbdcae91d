#include "EventDrain.h"

#include "QuillgateCore/proxy/ProxyServer.h"

#include <algorithm>

namespace qg::cli {

EventDrain::EventDrain(ProxyServer& server,
                       Handle handle,
                       bool wantsStarted,
                       bool wantsMessages,
                       std::chrono::milliseconds maxGather)
    : server_(server), handle_(std::move(handle)), maxGather_(std::max(maxGather, kGatherTime))
{
    server_.onEvents(
        [this] {
            {
                std::lock_guard guard(lock_);
                woken_ = true;
            }
            wake_.notify_one();
        },
        wantsStarted,
        wantsMessages);
    thread_ = std::thread([this] { run(); });
}

EventDrain::~EventDrain()
{
    stop();
}

void EventDrain::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    server_.onEvents(nullptr);
}

std::chrono::milliseconds EventDrain::nextGather(std::chrono::milliseconds gather,
                                                 std::size_t events,
                                                 std::size_t bodyBytes,
                                                 std::chrono::milliseconds maxGather)
{
    if (events >= kEnoughEvents || bodyBytes >= kEnoughBodyBytes)
        return std::max(gather / 2, kGatherTime);
    return std::min(gather * 2, std::max(maxGather, kGatherTime));
}

void EventDrain::run()
{
    EventSink& sink = *server_.events();
    EventSink::Batch batch;
    batch.events.reserve(kBatch);
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds gather = kGatherTime;
    Clock::time_point drainedAt;
    for (;;) {
        bool last = false;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return woken_ || stopping_; });
            if (Clock::now() - drainedAt >= kSteadyGap)
                gather = kGatherTime;
            // The first event of a burst wakes this thread; the rest of the burst joins it
            // meanwhile without waking anyone, since the queue counts this thread as busy
            // until it has drained.
            wake_.wait_for(guard, gather, [this] { return stopping_; });
            woken_ = false;
            last = stopping_;
        }
        // Until a take comes back short: it has left the queue drained, which re-arms its wake.
        std::size_t taken = 0;
        std::size_t gathered = 0;
        std::size_t bodyBytes = 0;
        do {
            taken = sink.take(batch, kBatch);
            gathered += taken;
            // Counted before handle_, which may move the bodies out.
            for (const auto& event : batch.events) {
                bodyBytes += event.transaction.request.body.size();
                if (event.transaction.response)
                    bodyBytes += event.transaction.response->body.size();
            }
            if (taken > 0)
                handle_(batch.events);
            sink.giveBack(batch);
        } while (taken == kBatch);
        drainedAt = Clock::now();
        gather = nextGather(gather, gathered, bodyBytes, maxGather_);
        if (last)
            return;
    }
}

} // namespace qg::cli
