#include "QuillgateCore/proxy/ForwardedExchange.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/http/WebSocketUpgrade.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/Http2Upstream.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/Rewrites.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"
#include "QuillgateCore/proxy/WebSocketRelay.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace qg {

namespace {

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

// A Content-Length value, or 0 when it is not a plain decimal number.
std::uint64_t declaredBodyLength(std::string_view text)
{
    std::uint64_t declared = 0;
    const auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), declared);
    return parse == std::errc() && end == text.data() + text.size() ? declared : 0;
}

} // namespace

ForwardedExchange::ForwardedExchange(std::weak_ptr<ClientConnection> client,
                                     std::shared_ptr<ProxyRuntime> runtime,
                                     TransactionRecorder recorder,
                                     bool closeAfter,
                                     const ProxyConfiguration& configuration)
    : client_(std::move(client)), runtime_(std::move(runtime)), recorder_(std::move(recorder)),
      body_(configuration.maxCapturedBodyBytes, recorder_.events()),
      bodyLimit_(configuration.maxCapturedBodyBytes),
      verifyUpstreamCertificates_(configuration.verifyUpstreamCertificates),
      isHead_(recorder_.request().method == "HEAD"), clientWantsClose_(closeAfter),
      asksForWebSocket_(
          http::asksForWebSocket(recorder_.request().method, recorder_.request().headers)),
      breakpoint_(configuration, recorder_.request(), runtime_)
{
}

ForwardedExchange::~ForwardedExchange() = default;

void ForwardedExchange::start()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    // Request rewrites go before this point: a breakpoint holds the request as it would leave.
    if (breakpoint_.pausesRequest() && pauseRequest())
        return;
    // The callbacks capture one weak pointer each; the exchange is reached only while the
    // handler still holds it.
    std::weak_ptr<ForwardedExchange> weak = weak_from_this();
    upstream_ = std::make_shared<UpstreamRequest>(
        recorder_.request(),
        verifyUpstreamCertificates_,
        runtime_,
        client->channel()->eventLoop(),
        [weak](http::HttpResponseHead&& head) {
            if (auto self = weak.lock())
                self->onHead(std::move(head));
        },
        [weak](const Bytes& chunk) {
            if (auto self = weak.lock())
                self->onBody(chunk);
        },
        [weak] {
            if (auto self = weak.lock())
                self->onFlush();
        },
        [weak](const std::optional<Error>& error) {
            if (auto self = weak.lock())
                self->onEnd(error);
        });
    upstream_->acceptTrailers([weak](HeaderList&& trailers) {
        if (auto self = weak.lock())
            self->onTrailers(std::move(trailers));
    });
    if (asksForWebSocket_) {
        upstream_->acceptUpgrade([weak](std::shared_ptr<net::Channel> origin, std::string bytes) {
            if (auto self = weak.lock())
                self->onUpgrade(std::move(origin), std::move(bytes));
            else
                origin->close();
        });
    }
    // A mapped request leaves the tunnel's origin: it never shares that origin's connection.
    const bool mapped = rewrites_ && rewrites_->mapped();
    if (auto http2 = mapped ? nullptr : client->http2Upstream(verifyUpstreamCertificates_))
        http2->start(upstream_, recorder_.request());
    else
        upstream_->start();
}

void ForwardedExchange::cancel(std::string_view reason)
{
    breakpoint_.end();
    // ended_ keeps the record to one final update, whichever of the origin's end and the
    // client's comes first. The record goes before the origin is let go, so whoever sees the
    // origin's connection close finds the record ended.
    if (!ended_) {
        ended_ = true;
        recorder_.fail(std::string(reason),
                       statusCode_ != 0 ? std::optional(takeResponse()) : std::nullopt);
    }
    if (upstream_)
        upstream_->cancel();
}

void ForwardedExchange::clientWritabilityChanged(bool writable)
{
    if (!upstream_)
        return;
    // An HTTP/2 stream backs up on its own window while its connection stays writable: it says
    // so here, not through the channel.
    if (writable)
        upstream_->resumeReading();
    else
        upstream_->pauseReading();
}

void ForwardedExchange::useRewrites(Rewrites&& rewrites)
{
    rewrites_ = std::make_unique<Rewrites>(std::move(rewrites));
    if (HTTPTransaction* record = recorder_.openRecord())
        rewrites_->record(*record);
}

