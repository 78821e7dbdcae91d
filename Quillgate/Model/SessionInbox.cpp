/*
 * Joins two sources of events, those handed to post() and those an installed take pulls in, into
 * one batch for the store. Both post() and wake() queue a drain on the store's thread, and woken_
 * keeps a second from being queued until the first has begun. The drain swaps the pending list out
 * under the lock, then calls the take, the tap and the store without it, so posting threads wait
 * only for the swap.
 */
#include "Model/SessionInbox.h"

#include "Model/SessionStore.h"

#include <QMetaObject>
#include <utility>

namespace qg {

SessionInbox::SessionInbox(SessionStore& store) : store_(store) {}

void SessionInbox::post(HTTPTransactionEvent&& event)
{
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        pending_.push_back(std::move(event));
        // The exchange returns the old value: of three posts before a drain, the first alone sees
        // false and queues the call.
        wake = !std::exchange(woken_, true);
    }
    if (wake)
        QMetaObject::invokeMethod(
            &store_, [this] { drain(); }, Qt::QueuedConnection);
}

void SessionInbox::drawFrom(Take take)
{
    take_ = std::move(take);
}

void SessionInbox::tapWith(Tap tap)
{
    tap_ = std::move(tap);
}

void SessionInbox::wake()
{
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        wake = !std::exchange(woken_, true);
    }
    if (wake)
        QMetaObject::invokeMethod(
            &store_, [this] { drain(); }, Qt::QueuedConnection);
}

void SessionInbox::drain()
{
    std::vector<HTTPTransactionEvent> batch;
    {
        const std::lock_guard lock(mutex_);
        batch.swap(pending_);
        // Before the queue is read: an event queued after that read wakes a new drain.
        woken_ = false;
    }
    if (take_ && take_(batch, kMaxPerTurn) >= kMaxPerTurn)
        wake();
    // A drain asked for by wake() may find nothing in either source.
    if (batch.empty())
        return;
    if (!tap_) {
        store_.apply(std::move(batch));
        return;
    }
    // Each record is made shared once, here; the tap's copy is of pointers.
    std::vector<SessionStore::SharedEvent> shared;
    shared.reserve(batch.size());
    for (HTTPTransactionEvent& event : batch)
        shared.push_back(
            {event.type, std::make_shared<const HTTPTransaction>(std::move(event.transaction))});
    tap_(shared);
    store_.apply(std::move(shared));
}

} // namespace qg
