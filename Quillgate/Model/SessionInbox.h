#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace qg {

// Where proxy threads leave events for the session store. Events gather under a lock; the first
// one after a drain wakes the main thread with one queued call, which takes them all and applies
// them to the store as one batch, so a burst costs the main thread one turn, not one per event.
// Each thread's events keep their order (started before updated).
//
// post() may be called from any thread; the store owns the inbox and the queued call runs on the
// store's thread, dropped if the store is gone by then.
class SessionInbox final
{
  public:
    explicit SessionInbox(SessionStore& store);
    SessionInbox(const SessionInbox&) = delete;
    SessionInbox& operator=(const SessionInbox&) = delete;

    void post(HTTPTransactionEvent&& event);

    // The engine's event queue as a second source: take moves up to max of what waits there
    // into the batch (on the store's thread), and wake() (any thread) asks for a drain the way
    // post() does. A take that fills max leaves the rest for another drain in the next turn, so
    // one turn never applies more than about kMaxPerTurn events however far the list fell
    // behind: the window stays responsive while a backlog drains. Set before traffic flows; an
    // empty take removes it.
    static constexpr std::size_t kMaxPerTurn = 1024;
    using Take =
        std::function<std::size_t(std::vector<HTTPTransactionEvent>& into, std::size_t max)>;
    void drawFrom(Take take);
    void wake();
    // Sees each batch on the store's thread just before the store applies it (the session on
    // disk takes its copy there, in the same order). Set before traffic flows.
    using Tap = std::function<void(const std::vector<SessionStore::SharedEvent>& batch)>;
    void tapWith(Tap tap);

  private:
    void drain();

    SessionStore& store_;
    std::mutex mutex_;
    std::vector<HTTPTransactionEvent> pending_; // guarded by mutex_
    bool woken_ = false;                        // guarded by mutex_: a drain is queued
    Take take_;                                 // store's thread only
    Tap tap_;                                   // store's thread only
};

} // namespace qg
