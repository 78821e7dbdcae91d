// The forwarded exchange's breakpoints: where it pauses, and how each answer goes on. Lifetime
// as in ForwardedExchange.h: the answer's callback holds a weak reference, and the handler
// keeps the exchange while it waits.
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/WebSocketUpgrade.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/ForwardedExchange.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/SelfConnection.h"

#include <charconv>
#include <utility>

namespace qg {

namespace {

constexpr std::string_view kRequestAbortedText = "The request was aborted in Quillgate";
constexpr std::string_view kResponseAbortedText = "The response was aborted in Quillgate";

bool isFraming(const HTTPHeader& header)
{
    return text::equalsLowerAscii(header.name, "content-length") ||
           text::equalsLowerAscii(header.name, "transfer-encoding") ||
           text::equalsLowerAscii(header.name, "connection") ||
           text::equalsLowerAscii(header.name, "keep-alive") ||
           text::equalsLowerAscii(header.name, "proxy-connection");
}

bool sentAsEdited(const HTTPHeader& header)
{
    return !text::equalsLowerAscii(header.name, "connection") &&
           !text::equalsLowerAscii(header.name, "keep-alive") &&
           !text::equalsLowerAscii(header.name, "proxy-connection");
}

std::string passedLimitNote(const BreakpointHold& hold)
{
    return "Continued unchanged: the response body passed the " +
           LocalReply::requestLimitText(hold.heldLimit()) + " a breakpoint holds";
}

} // namespace

bool ForwardedExchange::pauseRequest()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return false;
    std::weak_ptr<ForwardedExchange> weak = weak_from_this();
    return breakpoint_.pause(BreakpointHold::Stage::request,
                             recorder_,
                             client->channel()->eventLoop(),
                             std::nullopt,
                             [weak](BreakpointHold::Stage stage, BreakpointAnswer&& answer) {
                                 if (auto self = weak.lock())
                                     self->answered(stage, std::move(answer));
                             });
}

bool ForwardedExchange::holdResponse(http::HttpResponseEncoder::HeaderFilter filter,
                                     const HTTPHeader* extra)
{
    // A body declared larger than the hold is not read into memory only to be let go.
    for (const HTTPHeader& header : headers_) {
        if (!text::equalsLowerAscii(header.name, "content-length"))
            continue;
        std::int64_t declared = 0;
        const std::string_view value = header.value;
        const auto [end, parsed] =
            std::from_chars(value.data(), value.data() + value.size(), declared);
        if (parsed == std::errc() && end == value.data() + value.size() &&
            declared > breakpoint_.heldLimit()) {
            BreakpointHold::traceOf(recorder_).notes.push_back(passedLimitNote(breakpoint_));
            return false;
        }
        break;
    }
    heldFilter_ = filter;
    heldExtra_ = extra;
    holdingResponse_ = true;
    return true;
}

bool ForwardedExchange::holdBody(const Bytes& chunk)
{
    if (breakpoint_.holdResponseBytes(chunk.size())) {
        // The capture may stream to the session as it goes: the held bytes are kept apart.
        heldBody_.append(chunk.view());
        body_.append(chunk.view());
        return true;
    }
    // Past the limit: the response goes on unchanged, from what was held.
    holdingResponse_ = false;
    BreakpointHold::traceOf(recorder_).notes.push_back(passedLimitNote(breakpoint_));
    if (auto client = client_.lock(); client && client->channel()) {
        client->writeResponseHead(statusCode_, reasonPhrase_, headers_, heldFilter_, heldExtra_);
        if (!heldBody_.empty())
            client->writeResponseBody(Bytes(std::exchange(heldBody_, {})));
    }
    return false;
}

bool ForwardedExchange::dropHeldResponse()
{
    if (!holdingResponse_)
        return false;
    holdingResponse_ = false;
    breakpoint_.end();
    return true;
}

void ForwardedExchange::pauseResponse()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    std::weak_ptr<ForwardedExchange> weak = weak_from_this();
    // The consumer sees the response held; the record keeps its parts until the end.
    std::optional<CapturedResponse> held = CapturedResponse{
        statusCode_, reasonPhrase_, headers_, Bytes(std::string_view(heldBody_)), false, trailers_};
    if (!breakpoint_.pause(BreakpointHold::Stage::response,
                           recorder_,
                           client->channel()->eventLoop(),
                           held,
                           [weak](BreakpointHold::Stage stage, BreakpointAnswer&& answer) {
                               if (auto self = weak.lock())
                                   self->answered(stage, std::move(answer));
                           }))
        writeHeldResponse();
}

