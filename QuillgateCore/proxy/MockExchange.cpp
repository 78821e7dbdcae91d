#include "QuillgateCore/proxy/MockExchange.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/proxy/ClientConnection.h"

#include <chrono>
#include <limits>
#include <string>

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

MockExchange::MockExchange(std::weak_ptr<ClientConnection> client,
                           std::shared_ptr<const MockRule> rule,
                           TransactionRecorder recorder,
                           bool closeAfter)
    : client_(std::move(client)), rule_(std::move(rule)), recorder_(std::move(recorder)),
      isHead_(recorder_.request().method == "HEAD"), closeAfter_(closeAfter)
{
}

void MockExchange::start()
{
    auto client = client_.lock();
    if (rule_->delayMilliseconds < 1 || !client || !client->channel()) {
        writeAnswer();
        return;
    }
    // A connection closed meanwhile has let go of the exchange, and its record ended when the
    // close was seen (cancel).
    client->channel()->schedule(delayOf(rule_->delayMilliseconds), [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && !self->cancelled_)
            self->writeAnswer();
    });
}

void MockExchange::cancel(std::string_view reason)
{
    cancelled_ = true;
    recorder_.fail(std::string(reason)); // nothing once the answer has been written
}

void MockExchange::writeAnswer()
{
    auto client = client_.lock();
    if (!client || !client->channel() || !client->channel()->isActive()) {
        // Closing, but not yet closed (channelInactive comes on a later turn): nothing more is
        // written, and the record ends here.
        recorder_.fail(std::string(client ? client->closedReason() : kClientClosedText));
        return;
    }
    const MockRule& rule = *rule_;
    const Bytes body(rule.body);

    // The rule's headers but its framing and its name, which the answer sets itself. The name
    // is compared as HeaderList::removingAll does (Unicode case), the framing as the codec
    // reads it.
    HeaderList headers;
    headers.reserve(rule.headers.size() + 2);
    for (const auto& header : rule.headers)
        if (!header.name.empty() && !nameIsAny(header, "content-length", "transfer-encoding") &&
            !text::equalsIgnoringCase(header.name, "X-Quillgate-Mock"))
            headers.push_back(header);
    headers.push_back({"Content-Length", std::to_string(body.size())});
    headers.push_back({"X-Quillgate-Mock", rule.name});

    // A status line needs three digits; a rule outside them (only a hand-edited state file can
    // hold one) answers as a server error rather than with a line clients cannot read.
    const std::int64_t status =
        rule.statusCode >= 100 && rule.statusCode <= 999 ? rule.statusCode : 500;
    const std::string phrase(reasonPhrase(status));

    client->writeResponseHead(http::HttpResponseHead{status, phrase, headers});
    if (!body.empty() && !isHead_)
        client->writeResponseBody(body);
    client->writeResponseEnd();
    client->flush();

    recorder_.complete(CapturedResponse{status, phrase, std::move(headers), body, false});
    client->finishResponse(closeAfter_);
}

} // namespace qg
