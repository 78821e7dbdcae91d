#pragma once

#include "QuillgateCore/model/Models.h"

#include <mutex>
#include <vector>

namespace qg {

class SessionStore;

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

  private:
    void drain();

    SessionStore& store_;
    std::mutex mutex_;
    std::vector<HTTPTransactionEvent> pending_; // guarded by mutex_
    bool woken_ = false;                        // guarded by mutex_: a drain is queued
};

} // namespace qg
