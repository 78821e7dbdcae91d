#include "QuillgateCore/proxy/ProxyHandler.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/http/WebSocketUpgrade.h"
#include "QuillgateCore/proxy/CertificatePageExchange.h"
#include "QuillgateCore/proxy/ConnectSetup.h"
#include "QuillgateCore/proxy/Dispatcher.h"
#include "QuillgateCore/proxy/ForwardedExchange.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/MockExchange.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <exception>
#include <utility>

namespace qg {

using text::trimSpacesAndTabs;

namespace {

bool wantsContinue(const http::HttpRequestHead& head)
{
    return std::any_of(head.headers.begin(), head.headers.end(), [](const HTTPHeader& header) {
        return text::equalsLowerAscii(header.name, "expect") &&
               text::listsToken(header.value, "100-continue");
    });
}

bool isWebSocketHandshake(const http::HttpRequestHead& head)
{
    return head.isVersion(1, 1) && http::asksForWebSocket(head.method, head.headers);
}

} // namespace

// ---- Installation ------------------------------------------------------------------------------

ProxyHandler::ProxyHandler(Mode mode, std::shared_ptr<ProxyRuntime> runtime)
    : mode_(std::move(mode)), runtime_(std::move(runtime)), decoder_(*this)
{
}

ProxyHandler::~ProxyHandler()
{
    // Whatever the connection still held (queued requests, the one in flight) goes with it.
    if (runtime_ && heldRequestBytes_ > 0)
        runtime_->releaseRequestBodyBytes(heldRequestBytes_);
}

Result<std::shared_ptr<ProxyHandler>>
ProxyHandler::install(const std::shared_ptr<net::Channel>& channel,
                      Mode mode,
                      std::shared_ptr<ProxyRuntime> runtime,
                      std::shared_ptr<net::ChannelTransport> after,
                      std::string leftoverRaw)
{
    if (!channel || !channel->isActive())
        return Error{"the connection is closed"};
    auto handler = std::make_shared<ProxyHandler>(std::move(mode), std::move(runtime));
    if (after) {
        channel->setHandler(handler);
        channel->setTransport(std::move(after), std::move(leftoverRaw));
    } else {
        channel->setHandler(handler, std::move(leftoverRaw));
    }
    // Reads were paused when the CONNECT before this handler was read.
    if (channel->isActive())
        channel->resumeReads();
    handler->reviewDeadline(); // a new connection waits with nothing to do
    return handler;
}

void ProxyHandler::handlerAdded(net::Channel& channel)
{
    context_ = channel.shared_from_this();
}

// ---- State --------------------------------------------------------------------------------------

void ProxyHandler::moveTo(State next)
{
    constexpr auto bit = [](State state) { return 1u << static_cast<unsigned>(state); };
    // For each state, in the enum's order, the states it may lead to.
    [[maybe_unused]] constexpr unsigned kMoves[] = {
        // idle: a decrypted tunnel whose client picked "h2" is handed over before any request
        bit(State::answering) | bit(State::draining) | bit(State::closing) | bit(State::closed) |
            bit(State::handedOver),
        // answering (a WebSocket's 101 hands the connection over from here or from draining)
        bit(State::idle) | bit(State::draining) | bit(State::closing) | bit(State::handedOver) |
            bit(State::closed),
        // draining
        bit(State::connecting) | bit(State::closing) | bit(State::handedOver) | bit(State::closed),
        // connecting
        bit(State::closing) | bit(State::handedOver) | bit(State::closed),
        // closing: a CONNECT's answer may finish flushing while the connection closes
        bit(State::handedOver) | bit(State::closed),
        // handedOver, closed
        0u,
        0u,
    };
    assert((kMoves[static_cast<unsigned>(state_)] & bit(next)) != 0 && "illegal state change");
    state_ = next;
}

std::weak_ptr<ClientConnection> ProxyHandler::weakClient()
{
    // The same control block as the handler's: the interface lives exactly as long.
    return std::shared_ptr<ClientConnection>(shared_from_this(),
                                             static_cast<ClientConnection*>(this));
}

// ---- Intake ------------------------------------------------------------------------------------

void ProxyHandler::channelRead(net::Channel&, std::string_view data)
{
    if (!context_ || switchedToHttp2(data))
        return;
    switch (state_) {
    case State::idle:
    case State::answering:
        if (!parked_.empty() || feeding_) {
            parked_.append(data);
            return;
        }
        feed(data);
        updateReading();
        return;
    case State::draining:
    case State::connecting:
        // Bytes behind a CONNECT head belong to the tunnel; past a refusal nothing is parsed
        // any more.
        if (auto* connect = std::get_if<std::shared_ptr<ConnectSetup>>(&last_))
            (*connect)->keepLeftover(data);
        return;
    case State::closing:
    case State::handedOver:
    case State::closed:
        return;
    }
}

void ProxyHandler::feed(std::string_view data)
{
    feeding_ = true;
    const auto outcome = decoder_.feed(data);
    feeding_ = false;
    if (!context_)
        return;
    if (std::exchange(flushDeferred_, false))
        context_->flush();
    if (std::holds_alternative<BodyTooLarge>(last_)) {
        // Whatever the decoder made of the rest, nothing more is parsed: the requests before
        // the refused one are answered, then the refusal, then the connection closes.
        endIntake();
        return;
    }
    using Stop = http::HttpRequestDecoder::Stop;
    switch (outcome.stop) {
    case Stop::needMore:
        return;
    case Stop::paused:
        if (isReading())
            parked_.assign(data.substr(outcome.consumed));
        return;
    case Stop::upgraded:
        if (auto* connect = std::get_if<std::shared_ptr<ConnectSetup>>(&last_)) {
            (*connect)->keepLeftover(data.substr(outcome.consumed));
            // Nothing is parsed from here on; hold the client until the CONNECT logic decides.
            // The CONNECT waits for the answers to the requests before it, so that its answer
            // cannot land in the middle of theirs.
            context_->pauseReads();
            endIntake();
            return;
        }
        [[fallthrough]]; // only a CONNECT upgrades; anything else could not be framed
    case Stop::malformed:
        // Not HTTP: no answer could be framed for it. Whatever answers are already queued go
        // out, then the connection closes.
        cancelWork(kClientSentMalformedText);
        closeConnection();
        return;
    case Stop::headTooLarge:
    case Stop::versionNotSupported:
        // Answered in turn, like a request; nothing behind it is read.
        context_->pauseReads();
        if (outcome.stop == Stop::headTooLarge)
            last_ = HeadTooLarge{};
        else
            last_ = VersionNotSupported{};
        dropPending();
        endIntake();
        return;
    }
}

bool ProxyHandler::mayTakeMore() const
{
    return context_ && isReading() && !awaitingUpgrade_ && queue_.size() < kMaxQueuedRequests &&
           context_->isWritable() && !std::holds_alternative<BodyTooLarge>(last_);
}

void ProxyHandler::updateReading()
{
    if (!context_ || feeding_)
        return;
    while (!parked_.empty() && mayTakeMore()) {
        std::string bytes = std::move(parked_);
        parked_.clear();
        feed(bytes);
        if (!context_)
            return;
    }
    if (parked_.empty() && mayTakeMore())
        context_->resumeReads();
    else
        context_->pauseReads();
    closeIfInputDone();
    reviewDeadline();
}

void ProxyHandler::writabilityChanged(net::Channel&, bool writable)
{
    if (!context_)
        return;
    if (exchange_)
        exchange_->clientWritabilityChanged(writable);
    // A client that sends faster than it reads its answers is not read from (and its parsed
    // requests not answered) until its pending output has drained.
    updateReading();
}

void ProxyHandler::onRequestHead(http::HttpRequestHead head)
{
    if (std::holds_alternative<BodyTooLarge>(last_))
        return;
    encoder_.requestMethod(head.method, head.isVersion(1, 0));
    if (head.method == "CONNECT") {
        // Its turn comes once the decoder has returned, when the bytes behind the head are
        // known, and every request before it is answered.
        last_ = std::make_shared<ConnectSetup>(
            weakClient(), runtime_, http::parseAuthority(head.target, 443));
        pending_.reset();
        return;
    }
    // A declared length past the limit is refused before any of its body is read. llhttp has
    // checked the value (digits only, one length, no chunked coding with it).
    std::uint64_t declared = 0;
    for (const auto& header : head.headers) {
        if (text::equalsLowerAscii(header.name, "content-length")) {
            const std::string_view value = trimSpacesAndTabs(header.value);
            std::from_chars(value.data(), value.data() + value.size(), declared);
            break;
        }
    }
    // The whole body is read before anything is forwarded, so the client is told to send it
    // at once rather than after its own wait; an HTTP/1.0 client knows no 1xx answers.
    continueOwed_ = head.isVersion(1, 1) && wantsContinue(head) &&
                    (declared > 0 || head.headers.first("Transfer-Encoding"));
    pending_ = PendingRequest{std::move(head), {}};
    const auto room = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, runtime_->maxRequestBodyBytes() - heldRequestBytes_));
    if (declared > room) {
        refuseRequestBody();
        return;
    }
    if (declared > 0) {
        // A declared body takes its whole room in the run's bound at once: uploads that arrive
        // together are refused at their heads, not after each has filled part of the memory,
        // and the buffer is made once at its final size (no copies while it grows).
        if (!holdBodyBytes(static_cast<std::int64_t>(declared))) {
            refuseRequestBody(/*acrossConnections=*/true);
            return;
        }
        pendingCharged_ = static_cast<std::int64_t>(declared);
        try {
            pending_->body.reserve(static_cast<std::size_t>(declared));
        } catch (const std::exception&) {
            // Left to grow as it arrives; the bound still holds.
        }
    }
    sendContinueWhenDue();
}

