#include "QuillgateCore/proxy/EventSink.h"

#include <algorithm>
#include <iterator>

namespace qg {

void EventSink::setHandler(Handler handler, bool wantsStarted)
{
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::shared_ptr<const Wake> oldWake;
    std::deque<HTTPTransactionEvent> dropped;
    std::lock_guard guard(lock_);
    handler_.swap(next);
    if (handler_) {
        oldWake = std::move(wake_);
        wake_.reset();
        dropped.swap(queue_);
        busy_ = false;
    }
    wantsStarted_.store(wantsStarted, std::memory_order_relaxed);
    // The old handler is released after the lock, in case its captures take locks of their own.
}

void EventSink::setConsumer(Wake wake, bool wantsStarted)
{
    auto next = wake ? std::make_shared<const Wake>(std::move(wake)) : nullptr;
    std::shared_ptr<const Handler> oldHandler;
    std::deque<HTTPTransactionEvent> dropped;
    std::lock_guard guard(lock_);
    wake_.swap(next);
    if (wake_) {
        oldHandler = std::move(handler_);
        handler_.reset();
    } else {
        dropped.swap(queue_);
    }
    busy_ = false;
    wantsStarted_.store(wantsStarted, std::memory_order_relaxed);
    // What was released goes after the lock, as in setHandler.
}

std::size_t EventSink::take(std::vector<HTTPTransactionEvent>& into, std::size_t most)
{
    std::lock_guard guard(lock_);
    const std::size_t n = std::min(most, queue_.size());
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n);
    into.insert(into.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    if (queue_.empty())
        busy_ = false;
    return n;
}

void EventSink::emit(HTTPTransactionEvent event) const
{
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const Wake> wake;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
        if (!handler && wake_) {
            if (event.type == HTTPTransactionEvent::Type::started && queue_.size() >= kMaxQueued)
                return; // its updated follows
            queue_.push_back(std::move(event));
            if (!busy_) {
                busy_ = true;
                wake = wake_;
            }
        }
    }
    if (handler)
        (*handler)(event); // never queued: event was not moved from
    else if (wake)
        (*wake)();
}

void EventSink::emitStarted(const HTTPTransaction& transaction) const
{
    if (wantsStarted_.load(std::memory_order_relaxed))
        emit(HTTPTransactionEvent::started(transaction));
}

} // namespace qg
