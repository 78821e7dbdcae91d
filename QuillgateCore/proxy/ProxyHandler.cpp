#include "QuillgateCore/proxy/ProxyHandler.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/http/ReasonPhrase.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

namespace qg {

using text::trimSpacesAndTabs;

namespace {

// A decimal integer with an optional leading sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1)
            return std::nullopt;
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string withLeadingSlash(std::string_view target)
{
    if (!target.empty() && target.front() == '/')
        return std::string(target);
    std::string path = "/";
    path += target;
    return path;
}

// Appends to a body that may grow to `most` bytes. A string that doubles copies its whole
// content into a buffer twice its size, so near the limit the old and the new buffer would be
// resident together (almost twice the limit). Growing straight to `most` once past half of it
// keeps that moment at or below the limit; the untouched rest of the buffer costs no memory.
void appendWithin(std::string& body, std::string_view bytes, std::size_t most)
{
    const std::size_t needed = body.size() + bytes.size();
    if (needed > body.capacity()) {
        std::size_t next = std::max(needed, body.capacity() * 2);
        if (next > most / 2)
            next = std::max(needed, most);
        try {
            body.reserve(next);
        } catch (const std::exception&) {
            // A limit set far above this machine's memory: grow the usual way instead.
        }
    }
    body.append(bytes);
}

} // namespace

// ---- Installation ------------------------------------------------------------------------------

ProxyHandler::ProxyHandler(Mode mode, std::shared_ptr<ProxyRuntime> runtime)
    : mode_(std::move(mode)), runtime_(std::move(runtime)), decoder_(*this)
{
}

ProxyHandler::~ProxyHandler() = default;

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
    return handler;
}

void ProxyHandler::handlerAdded(net::Channel& channel)
{
    context_ = channel.shared_from_this();
}

// ---- Intake ------------------------------------------------------------------------------------

void ProxyHandler::channelRead(net::Channel&, std::string_view data)
{
    if (!context_ || tooLargeHead_)
        return; // past the request limit nothing is parsed any more
    if (switchingProtocols_ || connectReady_) {
        leftover_.append(data);
        return;
    }
    if (!parked_.empty() || feeding_) {
        parked_.append(data);
        return;
    }
    feed(data);
    updateReading();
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
    if (tooLargeHead_) {
        // Whatever the decoder made of the rest, nothing more is parsed: the requests before
        // the refused one are answered, then the refusal, then the connection closes.
        processQueue();
        return;
    }
    using Stop = net::HttpRequestDecoder::Stop;
    switch (outcome.stop) {
    case Stop::needMore:
        return;
    case Stop::paused:
        parked_.assign(data.substr(outcome.consumed));
        return;
    case Stop::upgraded:
        leftover_.assign(data.substr(outcome.consumed));
        // Nothing is parsed from here on; hold the client until the CONNECT logic decides.
        // The CONNECT waits for the answers to the requests before it, so that its answer
        // cannot land in the middle of theirs.
        context_->pauseReads();
        processQueue();
        return;
    case Stop::malformed: {
        // Not HTTP: no answer could be framed for it. Whatever answers are already queued go
        // out, then the connection closes.
        cancelUpstream();
        closeConnection();
        return;
    }
    case Stop::headTooLarge:
        context_->pauseReads();
        headTooLarge_ = true;
        pending_.reset();
        processQueue();
        return;
    }
}

bool ProxyHandler::mayTakeMore() const
{
    return context_ && queue_.size() < kMaxQueuedRequests && context_->isWritable() &&
           !tooLargeHead_;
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
    if (parked_.empty() && mayTakeMore() && !connectReady_ && !headTooLarge_ &&
        !switchingProtocols_)
        context_->resumeReads();
    else
        context_->pauseReads();
    closeIfInputDone();
}

void ProxyHandler::writabilityChanged(net::Channel&, bool writable)
{
    if (!context_ || switchingProtocols_)
        return;
    upstreamWritabilityChanged(
        writable); // a forwarded response's origin (ProxyHandlerForwarding.cpp)
    // A client that sends faster than it reads its answers is not read from (and its parsed
    // requests not answered) until its pending output has drained.
    updateReading();
}

