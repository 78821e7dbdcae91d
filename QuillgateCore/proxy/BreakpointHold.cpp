#include "QuillgateCore/proxy/BreakpointHold.h"

#include "QuillgateCore/model/Rules.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <algorithm>
#include <asio/post.hpp>

namespace qg {

BreakpointHold::BreakpointHold(const ProxyConfiguration& configuration,
                               const CapturedRequest& request,
                               std::shared_ptr<ProxyRuntime> runtime)
    : timeout_(configuration.breakpointTimeoutSeconds)
{
    // Nobody can answer without the registry; a run without rules matches nothing.
    if (configuration.breakpoints.empty() || !runtime || !runtime->breakpoints())
        return;
    const MockMatchSubjects subjects(request);
    if (const BreakpointRule* rule = firstBreakpoint(configuration.breakpoints, subjects, true))
        requestRule_ = rule->name;
    if (const BreakpointRule* rule = firstBreakpoint(configuration.breakpoints, subjects, false))
        responseRule_ = rule->name;
    if (requestRule_ || responseRule_)
        runtime_ = std::move(runtime);
    if (configuration.maxCapturedBodyBytes >= 0)
        heldLimit_ = std::min(heldLimit_, configuration.maxCapturedBodyBytes);
}

BreakpointHold::~BreakpointHold()
{
    end();
}

BreakpointTrace& BreakpointHold::traceOf(TransactionRecorder& recorder)
{
    HTTPTransaction* record = recorder.openRecord();
    if (!record->breakpoint)
        record->breakpoint.emplace();
    return *record->breakpoint;
}

bool BreakpointHold::pause(Stage stage,
                           TransactionRecorder& recorder,
                           net::EventLoop& loop,
                           const std::optional<CapturedResponse>& response,
                           OnAnswer onAnswer)
{
    if (stage == Stage::request)
        requestDone_ = true; // one pause per stage, whatever the answer
    HTTPTransaction* record = recorder.openRecord();
    if (!runtime_ || !record || stage_ != Stage::none)
        return false;
    const Uuid id = record->id;
    // The way back: posted to this exchange's loop, where the callback finds the exchange if
    // it still exists.
    auto deliver = [executor = loop.executor(), onAnswer, stage](BreakpointAnswer&& answer) {
        asio::post(executor, [onAnswer, stage, answer = std::move(answer)]() mutable {
            onAnswer(stage, std::move(answer));
        });
    };
    if (!runtime_->breakpoints()->paused(id, std::move(deliver)))
        return false;
    registered_ = id;
    stage_ = stage;
    BreakpointTrace& trace = traceOf(recorder);
    trace.ruleName = stage == Stage::request ? *requestRule_ : *responseRule_;
    trace.pausedAt = stage;
    if (runtime_->events()) {
        HTTPTransaction shown = *record;
        if (response)
            shown.response = response;
        runtime_->events()->emit({HTTPTransactionEvent::Type::paused, std::move(shown)});
    }
    timer_ = std::make_unique<asio::steady_timer>(loop.context());
    timer_->expires_after(timeout_);
    const std::string note =
        "Continued unchanged: nobody answered within " + std::to_string(timeout_.count()) + " s";
    timer_->async_wait([onAnswer, stage, note](const std::error_code& error) {
        if (error)
            return; // cancelled: the answer came first
        onAnswer(stage, {BreakpointAnswer::Kind::continueUnchanged, {}, {}, note});
    });
    return true;
}

void BreakpointHold::resumed(TransactionRecorder& recorder, const std::string& note)
{
    if (timer_)
        timer_->cancel();
    // Still known to the registry until the exchange ends (end()): stopping waits for that.
    if (registered_)
        runtime_->breakpoints()->resumed(*registered_);
    stage_ = Stage::none;
    HTTPTransaction* record = recorder.openRecord();
    if (!record)
        return;
    BreakpointTrace& trace = traceOf(recorder);
    trace.pausedAt = Stage::none;
    if (!note.empty())
        trace.notes.push_back(note);
    if (runtime_->events())
        runtime_->events()->emit({HTTPTransactionEvent::Type::paused, *record});
}

void BreakpointHold::end()
{
    if (timer_)
        timer_->cancel();
    timer_.reset();
    releaseResponseBytes();
    stage_ = Stage::none;
    if (registered_ && runtime_)
        runtime_->breakpoints()->ended(*registered_);
    registered_.reset();
}

bool BreakpointHold::holdResponseBytes(std::size_t n)
{
    const auto more = static_cast<std::int64_t>(n);
    if (heldBytes_ + more > heldLimit_ || !runtime_ || !runtime_->holdRequestBodyBytes(more)) {
        releaseResponseBytes();
        return false;
    }
    heldBytes_ += more;
    return true;
}

void BreakpointHold::releaseResponseBytes()
{
    if (heldBytes_ > 0 && runtime_)
        runtime_->releaseRequestBodyBytes(heldBytes_);
    heldBytes_ = 0;
}

} // namespace qg
