#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpRequestDecoder.h"
#include "QuillgateCore/http/HttpResponseEncoder.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

class UpstreamRequest;
namespace net {
class TcpConnector;
}

// The per-connection brain of the proxy: the application handler of every accepted client
// connection (plain mode) and of every decrypted CONNECT tunnel (tls mode, behind the TLS
// transport). It reads requests, answers them one at a time in arrival order while later
// pipelined ones queue, records each as a transaction and reports it through the event sink.
//
// Who answers: a CONNECT goes to handleConnect (ProxyHandlerConnect.cpp); a request to the proxy
// itself gets the certificate page (ProxyHandlerCertificatePage.cpp), unrecorded; a request a
// mock rule matches is answered from the rule (ProxyHandlerMock.cpp); every other one is
// forwarded (ProxyHandlerForwarding.cpp).
//
// Threads and lifetime: everything runs on the channel's loop, so no field needs a lock. The
// channel owns the handler; context_ holds the channel back until channelInactive or
// removeOwnCodecs clears it, and every action first checks context_. Callbacks that may outlive
// the connection (timers, upstream callbacks) hold a weak_ptr to the handler.
class ProxyHandler final : public net::ChannelHandler,
                           public net::HttpRequestDecoder::Listener,
                           public std::enable_shared_from_this<ProxyHandler>
{
  public:
    struct Mode
    {
        enum class Type {
            plain,
            tls,
        };
        Type type = Type::plain;
        std::string host;      // tls only
        std::int64_t port = 0; // tls only

        static Mode plain() { return {}; }
        static Mode tls(std::string host, std::int64_t port)
        {
            return {Type::tls, std::move(host), port};
        }
        bool isTLS() const noexcept { return type == Type::tls; }
        friend bool operator==(const Mode&, const Mode&) = default;
    };

    struct PendingRequest
    {
        net::HttpRequestHead head;
        std::string body; // de-chunked, kept whole
    };

    struct Authority
    {
        std::string host;
        std::int64_t port = 0;
        friend bool operator==(const Authority&, const Authority&) = default;
    };

    struct AbsoluteURI
    {
        std::string scheme; // "http" or "https"
        std::string host;
        std::int64_t port = 0;
        std::string path;
        friend bool operator==(const AbsoluteURI&, const AbsoluteURI&) = default;
    };

    // More complete requests than this waiting for their turn, or more pending output than the
    // channel's high watermark, stop the reading of the connection (bytes already read wait
    // unparsed) until the queue or the output drains.
    static constexpr std::size_t kMaxQueuedRequests = 32;

    // The answer to a request whose body would take the connection past the runtime's
    // maxRequestBodyBytes: "Quillgate holds request bodies up to {limit} in memory", the limit
    // written by requestLimitText.
    static std::string requestTooLargeText(std::int64_t limit);
    // A byte count in whole GiB, MiB or KiB when it is an exact multiple of one, else in bytes:
    // "1 GiB", "512 KiB", "1000 bytes", "1 byte".
    static std::string requestLimitText(std::int64_t limit);

    // Makes the handler and makes it the channel's handler, on the channel's loop. With a
    // transport (`after`), the transport is installed in front of the new handler and fed
    // leftoverRaw; without one, leftoverRaw is fed to the new handler as already-read input.
    // Resumes the channel's reads. Fails when the channel is no longer active.
    static Result<std::shared_ptr<ProxyHandler>>
    install(const std::shared_ptr<net::Channel>& channel,
            Mode mode,
            std::shared_ptr<ProxyRuntime> runtime,
            std::shared_ptr<net::ChannelTransport> after = nullptr,
            std::string leftoverRaw = {});

    // Use install(); public for make_shared and for tests of the pure functions below.
    ProxyHandler(Mode mode, std::shared_ptr<ProxyRuntime> runtime);
    ~ProxyHandler() override;

    const Mode& mode() const noexcept { return mode_; }

    // Request targets and the keep-alive wish. The first three use no state.
    static Authority parseAuthority(std::string_view authority, std::int64_t defaultPort);
    static std::optional<AbsoluteURI> parseAbsoluteURI(std::string_view target);
    static bool clientWantsClose(const net::HttpRequestHead& head);
    // Takes the request's headers and body (moved, not copied); its method and target stay.
    CapturedRequest buildCapturedRequest(PendingRequest& request) const;
    bool isDirectRequest(const net::HttpRequestHead& head, const CapturedRequest& captured) const;

    // net::ChannelHandler
    void handlerAdded(net::Channel& channel) override;
    void channelRead(net::Channel& channel, std::string_view data) override;
    void inputClosed(net::Channel& channel) override;
    void errorCaught(net::Channel& channel, const Error& error) override;
    void channelInactive(net::Channel& channel) override;
    void writabilityChanged(net::Channel& channel, bool writable) override;

    // net::HttpRequestDecoder::Listener
    void onRequestHead(net::HttpRequestHead head) override;
    void onRequestBody(std::string_view bytes) override;
    bool onRequestEnd() override;

  private:
    // ---- Intake, queue and turn-taking (ProxyHandler.cpp) ----
    void feed(std::string_view data);
    // Feeds parked bytes while there is room, then pauses or resumes the channel's reads to
    // match; never from inside a feed.
    void updateReading();
    // Room in the queue and in the connection's output for one more request.
    bool mayTakeMore() const;
    void processQueue();
    // Once the client has ended its side: closes when every request it completed is answered.
    void closeIfInputDone();
    void handleRequest(PendingRequest request);
    // The request being received would take the bytes held past the limit: its body is let go,
    // nothing more is read or parsed, and it is answered 413 once its turn comes.
    void refuseRequestBody();
    void answerRequestTooLarge();

  public:
    // ---- Writing answers (ProxyHandler.cpp); all do nothing without context_ ----

    // A plain-text answer: Content-Type, Content-Length and, with closeAfter, "Connection:
    // close"; head, body and end are written and flushed, then finishResponse(closeAfter).
    void writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter);
    // Ends the current request: clears inFlight_ and upstream_, then closes the connection
    // (closeAfter) or serves the next queued request.
    void finishResponse(bool closeAfter);
    // Framed by the response encoder (rules in HttpResponseEncoder.h); not flushed.
    void writeResponseHead(const net::HttpResponseHead& head);
    // A head made from a list kept elsewhere (see HttpResponseEncoder::encodeHead).
    void writeResponseHead(std::int64_t status,
                           std::string_view reasonPhrase,
                           const HeaderList& headers,
                           net::HttpResponseEncoder::HeaderFilter filter,
                           const HTTPHeader* extra);
    void writeResponseBody(Bytes chunk);
    void writeResponseEnd();
    void flush(net::Channel::WriteCallback whenWritten = {});
    // Graceful close of the client connection (queued output is sent first).
    void closeConnection();

    // Takes this handler off the connection for good: clears context_, sets
    // switchingProtocols_, and returns the bytes read after the CONNECT head that nothing has
    // parsed, in order. The caller installs what comes next with them (ProxyHandler::install
    // with a TLS transport, which resumes reads itself, or channel->setHandler(glue, bytes)
    // followed by channel->resumeReads()): reads stay paused from the CONNECT head on. Keep a
    // shared_ptr to this handler while switching; the channel lets go of it.
    std::string removeOwnCodecs();

    void emit(const HTTPTransactionEvent& event) const;
    void emitStarted(const HTTPTransaction& transaction) const;
    // The client's IP address as text; "?" without a remote address.
    std::string clientAddress() const;

    const std::shared_ptr<net::Channel>& context() const noexcept { return context_; }
    // context_ is set and the connection still takes writes: what a callback that may run
    // late (a timer, an upstream event) checks before acting.
    bool isLive() const noexcept { return context_ && context_->isActive(); }
    const std::shared_ptr<ProxyRuntime>& runtime() const noexcept { return runtime_; }

  private:
    // ---- Certificate page (ProxyHandlerCertificatePage.cpp) ----
    void serveCertificatePage(std::string_view path, bool closeAfter);

    // ---- Mock answers (ProxyHandlerMock.cpp) ----
    // Schedules or writes the rule's answer; the transaction has been made and started emitted.
    void answerWithRule(MockRule rule,
                        const net::HttpRequestHead& head,
                        bool closeAfter,
                        HTTPTransaction transaction);
    void writeRuleAnswer(const MockRule& rule,
                         bool isHead,
                         bool closeAfter,
                         HTTPTransaction transaction);

    // ---- Forwarding (ProxyHandlerForwarding.cpp) ----
    // The transaction (kind live) has been made and started emitted; configuration is the
    // snapshot taken for this request. The request travels in the transaction's record, which
    // the forwarding keeps until the end.
    void
    forward(HTTPTransaction transaction, bool closeAfter, const ProxyConfiguration& configuration);
    // Marks the upstream request cancelled and closes its connection; upstream_ is kept.
    void cancelUpstream();
    // The client's output crossed a watermark: a forwarded response's origin is paused while
    // the client is backed up and resumed once it has drained.
    void upstreamWritabilityChanged(bool writable);

    // ---- CONNECT (ProxyHandlerConnect.cpp) ----
    // Called by processQueue once a CONNECT head has been read and every request before it
    // answered; inFlight_ is set. Reads are paused and any bytes that arrive anyway collect in
    // leftover_ (removeOwnCodecs hands them on). Either finish with writeSimpleResponse (which
    // ends the request) or switch the connection with removeOwnCodecs.
    void handleConnect(std::string host, std::int64_t port);
    // Connects to the target and relays bytes blindly, recorded as one tunnel transaction.
    void tunnel(std::string host, std::int64_t port, const ProxyConfiguration& configuration);

    Mode mode_;
    std::shared_ptr<ProxyRuntime> runtime_;
    std::shared_ptr<net::Channel> context_;
    net::HttpRequestDecoder decoder_;
    std::vector<Bytes> bodyPieces_;
    net::HttpResponseEncoder encoder_;

    std::optional<PendingRequest> pending_;
    std::deque<PendingRequest> queue_;
    bool inFlight_ = false;
    bool switchingProtocols_ = false;
    std::optional<Authority> connectTarget_;
    std::shared_ptr<UpstreamRequest> upstream_;
    std::shared_ptr<net::TcpConnector> tunnelConnector_; // a tunnel's connection attempt

    bool feeding_ = false;              // inside decoder_.feed(): never feed again from a callback
    bool flushDeferred_ = false;        // an answer was written during the current feed
    std::string parked_;                // read but not parsed while the queue is full
    mutable std::string clientAddress_; // the peer's address as text, once asked for
    std::string leftover_;              // read after a CONNECT head
    bool connectReady_ = false;         // a CONNECT head and its end were read
    bool headTooLarge_ = false;         // answer 431 once the requests before it are answered
    bool inputEnded_ = false;           // the client ended its side
    // Request body bytes held for this connection: being received, queued, and in flight (the
    // forwarded request keeps its body until it ends). Bounded by maxRequestBodyBytes.
    std::int64_t heldRequestBytes_ = 0;
    std::int64_t inFlightRequestBytes_ = 0;
    std::optional<net::HttpRequestHead> tooLargeHead_; // answered 413 after the queue
};

} // namespace qg