void ProxyHandler::onRequestHead(net::HttpRequestHead head)
{
    if (tooLargeHead_)
        return;
    encoder_.requestMethod(head.method);
    if (head.method == "CONNECT") {
        connectTarget_ = parseAuthority(head.target, 443);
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
    pending_ = PendingRequest{std::move(head), {}};
    const auto room = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, runtime_->maxRequestBodyBytes() - heldRequestBytes_));
    if (declared > room)
        refuseRequestBody();
}

void ProxyHandler::onRequestBody(std::string_view bytes)
{
    if (!pending_)
        return;
    const std::int64_t room = runtime_->maxRequestBodyBytes() - heldRequestBytes_;
    if (static_cast<std::int64_t>(bytes.size()) > room) {
        refuseRequestBody();
        return;
    }
    // The most this body can become: what it has plus the room still left.
    appendWithin(pending_->body, bytes, pending_->body.size() + static_cast<std::size_t>(room));
    heldRequestBytes_ += static_cast<std::int64_t>(bytes.size());
}

void ProxyHandler::refuseRequestBody()
{
    heldRequestBytes_ -= static_cast<std::int64_t>(pending_->body.size());
    tooLargeHead_ = std::move(pending_->head);
    pending_.reset(); // frees the body received so far
}

bool ProxyHandler::onRequestEnd()
{
    if (tooLargeHead_)
        return false; // the decoder stops; what follows is never parsed
    if (connectTarget_) {
        // Handled once the decoder has returned, when the bytes behind the head are known.
        connectReady_ = true;
        return true;
    }
    if (pending_) {
        queue_.push_back(std::move(*pending_));
        pending_.reset();
        processQueue();
    }
    return mayTakeMore();
}

void ProxyHandler::inputClosed(net::Channel&)
{
    inputEnded_ = true;
    if (!context_ || switchingProtocols_ || connectReady_)
        return; // the CONNECT logic sees it through context()->inputEnded()
    // A client may end its sending side and still wait for its answers (HTTP allows it), so the
    // requests it completed are answered in order; a request cut off by the end never will be.
    // A client that is really gone shows as a reset or a failed write, which closes at once.
    closeIfInputDone();
}

void ProxyHandler::closeIfInputDone()
{
    if (inputEnded_ && context_ && !inFlight_ && queue_.empty() && parked_.empty() &&
        !tooLargeHead_ && !headTooLarge_)
        closeConnection();
}

// ---- Queue and turn-taking ---------------------------------------------------------------------

void ProxyHandler::processQueue()
{
    if (inFlight_ || !isLive())
        return;
    if (queue_.empty()) {
        if (connectReady_ && connectTarget_) {
            auto target = std::move(*connectTarget_);
            connectTarget_.reset();
            inFlight_ = true;
            handleConnect(std::move(target.host), target.port);
        } else if (headTooLarge_) {
            headTooLarge_ = false;
            inFlight_ = true;
            writeSimpleResponse(
                431, "Quillgate refused the request: its header section is too large", true);
        } else if (tooLargeHead_) {
            inFlight_ = true;
            answerRequestTooLarge();
        }
        return;
    }
    inFlight_ = true;
    PendingRequest request = std::move(queue_.front());
    queue_.pop_front();
    inFlightRequestBytes_ = static_cast<std::int64_t>(request.body.size());
    handleRequest(std::move(request));
}

void ProxyHandler::answerRequestTooLarge()
{
    PendingRequest request{std::move(*tooLargeHead_), {}};
    tooLargeHead_.reset();
    const std::string text = requestTooLargeText(runtime_->maxRequestBodyBytes());
    // Recorded with its head and without the body, which was let go when it crossed the limit.
    CapturedRequest captured = buildCapturedRequest(request);
    if (!isDirectRequest(request.head, captured)) {
        const bool isFocused = runtime_->state()->configurationSnapshot()->isFocused(captured.host);
        HTTPTransaction transaction(Uuid::random(),
                                    std::chrono::system_clock::now(),
                                    std::move(captured),
                                    HTTPTransactionKind::live(),
                                    clientAddress(),
                                    isFocused);
        emitStarted(transaction);
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = std::chrono::system_clock::now();
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
    }
    writeSimpleResponse(413, text, true);
}

