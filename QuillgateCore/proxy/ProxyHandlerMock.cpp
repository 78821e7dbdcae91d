#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/proxy/ProxyHandler.h"

#include <chrono>
#include <limits>

namespace qg {

namespace {

// Nanoseconds of a millisecond delay, saturating instead of overflowing.
std::chrono::nanoseconds delayOf(std::int64_t milliseconds)
{
    constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (milliseconds >= kMaxMillis)
        return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(milliseconds);
}

bool nameIsAny(const HTTPHeader& header, std::string_view a, std::string_view b)
{
    return text::equalsLowerAscii(header.name, a) || text::equalsLowerAscii(header.name, b);
}

} // namespace

void ProxyHandler::answerWithRule(MockRule rule,
                                  const http::HttpRequestHead& head,
                                  bool closeAfter,
                                  TransactionRecorder recorder)
{
    const bool isHead = head.method == "HEAD";
    if (rule.delayMilliseconds < 1) {
        writeRuleAnswer(rule, isHead, closeAfter, std::move(recorder));
        return;
    }
    if (!context_)
        return;
    // The connection stays in flight meanwhile, so later pipelined requests wait their turn.
    // The job holds only a weak reference to the handler: a connection closed meanwhile gets
    // nothing, and its record has already ended when the close was seen (dropWaitingAnswer).
    auto waiting = std::make_shared<TransactionRecorder>(std::move(recorder));
    waitingAnswer_ = waiting;
    context_->schedule(
        delayOf(rule.delayMilliseconds),
        [weak = weak_from_this(), rule = std::move(rule), isHead, closeAfter, waiting]() mutable {
            auto self = weak.lock();
            if (!self || self->waitingAnswer_ != waiting)
                return;
            self->waitingAnswer_.reset();
            self->writeRuleAnswer(rule, isHead, closeAfter, std::move(*waiting));
        });
}

void ProxyHandler::dropWaitingAnswer(std::string_view reason)
{
    auto waiting = std::move(waitingAnswer_);
    waitingAnswer_.reset();
    if (waiting)
        waiting->fail(std::string(reason));
}

void ProxyHandler::writeRuleAnswer(const MockRule& rule,
                                   bool isHead,
                                   bool closeAfter,
                                   TransactionRecorder recorder)
{
    if (!isLive()) {
        // Closing, but not yet closed (channelInactive comes on a later turn): nothing more is
        // written, and the record ends here.
        recorder.fail(std::string(closedReason()));
        return;
    }
    const Bytes body(rule.body);

    HeaderList headers;
    for (const auto& header : rule.headers)
        if (!header.name.empty() && !nameIsAny(header, "content-length", "transfer-encoding"))
            headers.push_back(header);
    headers = headers.removingAll("Content-Length");
    headers.push_back({"Content-Length", std::to_string(body.size())});
    headers = headers.removingAll("X-Quillgate-Mock");
    headers.push_back({"X-Quillgate-Mock", rule.name});

    // A status line needs three digits; a rule outside them (only a hand-edited state file can
    // hold one) answers as a server error rather than with a line clients cannot read.
    const std::int64_t status =
        rule.statusCode >= 100 && rule.statusCode <= 999 ? rule.statusCode : 500;
    const std::string phrase(reasonPhrase(status));

    http::HttpResponseHead head{status, phrase, headers};
    writeResponseHead(std::move(head));
    if (!body.empty() && !isHead)
        writeResponseBody(body);
    writeResponseEnd();
    flush();

    recorder.complete(CapturedResponse{status, phrase, std::move(headers), body, false});
    finishResponse(closeAfter);
}

} // namespace qg