void ForwardedExchange::onHead(http::HttpResponseHead&& origin)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_)
        return;
    if (rewriteHead(origin))
        return;
    const std::int64_t status = origin.status;
    const bool noBody = status < 200 || isHead_ || status == 304 || status == 204;
    statusCode_ = status;
    reasonPhrase_ = std::move(origin.reasonPhrase);
    // The record keeps the origin's headers as sent; the client's head is written from that
    // same list, without the hop-by-hop ones.
    auto filter = noBody ? &sentWithoutBody : &sentWithBody;
    headers_ = std::move(origin.headers);
    // The second exception to the removal: the 101 keeps Connection and Upgrade.
    if (asksForWebSocket_ && http::acceptsWebSocket(status, headers_)) {
        webSocketAccepted_ = true;
        perMessageDeflate_ = http::agreesOnPerMessageDeflate(headers_);
        filter = &http::sentWithWebSocketAccept;
    }
    std::optional<std::size_t> length; // index into the record's list
    bool chunked = false;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        const HTTPHeader& header = headers_[i];
        if (!filter(header))
            continue;
        if (!length && text::equalsLowerAscii(header.name, "content-length"))
            length = i;
        else if (!chunked && text::equalsLowerAscii(header.name, "transfer-encoding"))
            chunked = text::listsToken(header.value, "chunked");
    }
    static const HTTPHeader connectionClose{"Connection", "close"};
    const HTTPHeader* extra = nullptr;
    if (!noBody && !length && !chunked) {
        // The body ends only when the origin closes: re-framed as chunks for the client, whose
        // connection then closes too.
        extra = &connectionClose;
        closeAfter_ = true;
    }
    // A declared length sizes the capture once, instead of growing it by copies.
    if (length && bodyLimit_ > 0) {
        const std::string_view text = headers_[*length].value;
        std::int64_t declared = 0;
        const auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (parse == std::errc() && end == text.data() + text.size() && declared > 0)
            body_.expect(declared);
    }
    // Response rewrites go before this point: a breakpoint holds the response as it would go.
    if (breakpoint_.pausesResponse() && status >= 200 && !webSocketAccepted_ &&
        holdResponse(filter, extra))
        return;
    client->writeResponseHead(status, reasonPhrase_, headers_, filter, extra);
    if (length && !chunked && !noBody)
        declaredLength_ = declaredBodyLength(headers_[*length].value);
    passThroughPastCapture(*client);
}

void ForwardedExchange::onBody(const Bytes& chunk)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_)
        return;
    if (rewriteHeldHead_) {
        holdForRewrite(chunk);
        return;
    }
    bodySeen_ += chunk.size();
    if (holdingResponse_ && holdBody(chunk))
        return;
    body_.append(chunk.view());
    client->writeResponseBody(chunk);
    // A client slower than its origin: hold the origin rather than its whole response.
    if (const auto& channel = client->channel(); channel && !channel->isWritable() && upstream_)
        upstream_->pauseReading();
    passThroughPastCapture(*client);
}

void ForwardedExchange::onTrailers(HeaderList&& trailers)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_)
        return;
    trailers_ = std::move(trailers);
    // A body a rewrite holds goes out with its length: no trailers can follow it. One a
    // breakpoint holds has them written with it.
    if (rewriteHeldHead_ || holdingResponse_)
        return;
    client->writeResponseTrailers(trailers_);
}

void ForwardedExchange::onFlush()
{
    auto client = client_.lock();
    if (client && client->channel())
        client->flush();
}

void ForwardedExchange::onEnd(const std::optional<Error>& error)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_)
        return;
    // The rewrites go first: what they release may be held by a breakpoint in turn.
    if (rewriteHeldHead_ && !error)
        releaseRewriteHeld(/*whole=*/true);
    if (!error && holdingResponse_) {
        pauseResponse();
        return;
    }
    ended_ = true;
    if (!error) {
        recorder_.complete(takeResponse());
        client->writeResponseEnd();
        client->flush();
        client->finishResponse(clientWantsClose_ || closeAfter_);
        return;
    }
    if (dropHeldResponse() || statusCode_ == 0) {
        LocalReply(client_,
                   {502, "Quillgate could not complete the request: " + error->description(), true},
                   {std::exchange(recorder_, {}), error->description(), false})
            .start();
        return;
    }
    // The head is out: all the client can learn is a cut-off response. Nothing more is served
    // on this connection.
    recorder_.fail(error->description(), takeResponse());
    client->abandonResponse();
}