std::string ProxyHandler::requestLimitText(std::int64_t limit)
{
    constexpr std::pair<std::int64_t, std::string_view> kUnits[] = {
        {std::int64_t{1} << 30, "GiB"}, {std::int64_t{1} << 20, "MiB"}, {1024, "KiB"}};
    for (const auto& [size, unit] : kUnits) {
        if (limit >= size && limit % size == 0)
            return std::to_string(limit / size) + " " + std::string(unit);
    }
    return std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
}

std::string ProxyHandler::requestTooLargeText(std::int64_t limit)
{
    return "Quillgate holds request bodies up to " + requestLimitText(limit) + " in memory";
}

void ProxyHandler::finishResponse(bool closeAfter)
{
    inFlight_ = false;
    upstream_.reset();
    heldRequestBytes_ -= std::exchange(inFlightRequestBytes_, 0);
    if (!context_)
        return;
    if (closeAfter) {
        closeConnection();
        return;
    }
    processQueue();
    updateReading();
}

void ProxyHandler::handleRequest(PendingRequest request)
{
    const bool closeAfter = clientWantsClose(request.head);
    CapturedRequest captured = buildCapturedRequest(request);
    if (isDirectRequest(request.head, captured)) {
        serveCertificatePage(captured.path, closeAfter);
        return;
    }
    const auto configuration = runtime_->state()->configurationSnapshot();
    const bool isFocused = configuration->isFocused(captured.host);
    auto rule = runtime_->state()->firstMatchingRule(captured);
    const auto now = std::chrono::system_clock::now();
    if (rule) {
        HTTPTransaction transaction(Uuid::random(),
                                    now,
                                    std::move(captured),
                                    HTTPTransactionKind::mocked(rule->name),
                                    clientAddress(),
                                    isFocused);
        emitStarted(transaction);
        answerWithRule(std::move(*rule), request.head, closeAfter, std::move(transaction));
        return;
    }
    HTTPTransaction transaction(Uuid::random(),
                                now,
                                std::move(captured),
                                HTTPTransactionKind::live(),
                                clientAddress(),
                                isFocused);
    emitStarted(transaction);
    forward(std::move(transaction), closeAfter, *configuration);
}

// ---- Writing -----------------------------------------------------------------------------------

void ProxyHandler::writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter)
{
    if (!context_)
        return;
    net::HttpResponseHead head;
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

void ProxyHandler::writeResponseHead(const net::HttpResponseHead& head)
{
    if (context_)
        context_->write(Bytes(encoder_.encodeHead(head)));
}

void ProxyHandler::writeResponseHead(std::int64_t status,
                                     std::string_view reasonPhrase,
                                     const HeaderList& headers,
                                     net::HttpResponseEncoder::HeaderFilter filter,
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
    if (context_)
        context_->close();
}

std::string ProxyHandler::removeOwnCodecs()
{
    switchingProtocols_ = true;
    context_.reset();
    parked_.clear();
    queue_.clear();
    return std::move(leftover_);
}

// ---- Events, address, connection end -----------------------------------------------------------

void ProxyHandler::emit(const HTTPTransactionEvent& event) const
{
    if (runtime_ && runtime_->events())
        runtime_->events()->emit(event);
}

void ProxyHandler::emitStarted(const HTTPTransaction& transaction) const
{
    if (runtime_ && runtime_->events())
        runtime_->events()->emitStarted(transaction);
}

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

void ProxyHandler::errorCaught(net::Channel&, const Error&)
{
    cancelUpstream();
    closeConnection();
}

void ProxyHandler::channelInactive(net::Channel&)
{
    cancelUpstream();
    upstream_.reset();
    context_.reset();
}

// ---- Request targets ---------------------------------------------------------------------------

ProxyHandler::Authority ProxyHandler::parseAuthority(std::string_view authority,
                                                     std::int64_t defaultPort)
{
    const std::string_view text = trimSpacesAndTabs(authority);
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            Authority result{std::string(text.substr(1, close - 1)), defaultPort};
            const std::string_view after = text.substr(close + 1);
            if (after.size() >= 2 && after.front() == ':')
                result.port = parseInteger(after.substr(1)).value_or(defaultPort);
            return result;
        }
    }
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto port = parseInteger(text.substr(colon + 1)))
            return {std::string(text.substr(0, colon)), *port};
    }
    return {std::string(text), defaultPort};
}