void ForwardedExchange::answered(BreakpointHold::Stage stage, BreakpointAnswer&& answer)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_ || !breakpoint_.isPaused())
        return;
    breakpoint_.resumed(recorder_, answer.note);
    using Kind = BreakpointAnswer::Kind;
    if (answer.kind == Kind::abort) {
        BreakpointHold::traceOf(recorder_).notes.push_back("Aborted in Quillgate");
        abortPaused(stage == BreakpointHold::Stage::request ? kRequestAbortedText
                                                            : kResponseAbortedText);
        return;
    }
    if (stage == BreakpointHold::Stage::request) {
        if (answer.kind == Kind::continueEdited && answer.request) {
            HTTPTransaction* record = recorder_.openRecord();
            // An edited target is held to the run's rules as the client's was: the allow list,
            // and never back to the proxy itself.
            const CapturedRequest& target = *answer.request;
            std::optional<LocalReply::Answer> refused;
            if (!runtime_->hostAllowList().allows(target.host))
                refused = {403, HostAllowList::refusalText(target.host), clientWantsClose_};
            else if (SelfConnection::names(target.host, target.port, runtime_->listenPort()))
                refused = {
                    508, SelfConnection::refusalText(target.host, target.port), clientWantsClose_};
            if (refused) {
                std::string text = refused->text;
                LocalReply(client_,
                           std::move(*refused),
                           {std::exchange(recorder_, {}), std::move(text), false})
                    .start();
                return;
            }
            record->breakpoint->originalRequest =
                std::exchange(record->request, std::move(*answer.request));
            isHead_ = record->request.method == "HEAD";
            asksForWebSocket_ =
                http::asksForWebSocket(record->request.method, record->request.headers);
        }
        start();
        return;
    }
    if (answer.kind == Kind::continueEdited && answer.response) {
        writeEditedResponse(std::move(*answer.response));
        return;
    }
    writeHeldResponse();
}

void ForwardedExchange::writeHeldResponse()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    holdingResponse_ = false;
    breakpoint_.releaseResponseBytes();
    client->writeResponseHead(statusCode_, reasonPhrase_, headers_, heldFilter_, heldExtra_);
    if (!heldBody_.empty())
        client->writeResponseBody(Bytes(std::exchange(heldBody_, {})));
    if (!trailers_.empty())
        client->writeResponseTrailers(trailers_);
    ended_ = true;
    recorder_.complete(takeResponse());
    client->writeResponseEnd();
    client->flush();
    client->finishResponse(clientWantsClose_ || closeAfter_);
}

void ForwardedExchange::writeEditedResponse(CapturedResponse edited)
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    holdingResponse_ = false;
    breakpoint_.releaseResponseBytes();
    // The edited body is framed by its own length, whatever the held one had.
    const std::int64_t status = edited.statusCode;
    const bool noBody = status < 200 || isHead_ || status == 304 || status == 204;
    HeaderList sent;
    for (HTTPHeader& header : edited.headers)
        if (!isFraming(header))
            sent.push_back(std::move(header));
    if (!noBody)
        sent.push_back({"Content-Length", std::to_string(edited.body.size())});
    edited.headers = std::move(sent);
    edited.bodyTruncated = false;
    client->writeResponseHead(status, edited.reasonPhrase, edited.headers, &sentAsEdited, nullptr);
    if (!noBody && !edited.body.empty())
        client->writeResponseBody(edited.body);
    ended_ = true;
    if (HTTPTransaction* record = recorder_.openRecord())
        record->breakpoint->originalResponse = takeResponse();
    recorder_.complete(std::move(edited));
    client->writeResponseEnd();
    client->flush();
    client->finishResponse(clientWantsClose_);
}

void ForwardedExchange::abortPaused(std::string_view text)
{
    holdingResponse_ = false;
    breakpoint_.end();
    ended_ = true;
    LocalReply(client_,
               {502, std::string(text), clientWantsClose_},
               {std::exchange(recorder_, {}), std::string(text), false})
        .start();
}

} // namespace qg
