#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qg {

// The user's answer to a paused exchange.
struct BreakpointAnswer
{
    enum class Kind {
        continueEdited,    // the message below goes instead of the held one
        continueUnchanged, // the held message goes as it came
        abort,             // the client gets a 502 saying so, recorded failed
    };
    Kind kind = Kind::continueUnchanged;
    std::optional<CapturedRequest> request;   // continueEdited at a request
    std::optional<CapturedResponse> response; // continueEdited at a response
    // Kept in the record's breakpoint notes when the answer is not the user's (a timeout, the
    // proxy stopping).
    std::string note;
};

// The exchanges paused at a breakpoint now, by transaction id: the one place the window's
// answer goes through. Each paused exchange registers how its answer reaches its own loop; an
// answer taken here is posted there, so no loop ever waits for the window or for another loop.
// One per ProxyServer, kept across runs (like ReplayConnections); hold it by shared_ptr.
//
// Every member may be called from any thread. A deliver function is called with the lock held
// (so its loop cannot end meanwhile: the exchange's end takes the same lock), and must only
// post.
class Breakpoints
{
  public:
    using Deliver = std::function<void(BreakpointAnswer&&)>;
    // How long stopping waits for exchanges it continued to end.
    static constexpr std::chrono::seconds kStopGrace{10};

    // An exchange has paused; its answer comes once through deliver. False (nothing kept)
    // while the proxy stops: the exchange goes on at once.
    bool paused(const Uuid& id, Deliver deliver);
    // The exchange went on without an answer taken here (its timeout): no answer is taken for
    // it any more.
    void resumed(const Uuid& id);
    // The exchange ended: forgotten, and no longer waited for by continueAll.
    void ended(const Uuid& id);
    // The window's answer; false when that exchange is not paused (any more).
    bool answer(const Uuid& id, BreakpointAnswer answer);
    std::vector<Uuid> pausedIds() const;

    // The proxy stops: every paused exchange continues unchanged with the note, and no new
    // pause is taken; waits (at most grace) until those exchanges have ended. Returns how many
    // were continued.
    std::size_t continueAll(std::string note, std::chrono::milliseconds grace = kStopGrace);
    // A new run takes pauses again.
    void reopen();

  private:
    mutable std::mutex lock_;
    std::condition_variable draining_;
    std::unordered_map<Uuid, Deliver> paused_;
    std::unordered_set<Uuid> continuedByStop_; // ended() removes them
    bool closed_ = false;
};

} // namespace qg