void ProxyHandler::sendContinueWhenDue()
{
    if (!continueOwed_ || !pending_ || !context_ || state_ != State::idle || !queue_.empty())
        return;
    continueOwed_ = false;
    context_->write(Bytes(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    flush();
}

bool ProxyHandler::onRequestEnd()
{
    if (std::holds_alternative<BodyTooLarge>(last_))
        return false; // the decoder stops; what follows is never parsed
    if (std::holds_alternative<std::shared_ptr<ConnectSetup>>(last_))
        return true; // the decoder stops after a CONNECT by itself
    // The body has come without a 100.
    continueOwed_ = false;
    if (pending_) {
        // A request that asks to close is the connection's last: nothing behind it is read or
        // parsed. (llhttp reports any byte after it as an error, and that error would close the
        // connection before this request's answer.)
        const bool last = clientWantsClose(pending_->head);
        awaitingUpgrade_ = awaitingUpgrade_ || isWebSocketHandshake(pending_->head);
        // What was charged is now exactly the body (a declared length is exact), held from here
        // on as a queued or in-flight request's.
        releaseBodyBytes(std::exchange(pendingCharged_, 0) -
                         static_cast<std::int64_t>(pending_->body.size()));
        queue_.push_back(std::move(*pending_));
        pending_.reset();
        if (last) {
            endIntake();
            return false;
        }
        if (state_ == State::idle)
            serveNext();
    }
    return mayTakeMore();
}

void ProxyHandler::inputClosed(net::Channel&)
{
    inputEnded_ = true;
    if (!context_ || !isReading())
        return; // a CONNECT's set-up sees it through channel()->inputEnded()
    // A client may end its sending side and still wait for its answers (HTTP allows it), so the
    // requests it completed are answered in order; a request cut off by the end never will be.
    // A client that is really gone shows as a reset or a failed write, which closes at once.
    closeIfInputDone();
}

void ProxyHandler::closeIfInputDone()
{
    if (inputEnded_ && context_ && state_ == State::idle && queue_.empty() && parked_.empty())
        closeConnection();
}

// ---- Queue and turn-taking ---------------------------------------------------------------------

void ProxyHandler::endIntake()
{
    const bool turnIsFree = state_ == State::idle;
    moveTo(State::draining);
    if (turnIsFree)
        serveNext();
}

void ProxyHandler::serveNext()
{
    if (!isLive())
        return;
    if (!queue_.empty()) {
        if (state_ == State::idle)
            moveTo(State::answering);
        PendingRequest request = std::move(queue_.front());
        queue_.pop_front();
        inFlightRequestBytes_ = static_cast<std::int64_t>(request.body.size());
        handleRequest(std::move(request));
        return;
    }
    if (state_ == State::draining)
        serveLastEntry();
}

void ProxyHandler::serveLastEntry()
{
    if (auto* connect = std::get_if<std::shared_ptr<ConnectSetup>>(&last_)) {
        moveTo(State::connecting);
        auto setup = *connect; // held here too: handing over lets go of last_
        setup->start();
        return;
    }
    // The refusals that end the intake close the connection; only a body's is recorded.
    if (auto* refused = std::get_if<BodyTooLarge>(&last_)) {
        answerRequestTooLarge(std::move(*refused));
        return;
    }
    LocalReply::Answer answer{0, {}, true};
    if (std::holds_alternative<HeadTooLarge>(last_))
        answer = {431, "Quillgate refused the request: its header section is too large", true};
    else if (std::holds_alternative<VersionNotSupported>(last_))
        answer = {505, "Quillgate refused the request: its HTTP version is not 1.1 or 1.0", true};
    else if (std::holds_alternative<HeadTimedOut>(last_))
        answer = {408, LocalReply::headTimedOutText(runtime_->requestHeadTimeout()), true};
    else
        return;
    begin(std::make_shared<LocalReply>(weakClient(), std::move(answer)));
}

void ProxyHandler::finishResponse(bool closeAfter)
{
    exchange_.reset();
    awaitingUpgrade_ = false;
    releaseBodyBytes(std::exchange(inFlightRequestBytes_, 0));
    if (!context_ || state_ == State::closing)
        return;
    // A body sent to an HTTP/1.0 client without a length ends with the connection.
    if (closeAfter || encoder_.bodyEndsAtClose()) {
        closeConnection();
        return;
    }
    if (state_ == State::answering)
        moveTo(State::idle);
    serveNext();
    sendContinueWhenDue();
    updateReading();
}

void ProxyHandler::abandonResponse()
{
    exchange_.reset();
    closeConnection();
}

// ---- Writing -----------------------------------------------------------------------------------

void ProxyHandler::writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter)
{
    if (!context_)
        return;
    http::HttpResponseHead head;
    head.status = status;
    head.reasonPhrase = std::string(reasonPhrase(status));
    head.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    head.headers.push_back({"Content-Length", std::to_string(text.size())});
    if (closeAfter)
        head.headers.push_back({"Connection", "close"});
    writeResponseHead(std::move(head));
    writeResponseBody(Bytes(text));
    writeResponseEnd();
    flush();
    finishResponse(closeAfter);
}

void ProxyHandler::writeResponseHead(const http::HttpResponseHead& head)
{
    if (context_)
        context_->write(Bytes(encoder_.encodeHead(head)));
}

void ProxyHandler::writeResponseHead(std::int64_t status,
                                     std::string_view reasonPhrase,
                                     const HeaderList& headers,
                                     http::HttpResponseEncoder::HeaderFilter filter,
                                     const HTTPHeader* extra)
{
    if (context_)
        context_->write(Bytes(encoder_.encodeHead(status, reasonPhrase, headers, filter, extra)));
}

void ProxyHandler::writeResponseBody(Bytes chunk)
{
    if (!context_)
        return;
    // The pieces' list is reused from one body chunk to the next (taken out while in use, in
    // case a write leads back here).
    std::vector<Bytes> pieces = std::move(bodyPieces_);
    pieces.clear();
    encoder_.encodeBody(std::move(chunk), pieces);
    for (auto& piece : pieces)
        context_->write(std::move(piece));
    pieces.clear();
    bodyPieces_ = std::move(pieces);
}

void ProxyHandler::writeResponseEnd()
{
    if (context_)
        context_->write(Bytes(encoder_.encodeEnd()));
}

void ProxyHandler::flush(net::Channel::WriteCallback whenWritten)
{
    // Answers made while one read is parsed go out together, in one gathered write, once the
    // decoder returns.
    if (context_ && feeding_ && !whenWritten) {
        flushDeferred_ = true;
        return;
    }
    if (context_)
        context_->flush(std::move(whenWritten));
    else if (whenWritten)
        whenWritten(std::make_error_code(std::errc::not_connected));
}

void ProxyHandler::closeConnection()
{
    if (!context_)
        return;
    if (state_ != State::closing)
        moveTo(State::closing);
    stopDeadline();
    context_->close();
}

void ProxyHandler::handOver()
{
    moveTo(State::handedOver);
    stopDeadline(); // a tunnel, or the decrypted connection's inner handler, takes over
    context_.reset();
    parked_.clear();
    queue_.clear();
    last_ = std::monostate{};
}

std::string ProxyHandler::handOverUpgraded()
{
    std::string unparsed = std::move(parked_);
    releaseBodyBytes(std::exchange(inFlightRequestBytes_, 0));
    handOver();
    return unparsed;
}

// ---- Address, connection end -----------------------------------------------------------

std::string ProxyHandler::clientAddress() const
{
    // Asked for on every request; a connection's peer never changes.
    if (!clientAddress_.empty())
        return clientAddress_;
    if (!context_)
        return "?";
    const auto remote = context_->remoteAddress();
    if (!remote)
        return "?";
    clientAddress_ = remote->address().to_string();
    return clientAddress_;
}

void ProxyHandler::cancelWork(std::string_view reason)
{
    if (exchange_)
        exchange_->cancel(reason);
    if (auto* connect = std::get_if<std::shared_ptr<ConnectSetup>>(&last_))
        (*connect)->cancel(reason);
}

std::string_view ProxyHandler::closedReason() const noexcept
{
    return runtime_ && runtime_->isStopping() ? kProxyStoppedText : kClientClosedText;
}

void ProxyHandler::errorCaught(net::Channel&, const Error&)
{
    cancelWork(closedReason());
    closeConnection();
}

void ProxyHandler::channelInactive(net::Channel&)
{
    cancelWork(closedReason());
    stopDeadline();
    exchange_.reset();
    context_.reset();
    if (state_ != State::handedOver && state_ != State::closed)
        moveTo(State::closed);
}

} // namespace qg
