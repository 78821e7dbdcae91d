#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/Breakpoints.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qg {

class ProxyRuntime;
namespace net {
class EventLoop;
}

// One forwarded exchange's breakpoints: which rules matched its request, the pause it is in,
// its timeout, and the response bytes it holds against the run's bound. The exchange decides
// what to write; this part takes the pause, reports it and brings the one answer back.
//
// Threads and lifetime: a member of its exchange, used on the exchange's loop. The answer is
// posted to that loop and reaches the exchange through the callback given to pause(), which
// holds only a weak reference to it; the registry forgets the exchange when this part ends.
class BreakpointHold
{
  public:
    using Stage = BreakpointTrace::Stage;
    using OnAnswer = std::function<void(Stage, BreakpointAnswer&&)>;
    // The most response body bytes a pause holds, below the capture limit when that is smaller.
    static constexpr std::int64_t kMaxHeldResponseBytes = std::int64_t{64} << 20;

    BreakpointHold() = default;
    BreakpointHold(const ProxyConfiguration& configuration,
                   const CapturedRequest& request,
                   std::shared_ptr<ProxyRuntime> runtime);
    ~BreakpointHold();
    BreakpointHold(const BreakpointHold&) = delete;
    BreakpointHold& operator=(const BreakpointHold&) = delete;

    bool pausesRequest() const noexcept { return requestRule_ && !requestDone_; }
    bool pausesResponse() const noexcept { return responseRule_.has_value(); }
    bool isPaused() const noexcept { return stage_ != Stage::none; }

    // Pauses at stage: the record gets the trace, the consumer a paused event (with response,
    // the held response, as the record's), and the registry the way back. False when there is
    // no registry or it takes no pause now (the proxy stops): the exchange goes on unchanged.
    bool pause(Stage stage,
               TransactionRecorder& recorder,
               net::EventLoop& loop,
               const std::optional<CapturedResponse>& response,
               OnAnswer onAnswer);
    // Called by the exchange when the answer has come: the pause ends (timer, registry), and
    // the consumer hears the record goes on. Returns the answer's note to keep, if any.
    void resumed(TransactionRecorder& recorder, const std::string& note);
    // The exchange ended while paused or holding (its client went): nothing more comes.
    void end();

    // Held response body bytes: counted against the run's bound; false once past this pause's
    // limit or the bound (nothing is added then, and what was held is let go).
    bool holdResponseBytes(std::size_t n);
    void releaseResponseBytes();
    std::int64_t heldLimit() const noexcept { return heldLimit_; }

    // The record's trace, made on first need.
    static BreakpointTrace& traceOf(TransactionRecorder& recorder);

  private:
    std::shared_ptr<ProxyRuntime> runtime_;
    std::optional<std::string> requestRule_; // the rule's name
    std::optional<std::string> responseRule_;
    std::chrono::seconds timeout_{ProxyConfiguration::kDefaultBreakpointTimeoutSeconds};
    std::int64_t heldLimit_ = kMaxHeldResponseBytes;
    std::int64_t heldBytes_ = 0;
    bool requestDone_ = false;
    Stage stage_ = Stage::none;
    std::optional<Uuid> registered_;
    std::unique_ptr<asio::steady_timer> timer_;
};

} // namespace qg
