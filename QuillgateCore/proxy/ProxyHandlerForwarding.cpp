#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"

#include <algorithm>
#include <charconv>

namespace qg {

namespace {

// What one forwarded request keeps while it runs, shared by its four callbacks. The callbacks
// capture only this (one pointer each, small enough for std::function to hold without an
// allocation of its own).
struct Capture
{
    Capture(std::weak_ptr<ProxyHandler> h, HTTPTransaction t)
        : handler(std::move(h)), transaction(std::move(t))
    {
    }

    std::weak_ptr<ProxyHandler> handler;
    HTTPTransaction transaction;
    std::int64_t statusCode = 0;
    std::string reasonPhrase;
    HeaderList headers;
    std::string body;
    bool truncated = false;
    bool closeAfter = false; // the body ends only when the origin closes
    bool isHead = false;
    bool clientWantsClose = false;
    std::int64_t bodyLimit = 0;
    bool ended = false;

    // Called once, at the end: what was captured moves into the record instead of being copied.
    CapturedResponse takeResponse()
    {
        return CapturedResponse{statusCode,
                                std::move(reasonPhrase),
                                std::move(headers),
                                Bytes(std::move(body)),
                                truncated};
    }
};

bool isHopByHop(const HTTPHeader& header)
{
    return text::equalsLowerAscii(header.name, "connection") ||
           text::equalsLowerAscii(header.name, "keep-alive") ||
           text::equalsLowerAscii(header.name, "proxy-connection");
}

// Which of the origin's headers the client gets.
bool sentWithBody(const HTTPHeader& header)
{
    return !isHopByHop(header);
}

bool sentWithoutBody(const HTTPHeader& header)
{
    return !isHopByHop(header) && !text::equalsLowerAscii(header.name, "transfer-encoding");
}

} // namespace

void ProxyHandler::forward(HTTPTransaction transaction,
                           bool closeAfter,
                           const ProxyConfiguration& configuration)
{
    if (!context_) {
        return;
    }
    // Before any name lookup or connection: a host outside the run's allow list is never
    // contacted.
    if (!runtime_->hostAllowList().allows(transaction.request.host)) {
        const std::string text = HostAllowList::refusalText(transaction.request.host);
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = std::chrono::system_clock::now();
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
        writeSimpleResponse(403, text, closeAfter);
        return;
    }
    auto capture = std::make_shared<Capture>(weak_from_this(), std::move(transaction));
    const CapturedRequest& request = capture->transaction.request;
    capture->isHead = request.method == "HEAD";
    capture->clientWantsClose = closeAfter;
    capture->bodyLimit = configuration.maxCapturedBodyBytes;

    auto onHead = [capture](net::ResponseHead&& origin) {
        auto self = capture->handler.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        const auto status = static_cast<std::int64_t>(origin.status);
        const bool noBody = status < 200 || capture->isHead || status == 304 || status == 204;
        capture->statusCode = status;
        capture->reasonPhrase = std::move(origin.reason);
        // The record keeps the origin's headers as sent; the client's head is written from
        // that same list, without the hop-by-hop ones.
        const auto filter = noBody ? &sentWithoutBody : &sentWithBody;
        capture->headers.clear();
        capture->headers.reserve(origin.headers.size());
        std::optional<std::size_t> length; // index into the record's list
        bool chunked = false;
        for (auto& [name, value] : origin.headers) {
            HTTPHeader& header = capture->headers.emplace_back(std::move(name), std::move(value));
            if (!filter(header))
                continue;
            if (!length && text::equalsLowerAscii(header.name, "content-length"))
                length = capture->headers.size() - 1;
            else if (!chunked && text::equalsLowerAscii(header.name, "transfer-encoding"))
                chunked = text::listsToken(header.value, "chunked");
        }
        static const HTTPHeader connectionClose{"Connection", "close"};
        const HTTPHeader* extra = nullptr;
        if (!noBody && !length && !chunked) {
            // The body ends only when the origin closes: re-framed as chunks for the client,
            // whose connection then closes too.
            extra = &connectionClose;
            capture->closeAfter = true;
        }
        // A declared length sizes the capture once, instead of growing it by copies.
        if (length && capture->bodyLimit > 0) {
            const std::string_view text = capture->headers[*length].value;
            std::int64_t declared = 0;
            const auto [end, parse] =
                std::from_chars(text.data(), text.data() + text.size(), declared);
            if (parse == std::errc() && end == text.data() + text.size() && declared > 0)
                capture->body.reserve(
                    static_cast<std::size_t>(std::min(declared, capture->bodyLimit)));
        }
        self->writeResponseHead(status, capture->reasonPhrase, capture->headers, filter, extra);
    };

    auto onBody = [capture](const Bytes& chunk) {
        auto self = capture->handler.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        const std::int64_t room =
            capture->bodyLimit - static_cast<std::int64_t>(capture->body.size());
        if (room <= 0) {
            capture->truncated = true;
        } else {
            const auto take = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(room));
            capture->body.append(chunk.view().substr(0, take));
            if (chunk.size() > static_cast<std::size_t>(room)) {
                capture->truncated = true;
            }
        }
        self->writeResponseBody(chunk);
        // A client slower than its origin: hold the origin rather than its whole response.
        if (!self->context_->isWritable() && self->upstream_) {
            self->upstream_->pauseReading();
        }
    };

    auto onFlush = [capture] {
        auto self = capture->handler.lock();
        if (self && self->context_) {
            self->flush();
        }
    };

    auto onEnd = [capture](const std::optional<Error>& error) {
        auto self = capture->handler.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        capture->ended = true;
        HTTPTransaction& transaction = capture->transaction;
        transaction.completedAt = std::chrono::system_clock::now();
        if (!error) {
            transaction.response = capture->takeResponse();
            transaction.state = HTTPTransactionState::completed();
            self->emit(HTTPTransactionEvent::updated(std::move(transaction)));
            self->writeResponseEnd();
            self->flush();
            self->finishResponse(capture->clientWantsClose || capture->closeAfter);
            return;
        }
        if (capture->statusCode == 0) {
            transaction.state = HTTPTransactionState::failed(error->description());
            self->emit(HTTPTransactionEvent::updated(std::move(transaction)));
            self->writeSimpleResponse(
                502, "Quillgate could not complete the request: " + error->description(), true);
            return;
        }
        // The head is out: all the client can learn is a cut-off response. Nothing more is
        // served on this connection.
        transaction.response = capture->takeResponse();
        transaction.state = HTTPTransactionState::failed(error->description());
        self->emit(HTTPTransactionEvent::updated(std::move(transaction)));
        self->upstream_.reset();
        self->closeConnection();
    };

    upstream_ = std::make_shared<UpstreamRequest>(request,
                                                  configuration.verifyUpstreamCertificates,
                                                  runtime_,
                                                  context_->eventLoop(),
                                                  std::move(onHead),
                                                  std::move(onBody),
                                                  std::move(onFlush),
                                                  std::move(onEnd));
    upstream_->start();
}

void ProxyHandler::upstreamWritabilityChanged(bool writable)
{
    if (writable && upstream_) {
        upstream_->resumeReading();
    }
}

void ProxyHandler::cancelUpstream()
{
    if (upstream_) {
        upstream_->cancel();
    }
    if (tunnelConnector_) {
        tunnelConnector_->cancel();
        tunnelConnector_.reset();
    }
}

} // namespace qg
