#include "ProxyHandler.h"

#include "UnicodeText.h"
#include "UpstreamRequest.h"

#include <algorithm>
#include <charconv>

namespace qg {

namespace {

// What one forwarded request keeps while it runs, shared by its four callbacks.
struct Capture
{
    explicit Capture(HTTPTransaction t) : transaction(std::move(t)) {}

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

    // Called once, at the end: the captured body moves into the record instead of being copied.
    CapturedResponse takeResponse()
    {
        return CapturedResponse{statusCode, reasonPhrase, headers, Bytes(std::move(body)), truncated};
    }
};

bool anyTokenIs(const HeaderList& headers, std::string_view name, std::string_view token)
{
    for (const auto& header : headers) {
        if (text::toLower(header.name) != name) {
            continue;
        }
        std::string_view value = header.value;
        while (true) {
            const auto comma = value.find(',');
            std::string_view piece = value.substr(0, comma);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
                piece.remove_prefix(1);
            }
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
                piece.remove_suffix(1);
            }
            if (text::toLower(piece) == token) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

} // namespace

void ProxyHandler::forward(PendingRequest request, CapturedRequest captured,
                           HTTPTransaction transaction, bool closeAfter,
                           const ProxyConfiguration& configuration)
{
    if (!context_) {
        return;
    }
    // Before any name lookup or connection: a host outside the run's allow list is never
    // contacted.
    if (!runtime_->hostAllowList().allows(captured.host)) {
        const std::string text = HostAllowList::refusalText(captured.host);
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = std::chrono::system_clock::now();
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
        writeSimpleResponse(403, text, closeAfter);
        return;
    }
    auto capture = std::make_shared<Capture>(std::move(transaction));
    capture->isHead = request.head.method == "HEAD";
    capture->clientWantsClose = closeAfter;
    capture->bodyLimit = configuration.maxCapturedBodyBytes;

    std::weak_ptr<ProxyHandler> weak = weak_from_this();

    auto onHead = [weak, capture](const net::ResponseHead& origin) {
        auto self = weak.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        capture->statusCode = origin.status;
        capture->reasonPhrase = origin.reason;
        capture->headers.clear();
        for (const auto& [name, value] : origin.headers) {
            capture->headers.push_back({name, value});
        }
        HeaderList client = capture->headers.removingAll("connection")
                                .removingAll("keep-alive")
                                .removingAll("proxy-connection");
        const auto status = capture->statusCode;
        if (status < 200 || capture->isHead || status == 304 || status == 204) {
            client = client.removingAll("transfer-encoding");
        } else if (!client.first("content-length") &&
                   !anyTokenIs(client, "transfer-encoding", "chunked")) {
            // The body ends only when the origin closes: re-framed as chunks for the client,
            // whose connection then closes too.
            client.push_back({"Connection", "close"});
            capture->closeAfter = true;
        }
        // A declared length sizes the capture once, instead of growing it by copies.
        if (const auto length = client.first("content-length"); length && capture->bodyLimit > 0) {
            std::int64_t declared = 0;
            const auto [end, parse] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (parse == std::errc() && end == length->data() + length->size() && declared > 0)
                capture->body.reserve(static_cast<std::size_t>(std::min(declared, capture->bodyLimit)));
        }
        self->writeResponseHead(net::HttpResponseHead{status, capture->reasonPhrase, std::move(client)});
    };

    auto onBody = [weak, capture](std::string_view chunk) {
        auto self = weak.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        const std::int64_t room =
            capture->bodyLimit - static_cast<std::int64_t>(capture->body.size());
        if (room <= 0) {
            capture->truncated = true;
        } else {
            const auto take = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(room));
            capture->body.append(chunk.substr(0, take));
            if (chunk.size() > static_cast<std::size_t>(room)) {
                capture->truncated = true;
            }
        }
        self->writeResponseBody(Bytes(chunk));
        // A client slower than its origin: hold the origin rather than its whole response.
        if (!self->context_->isWritable() && self->upstream_) {
            self->upstream_->pauseReading();
        }
    };

    auto onFlush = [weak] {
        auto self = weak.lock();
        if (self && self->context_) {
            self->flush();
        }
    };

    auto onEnd = [weak, capture](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || !self->context_ || capture->ended) {
            return;
        }
        capture->ended = true;
        HTTPTransaction& transaction = capture->transaction;
        transaction.completedAt = std::chrono::system_clock::now();
        if (!error) {
            transaction.response = capture->takeResponse();
            transaction.state = HTTPTransactionState::completed();
            self->emit(HTTPTransactionEvent::updated(transaction));
            self->writeResponseEnd();
            self->flush();
            self->finishResponse(capture->clientWantsClose || capture->closeAfter);
            return;
        }
        if (capture->statusCode == 0) {
            transaction.state = HTTPTransactionState::failed(error->description());
            self->emit(HTTPTransactionEvent::updated(transaction));
            self->writeSimpleResponse(
                502, "Quillgate could not complete the request: " + error->description(), true);
            return;
        }
        // The head is out: all the client can learn is a cut-off response. Nothing more is
        // served on this connection.
        transaction.response = capture->takeResponse();
        transaction.state = HTTPTransactionState::failed(error->description());
        self->emit(HTTPTransactionEvent::updated(transaction));
        self->upstream_.reset();
        self->closeConnection();
    };

    upstream_ = std::make_shared<UpstreamRequest>(
        std::move(captured), configuration.verifyUpstreamCertificates, runtime_,
        context_->eventLoop(), std::move(onHead), std::move(onBody), std::move(onFlush),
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
