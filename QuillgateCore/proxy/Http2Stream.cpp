#include "QuillgateCore/proxy/Http2Stream.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/HttpRequestDecoder.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/proxy/CertificatePageExchange.h"
#include "QuillgateCore/proxy/ForwardedExchange.h"
#include "QuillgateCore/proxy/Http2ServerSession.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/MockExchange.h"
#include "QuillgateCore/proxy/Rewrites.h"

#include <algorithm>
#include <cstring>
#include <nghttp2/nghttp2.h>
#include <utility>

namespace qg {

namespace {

// Fields HTTP/2 forbids (RFC 9113 8.2.2): they describe an HTTP/1.1 connection, not a message.
bool isConnectionSpecific(std::string_view name)
{
    for (std::string_view forbidden :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
        if (text::equalsLowerAscii(name, forbidden))
            return true;
    }
    return false;
}

// An HTTP/1.1 head's fields as an HTTP/2 head carries them: lower-case names, without the
// connection-specific ones, and without a length where the status forbids a body.
void appendForHttp2(HeaderList& into, const HTTPHeader& header, std::int64_t status)
{
    if (header.name.empty() || isConnectionSpecific(header.name))
        return;
    const bool noBody = status < 200 || status == 204 || status == 304;
    if (noBody && text::equalsLowerAscii(header.name, "content-length"))
        return;
    std::string name = header.name;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    into.push_back({std::move(name), header.value});
}

} // namespace

Http2Stream::Http2Stream(std::int32_t id,
                         std::weak_ptr<Http2ServerSession> session,
                         std::shared_ptr<net::Channel> channel)
    : id_(id), session_(std::move(session)), channel_(std::move(channel))
{
}

Http2Stream::~Http2Stream() = default;

// ---- The request --------------------------------------------------------------------------------

void Http2Stream::addHeader(std::string_view name, std::string_view value)
{
    if (headersTooLarge_)
        return;
    // Counted as HPACK sizes them (32 bytes of overhead per field), so the bound announced in
    // SETTINGS and this one agree.
    headerBytes_ += name.size() + value.size() + 32;
    if (headerBytes_ > http::HttpRequestDecoder::kDefaultMaxHeadBytes) {
        headersTooLarge_ = true;
        headers_.clear();
        return;
    }
    if (name == ":method")
        method_ = value;
    else if (name == ":scheme")
        scheme_ = value;
    else if (name == ":authority")
        authority_ = value;
    else if (name == ":path")
        path_ = value;
    else if (!name.empty() && name.front() != ':')
        headers_.push_back({std::string(name), std::string(value)});
}

CapturedRequest Http2Stream::capturedRequest(const http::Authority& tunnel)
{
    CapturedRequest captured;
    captured.method = method_;
    // The tunnel names the origin, as for an HTTP/1.1 request in it.
    captured.scheme = "https";
    captured.host = tunnel.host;
    captured.port = tunnel.port;
    captured.path = path_.empty() ? "/" : path_;
    // What an HTTP/1.1 origin gets, and so what is recorded (RFC 9113 8.3.1, 8.2.3): a Host from
    // :authority when the client sent none, and the cookie fields joined into one.
    HeaderList headers;
    const bool hasHost = std::any_of(headers_.begin(), headers_.end(), [](const HTTPHeader& h) {
        return text::equalsLowerAscii(h.name, "host");
    });
    if (!hasHost && !authority_.empty())
        headers.push_back({"host", authority_});
    std::optional<std::size_t> cookie;
    for (HTTPHeader& header : headers_) {
        if (header.name == "cookie") {
            if (cookie) {
                headers[*cookie].value += "; " + header.value;
                continue;
            }
            cookie = headers.size();
        }
        headers.push_back(std::move(header));
    }
    captured.headers = std::move(headers);
    captured.body = Bytes(std::move(body_));
    return captured;
}

void Http2Stream::requestEnded(const std::shared_ptr<ProxyRuntime>& runtime,
                               const http::Authority& tunnel,
                               std::string clientAddress)
{
    clientAddress_ = std::move(clientAddress);
    if (headersTooLarge_) {
        begin(std::make_shared<LocalReply>(
            weakClient(),
            LocalReply::Answer{
                431, "Quillgate refused the request: its header section is too large", false}));
        return;
    }
    if (method_ == "CONNECT") {
        // A tunnel inside a decrypted tunnel is not opened.
        begin(std::make_shared<LocalReply>(
            weakClient(),
            LocalReply::Answer{
                501, "Quillgate does not open tunnels inside an HTTP/2 connection", false}));
        return;
    }
    CapturedRequest captured = capturedRequest(tunnel);
    const auto settings = Dispatcher::Settings::of(*runtime->state());
    Dispatcher::Request request{captured, false, tunnel};
    auto decision =
        Dispatcher::dispatch(request, {runtime->listenPort(), runtime->hostAllowList()}, settings);
    begin(exchangeFor(std::move(decision), std::move(captured), runtime, *settings.configuration));
}

void Http2Stream::refuseBody(const std::shared_ptr<ProxyRuntime>& runtime,
                             const http::Authority& tunnel,
                             std::string clientAddress,
                             bool acrossConnections)
{
    clientAddress_ = std::move(clientAddress);
    bodyRefused_ = true;
    body_.clear();
    body_.shrink_to_fit();
    LocalReply::Answer answer =
        acrossConnections
            ? LocalReply::Answer{503, std::string(LocalReply::kTooManyBodiesText), false}
            : LocalReply::Answer{
                  413, LocalReply::requestTooLargeText(runtime->maxRequestBodyBytes()), false};
    const auto configuration = runtime->state()->configurationSnapshot();
    auto recorder =
        startRecord(capturedRequest(tunnel), HTTPTransactionKind::live(), runtime, *configuration);
    begin(
        std::make_shared<LocalReply>(weakClient(),
                                     std::move(answer),
                                     LocalReply::Record{std::move(recorder), std::nullopt, false}));
}

std::shared_ptr<Exchange> Http2Stream::exchangeFor(Dispatcher::RequestDecision decision,
                                                   CapturedRequest captured,
                                                   const std::shared_ptr<ProxyRuntime>& runtime,
                                                   const ProxyConfiguration& configuration)
{
    // The same answers as ProxyHandler::exchangeFor gives an HTTP/1.1 request; a stream never
    // closes its connection, so closeAfter is always false.
    auto recorded = [&](std::int64_t status, std::string text) -> std::shared_ptr<Exchange> {
        auto recorder =
            startRecord(std::move(captured), HTTPTransactionKind::live(), runtime, configuration);
        return std::make_shared<LocalReply>(
            weakClient(),
            LocalReply::Answer{status, std::move(text), false},
            LocalReply::Record{std::move(recorder), std::nullopt, false});
    };
    switch (decision.answer) {
    case Dispatcher::Answer::certificatePage:
        return std::make_shared<CertificatePageExchange>(
            weakClient(), runtime->certificateAuthority(), std::move(captured.path), false);
    case Dispatcher::Answer::misdirected: {
        std::string text = LocalReply::misdirectedText(captured, {captured.host, captured.port});
        return recorded(421, std::move(text));
    }
    case Dispatcher::Answer::mock: {
        auto recorder = startRecord(std::move(captured),
                                    HTTPTransactionKind::mocked(decision.rule->name),
                                    runtime,
                                    configuration);
        return std::make_shared<MockExchange>(
            weakClient(), std::move(decision.rule), std::move(recorder), false);
    }
    case Dispatcher::Answer::refusedByAllowList: {
        std::string text = HostAllowList::refusalText(captured.host);
        return recorded(403, std::move(text));
    }
    case Dispatcher::Answer::forwarded:
        break;
    }
    Rewrites rewrites = Rewrites::rewriteRequest(configuration.rewriteRules, captured);
    if (rewrites.mapped()) {
        if (auto refusal = Rewrites::refuseMapped(
                captured, runtime->hostAllowList(), runtime->listenPort(), false))
            return recorded(refusal->status, std::move(refusal->text));
    }
    auto recorder =
        startRecord(std::move(captured), HTTPTransactionKind::live(), runtime, configuration);
    auto exchange = std::make_shared<ForwardedExchange>(
        weakClient(), runtime, std::move(recorder), false, configuration);
    if (rewrites.any())
        exchange->useRewrites(std::move(rewrites));
    return exchange;
}

TransactionRecorder Http2Stream::startRecord(CapturedRequest captured,
                                             HTTPTransactionKind kind,
                                             const std::shared_ptr<ProxyRuntime>& runtime,
                                             const ProxyConfiguration& configuration)
{
    const bool isFocused = configuration.isFocused(captured.host);
    return TransactionRecorder::start(runtime->events(),
                                      std::move(captured),
                                      std::move(kind),
                                      clientAddress_,
                                      isFocused,
                                      kHttp2Protocol);
}

void Http2Stream::begin(std::shared_ptr<Exchange> exchange)
{
    // Held here too: the exchange may end (and be let go of) before start() returns.
    auto self = shared_from_this();
    exchange_ = exchange;
    exchange->start();
}

// ---- The answer ---------------------------------------------------------------------------------

void Http2Stream::writeResponseHead(const http::HttpResponseHead& head)
{
    writeResponseHead(head.status, head.reasonPhrase, head.headers, nullptr, nullptr);
}

void Http2Stream::writeResponseHead(std::int64_t status,
                                    std::string_view,
                                    const HeaderList& headers,
                                    http::HttpResponseEncoder::HeaderFilter filter,
                                    const HTTPHeader* extra)
{
    auto session = session_.lock();
    if (!channel_ || !session || headSubmitted_)
        return;
    // HTTP/2 has no reason phrase; the record keeps the origin's.
    HeaderList fields;
    fields.reserve(headers.size());
    for (const HTTPHeader& header : headers) {
        if (!filter || filter(header))
            appendForHttp2(fields, header, status);
    }
    if (extra)
        appendForHttp2(fields, *extra, status);
    session->submitHead(*this, status, fields);
    if (status >= 200)
        headSubmitted_ = true;
}

void Http2Stream::writeResponseBody(Bytes chunk)
{
    auto session = session_.lock();
    if (!channel_ || !session || !headSubmitted_ || answerEnded_ || chunk.size() == 0)
        return;
    if (outOffset_ > 0 && outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
    }
    out_.append(chunk.view());
    session->resumeData(*this);
    reviewWritability();
}

void Http2Stream::writeResponseEnd()
{
    auto session = session_.lock();
    if (!channel_ || !session || !headSubmitted_ || answerEnded_)
        return;
    answerEnded_ = true;
    session->resumeData(*this);
}

void Http2Stream::writeResponseTrailers(const HeaderList& trailers)
{
    if (!channel_ || !headSubmitted_ || answerEnded_ || trailers.empty())
        return;
    HeaderList fields;
    fields.reserve(trailers.size());
    for (const HTTPHeader& header : trailers)
        appendForHttp2(fields, header, 200);
    if (!fields.empty())
        trailers_ = std::move(fields);
}

std::optional<HeaderList> Http2Stream::takeTrailers()
{
    return std::exchange(trailers_, std::nullopt);
}

void Http2Stream::flush(net::Channel::WriteCallback whenWritten)
{
    auto self = shared_from_this(); // sending may close the stream
    auto session = session_.lock();
    if (!channel_ || !session)
        return;
    std::shared_ptr<net::Channel> channel = channel_;
    session->sendPending();
    channel->flush(std::move(whenWritten));
}

void Http2Stream::writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter)
{
    auto self = shared_from_this();
    if (!channel_)
        return;
    http::HttpResponseHead head;
    head.status = status;
    head.reasonPhrase = std::string(reasonPhrase(status));
    head.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    head.headers.push_back({"content-length", std::to_string(text.size())});
    writeResponseHead(head);
    writeResponseBody(Bytes(text));
    writeResponseEnd();
    flush();
    finishResponse(closeAfter);
}

