#include "QuillgateCore/proxy/EventSink.h"

namespace qg {

void EventSink::setHandler(Handler handler, bool wantsStarted)
{
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard guard(lock_);
    handler_.swap(next);
    wantsStarted_.store(wantsStarted, std::memory_order_relaxed);
    // The old handler is released after the lock, in case its captures take locks of their own.
}

void EventSink::emit(const HTTPTransactionEvent& event) const
{
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
    }
    if (handler)
        (*handler)(event);
}

void EventSink::emitStarted(const HTTPTransaction& transaction) const
{
    if (wantsStarted_.load(std::memory_order_relaxed))
        emit(HTTPTransactionEvent::started(transaction));
}

} // namespace qg