void ForwardedExchange::onUpgrade(std::shared_ptr<net::Channel> origin, std::string bytesBehind)
{
    auto client = client_.lock();
    if (!client || !client->channel() || ended_ || !webSocketAccepted_) {
        // A 101 to something else: its head is out, and nothing can follow it on HTTP.
        origin->close();
        onEnd(std::nullopt);
        return;
    }
    ended_ = true;
    upstream_.reset();
    if (HTTPTransaction* record = recorder_.openRecord())
        record->response = takeResponse();
    const std::shared_ptr<net::Channel> channel = client->channel();
    client->flush(); // the 101 goes before anything the relay writes
    std::string clientBytes = client->handOverUpgraded();
    WebSocketRelay::start(channel,
                          std::move(clientBytes),
                          origin,
                          std::move(bytesBehind),
                          std::move(recorder_),
                          perMessageDeflate_);
}

bool ForwardedExchange::mayPassThrough(const ClientConnection& client) const
{
    // Plain HTTP/1.1 on both sides, a body framed by its length and sent to the client as it
    // comes; never a WebSocket's frames.
    // Nor a response that a rewrite or a breakpoint may hold or change.
    if (breakpoint_.pausesResponse() || holdingResponse_ || rewriteHeldHead_ ||
        (rewrites_ && rewrites_->changesResponse()))
        return false;
    return recorder_.request().scheme == "http" && declaredLength_ > 0 && !closeAfter_ &&
           !asksForWebSocket_ && !webSocketAccepted_ && client.sendsBodyAsIs() && upstream_ &&
           upstream_->channel();
}

void ForwardedExchange::passThroughPastCapture(const ClientConnection& client)
{
    if (passingThrough_ || !body_.full() || bodySeen_ >= declaredLength_ || !mayPassThrough(client))
        return;
    passingThrough_ = true;
    body_.markTruncated(); // what follows reaches the client uncaptured
    upstream_->passBodyThrough(client.channel(), declaredLength_);
}

CapturedResponse ForwardedExchange::takeResponse()
{
    if (HTTPTransaction* record = rewrites_ ? recorder_.openRecord() : nullptr)
        rewrites_->record(*record); // a body replace may have added its note
    CapturedBody::Taken body = body_.take();
    CapturedResponse response{statusCode_,
                              std::move(reasonPhrase_),
                              std::move(headers_),
                              std::move(body.body),
                              body.truncated,
                              std::move(trailers_)};
    response.streamed = std::move(body.streamed);
    return response;
}

bool ForwardedExchange::rewriteHead(http::HttpResponseHead& origin)
{
    // An interim 1xx is not the response; the rules act on the final one, once.
    if (!rewrites_ || !rewrites_->changesResponse() || responseRewritten_ || origin.status < 200)
        return false;
    const bool noBody = isHead_ || origin.status == 304 || origin.status == 204;
    if (rewrites_->holdsResponseBody() && !noBody && !asksForWebSocket_) {
        rewriteHeldHead_ = std::move(origin);
        return true;
    }
    responseRewritten_ = true;
    const std::int64_t status = origin.status;
    rewrites_->rewriteResponse(origin.status, origin.headers, nullptr);
    if (origin.status != status)
        origin.reasonPhrase = std::string(reasonPhrase(origin.status));
    return false;
}

void ForwardedExchange::holdForRewrite(const Bytes& chunk)
{
    rewriteHeldBody_.append(chunk.view());
    if (rewriteHeldBody_.size() > RewriteRuleList::kMaxBodyBytes)
        releaseRewriteHeld(/*whole=*/false);
}

void ForwardedExchange::releaseRewriteHeld(bool whole)
{
    http::HttpResponseHead head = std::move(*rewriteHeldHead_);
    rewriteHeldHead_.reset();
    responseRewritten_ = true;
    std::string body = std::exchange(rewriteHeldBody_, {});
    const std::int64_t status = head.status;
    if (whole)
        rewrites_->rewriteResponse(head.status, head.headers, &body);
    else
        rewrites_->bodyOverLimit(head.status, head.headers);
    if (head.status != status)
        head.reasonPhrase = std::string(reasonPhrase(head.status));
    onHead(std::move(head));
    if (!body.empty())
        onBody(Bytes(std::move(body)));
}

} // namespace qg