void Http2Stream::finishResponse(bool)
{
    // The stream ends with its answer; the connection goes on serving the others.
    exchange_.reset();
}

void Http2Stream::abandonResponse()
{
    auto self = shared_from_this();
    exchange_.reset();
    auto session = session_.lock();
    if (!channel_ || !session)
        return;
    // The client learns the answer was cut off, and only this stream ends.
    session->resetStream(*this, NGHTTP2_INTERNAL_ERROR);
    session->sendPending();
}

void Http2Stream::handOver()
{
    // Nothing is handed over from inside a stream: CONNECT is refused before any exchange.
    abandonResponse();
}

std::shared_ptr<Http2Upstream> Http2Stream::http2Upstream(bool verifyTLS)
{
    auto session = session_.lock();
    return session && channel_ ? session->upstream(verifyTLS) : nullptr;
}

std::string_view Http2Stream::closedReason() const noexcept
{
    if (reason_)
        return *reason_;
    auto session = session_.lock();
    return session ? session->closedReason() : kClientClosedText;
}

std::optional<std::size_t> Http2Stream::pull(std::uint8_t* into, std::size_t length, bool* end)
{
    const std::size_t waiting = buffered();
    if (waiting == 0 && !answerEnded_)
        return std::nullopt;
    const std::size_t taken = std::min(waiting, length);
    std::memcpy(into, out_.data() + outOffset_, taken);
    outOffset_ += taken;
    if (outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
    }
    *end = answerEnded_ && buffered() == 0;
    return taken;
}