std::optional<ProxyHandler::AbsoluteURI> ProxyHandler::parseAbsoluteURI(std::string_view target)
{
    const auto separator = target.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    // Schemes are ASCII: no other letter lower-cases to "http" or "https".
    const std::string_view schemeText = target.substr(0, separator);
    const bool https = text::equalsLowerAscii(schemeText, "https");
    if (!https && !text::equalsLowerAscii(schemeText, "http"))
        return std::nullopt;
    const std::string_view rest = target.substr(separator + 3);
    std::size_t cut = 0;
    while (cut < rest.size() && rest[cut] != '/' && rest[cut] != '?')
        ++cut;
    const std::string_view authority = rest.substr(0, cut);
    std::string path;
    if (cut == rest.size()) {
        path = "/";
    } else if (rest[cut] == '/') {
        path = rest.substr(cut);
    } else {
        path.reserve(rest.size() - cut + 1);
        path += '/';
        path += rest.substr(cut);
    }
    auto split = parseAuthority(authority, https ? 443 : 80);
    if (split.host.empty())
        return std::nullopt;
    return AbsoluteURI{
        https ? "https" : "http", std::move(split.host), split.port, std::move(path)};
}

bool ProxyHandler::clientWantsClose(const net::HttpRequestHead& head)
{
    bool keepAlive = false;
    for (const std::string_view name : {"connection", "proxy-connection"}) {
        for (const auto& header : head.headers) {
            if (!text::equalsLowerAscii(header.name, name))
                continue;
            // Connection options are tokens, which are ASCII.
            if (text::listsToken(header.value, "close"))
                return true;
            if (text::listsToken(header.value, "keep-alive"))
                keepAlive = true;
        }
    }
    return head.isVersion(1, 0) && !keepAlive;
}

CapturedRequest ProxyHandler::buildCapturedRequest(PendingRequest& request) const
{
    CapturedRequest captured;
    captured.method = request.head.method;
    captured.headers = std::move(request.head.headers);
    captured.body = Bytes(std::move(request.body));
    if (auto absolute = parseAbsoluteURI(request.head.target)) {
        captured.scheme = std::move(absolute->scheme);
        captured.host = std::move(absolute->host);
        captured.port = absolute->port;
        captured.path = std::move(absolute->path);
    } else if (mode_.isTLS()) {
        captured.scheme = "https";
        captured.host = mode_.host;
        captured.port = mode_.port;
        captured.path = withLeadingSlash(request.head.target);
    } else {
        const auto host = captured.headers.first("Host");
        auto split = parseAuthority(host ? *host : std::string("localhost"), 80);
        captured.scheme = "http";
        captured.host = std::move(split.host);
        captured.port = split.port;
        captured.path = withLeadingSlash(request.head.target);
    }
    return captured;
}

bool ProxyHandler::isDirectRequest(const net::HttpRequestHead& head,
                                   const CapturedRequest& captured) const
{
    if (!mode_.isTLS() && head.target.find("://") == std::string::npos)
        return true;
    // No letter outside ASCII lower-cases into these names' letters, so an ASCII comparison
    // is the Unicode one.
    const std::string_view host = captured.host;
    return text::equalsLowerAscii(host, "quillgate.local") ||
           text::equalsLowerAscii(host, "cert.local") ||
           text::equalsLowerAscii(host, "quillgate.cert");
}

} // namespace qg
