#pragma once

#include "QuillgateCore/model/Models.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace qg {

// Carries transaction events from the event-loop threads to the one handler the application
// installed. One per ProxyServer, kept across restarts; hold it by std::shared_ptr.
//
// emit() is called on the thread of the connection that produced the event and calls the
// handler on that thread, never with the lock held: the handler must return quickly and hand
// the event to its own thread. setHandler() may be called from any thread at any time.
class EventSink
{
  public:
    using Handler = std::function<void(const HTTPTransactionEvent&)>;

    EventSink() = default;
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // An empty handler removes the current one. A handler that does nothing with started
    // events says so, and they are not even made: each is a copy of its transaction.
    void setHandler(Handler handler, bool wantsStarted = true);
    void emit(const HTTPTransactionEvent& event) const;
    // Emits started(transaction) unless the handler has no use for it.
    void emitStarted(const HTTPTransaction& transaction) const;

  private:
    mutable std::mutex lock_;
    // Shared so that emit() copies a pointer, not the callable, under the lock.
    std::shared_ptr<const Handler> handler_;
    std::atomic<bool> wantsStarted_{true};
};

} // namespace qg