void Http2Stream::reviewWritability()
{
    if (!exchange_ || !channel_)
        return;
    const std::size_t held = buffered();
    const auto session = session_.lock();
    const std::size_t window = session ? session->sendWindow(id_) : 0;
    const std::size_t waiting = held > window ? held - window : 0;
    bool writable = writable_;
    if (!channel_->isWritable() || waiting >= kBufferHigh || held >= kBufferMost)
        writable = false;
    else if (waiting <= kBufferLow && held <= kBufferMost / 2)
        writable = true;
    if (writable == writable_)
        return;
    writable_ = writable;
    auto exchange = exchange_; // it may end its answer when told
    exchange->clientWritabilityChanged(writable);
}

// ---- Its end ------------------------------------------------------------------------------------

std::string Http2Stream::clientResetText(std::uint32_t code)
{
    return std::string("Stream reset by the client (") + nghttp2_http2_strerror(code) + ")";
}

void Http2Stream::closed(std::uint32_t code, std::optional<std::string_view> connectionReason)
{
    if (!channel_)
        return;
    if (connectionReason)
        reason_ = std::string(*connectionReason);
    else if (clientReset_)
        reason_ = clientResetText(*clientReset_);
    else if (code != NGHTTP2_NO_ERROR)
        reason_ = std::string("The HTTP/2 stream failed (") + nghttp2_http2_strerror(code) + ")";
    channel_.reset();
    auto exchange = std::exchange(exchange_, nullptr);
    // An answer that ended normally has ended its record: nothing is left to cancel.
    if (exchange && (reason_ || !answerEnded_))
        exchange->cancel(reason_ ? std::string_view(*reason_) : closedReason());
}

} // namespace qg
