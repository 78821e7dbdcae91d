#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpRequestDecoder.h"
#include "QuillgateCore/http/HttpResponseEncoder.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/Dispatcher.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qg {

class ConnectSetup;
class Exchange;

// The per-connection brain of the proxy: the application handler of every accepted client
// connection (plain mode) and of every decrypted CONNECT tunnel (tls mode, behind the TLS
// transport). It reads requests, answers them one at a time in arrival order while later
// pipelined ones queue, records each as a transaction and reports it through the event sink.
//
// Who answers is the Dispatcher's decision, and each answer is an Exchange (exchange_, one at a
// time): a request to the proxy itself gets the certificate page (CertificatePageExchange),
// unrecorded; a request a mock rule matches is answered from the rule (MockExchange); one in a
// decrypted tunnel naming another authority, or to a host outside the run's allow list, is
// refused by a LocalReply, recorded; every other one is forwarded by a ForwardedExchange. The
// refusals that end the intake (413 and 503 recorded unless to the proxy itself; 431, 505 and
// 408 never) are LocalReply exchanges too. A CONNECT is set up by a ConnectSetup (last_), whose
// own refusals are LocalReply exchanges. Malformed input is answered by nobody: the connection
// closes. The exchanges and the set-up reach the connection through ClientConnection only, and the
// handler reaches an exchange through Exchange only.
//
// Where the connection is, is state_ (see State); moveTo() is the one place it changes.
//
// Threads and lifetime: everything runs on the channel's loop, so no field needs a lock. The
// channel owns the handler; context_ holds the channel back until channelInactive or handOver
// clears it, and every action first checks context_. Callbacks that may outlive the connection
// (timers, exchanges, the CONNECT set-up) hold a weak_ptr to the handler.
class ProxyHandler final : public net::ChannelHandler,
                           public http::HttpRequestDecoder::Listener,
                           public std::enable_shared_from_this<ProxyHandler>,
                           private ClientConnection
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
        http::HttpRequestHead head;
        std::string body; // de-chunked, kept whole
    };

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

    // The keep-alive wish and the request as recorded (ProxyHandlerRequest.cpp); they use no
    // connection state.
    static bool clientWantsClose(const http::HttpRequestHead& head);
    // Takes the request's headers and body (moved, not copied); its method and target stay.
    CapturedRequest buildCapturedRequest(PendingRequest& request) const;
    bool isDirectRequest(const http::HttpRequestHead& head, const CapturedRequest& captured) const;

    // net::ChannelHandler
    void handlerAdded(net::Channel& channel) override;
    void channelRead(net::Channel& channel, std::string_view data) override;
    void inputClosed(net::Channel& channel) override;
    void errorCaught(net::Channel& channel, const Error& error) override;
    void channelInactive(net::Channel& channel) override;
    void writabilityChanged(net::Channel& channel, bool writable) override;

    // http::HttpRequestDecoder::Listener
    void onRequestHead(http::HttpRequestHead head) override;
    void onRequestBody(std::string_view bytes) override;
    bool onRequestEnd() override;

  private:
    // More complete requests than this waiting for their turn, or more pending output than the
    // channel's high watermark, stop the reading of the connection (bytes already read wait
    // unparsed) until the queue or the output drains.
    static constexpr std::size_t kMaxQueuedRequests = 32;

    // Where the connection is. Requests are read in `idle` and `answering` only.
    //   idle        nothing is being answered
    //   answering   one request is being answered; later ones queue
    //   draining    nothing more is read: the entry that ended the intake (last_: a CONNECT or
    //               a refusal) waits while the requests before it are answered; or, with no
    //               last_, the last request queued asked to close
    //   connecting  the CONNECT's turn: its ConnectSetup (in last_) refuses or hands over
    //   closing     the last answer is written and the connection closes
    //   handedOver  the connection belongs to what the CONNECT installed (terminal)
    //   closed      the channel has gone (terminal)
    enum class State : std::uint8_t {
        idle,
        answering,
        draining,
        connecting,
        closing,
        handedOver,
        closed,
    };
    // The refusals that end the intake.
    struct HeadTooLarge
    {
    };
    struct VersionNotSupported
    {
    };
    struct BodyTooLarge
    {
        http::HttpRequestHead head;     // recorded with the 413, without its body
        bool acrossConnections = false; // the run's bound, not this connection's: 503
    };
    struct HeadTimedOut
    {
    };
    using LastEntry = std::variant<std::monostate,
                                   std::shared_ptr<ConnectSetup>,
                                   HeadTooLarge,
                                   BodyTooLarge,
                                   VersionNotSupported,
                                   HeadTimedOut>;
    // Which of its loop's deadline lists the connection waits in (deadline_), if any.
    enum class Waiting : std::uint8_t {
        none,
        idle, // nothing to do: closed when the idle time is up, or early under pressure
        head, // a request head has begun: 408 when it has not ended in time
    };

    void moveTo(State next);
    bool isReading() const noexcept { return state_ == State::idle || state_ == State::answering; }

    // ---- Intake, queue and turn-taking (ProxyHandler.cpp) ----
    void feed(std::string_view data);
    // Feeds parked bytes while there is room, then pauses or resumes the channel's reads to
    // match; never from inside a feed.
    void updateReading();
    // Room in the queue and in the connection's output for one more request.
    bool mayTakeMore() const;
    // last_ has just been set: nothing more is read, and it is answered after the queue.
    void endIntake();
    // The turn is free: the next queued request takes it, or, once the queue is empty, the
    // entry that ended the intake.
    void serveNext();
    void serveLastEntry();
    // Once the client has ended its side: closes when every request it completed is answered.
    void closeIfInputDone();
    // Stops whatever answers the current request from acting on the connection; its record ends
    // failed with the reason (ClientConnection.h).
    void cancelWork(std::string_view reason);
    // The request being received asked for "100 Continue" before its body: written once every
    // earlier request is answered (a 1xx before an earlier final answer would be taken as
    // that one's), and dropped once the body has come anyway or the request is refused.
    void sendContinueWhenDue();

    // ---- The request being received: its body within the bounds (ProxyHandlerRequest.cpp) ----
    // The request being received would take the bytes held past the limit: its body is let go,
    // nothing more is read or parsed, and it is answered 413 once its turn comes.
    void refuseRequestBody(bool acrossConnections = false);
    // Request body bytes taken on or let go by this connection, counted here and in the run's
    // total; the first fails, taking nothing, when the total would pass its bound.
    bool holdBodyBytes(std::int64_t n);
    void releaseBodyBytes(std::int64_t n);
    // Lets go of the request being received, and of the body bytes it held.
    void dropPending();

    // ---- Which exchange answers, and its record (ProxyHandlerExchanges.cpp) ----
    void handleRequest(PendingRequest request);
    // What the dispatcher is told about a request of this connection, and about its run.
    Dispatcher::Request dispatchRequest(const http::HttpRequestHead& head,
                                        const CapturedRequest& captured) const;
    Dispatcher::Run dispatchRun() const;
    // The exchange that gives the dispatcher's answer; a recorded one has started its record.
    std::shared_ptr<Exchange> exchangeFor(Dispatcher::RequestDecision decision,
                                          CapturedRequest captured,
                                          const ProxyConfiguration& configuration,
                                          bool closeAfter);
    // Makes exchange the current answer and starts it.
    void begin(std::shared_ptr<Exchange> exchange);
    // 413, or 503 past the run's bound: recorded unless the request was to the proxy itself.
    void answerRequestTooLarge(BodyTooLarge refused);
    // A transaction of this connection, started now.
    TransactionRecorder startRecord(CapturedRequest captured,
                                    HTTPTransactionKind kind,
                                    const ProxyConfiguration& configuration);
    // Reports the record to the application when this connection is one of its replays.
    void noteReplayed(TransactionRecorder& recorder);
    // An answer Quillgate writes itself for a request it records, failed with the answer's text.
    std::shared_ptr<Exchange> recordedReply(CapturedRequest captured,
                                            const ProxyConfiguration& configuration,
                                            LocalReply::Answer answer);

    // ---- ClientConnection: writing answers (ProxyHandler.cpp); all do nothing without context_
    const std::shared_ptr<net::Channel>& channel() const noexcept override { return context_; }
    void writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter) override;
    void finishResponse(bool closeAfter) override;
    void abandonResponse() override;
    void writeResponseHead(const http::HttpResponseHead& head) override;
    void writeResponseHead(std::int64_t status,
                           std::string_view reasonPhrase,
                           const HeaderList& headers,
                           http::HttpResponseEncoder::HeaderFilter filter,
                           const HTTPHeader* extra) override;
    void writeResponseBody(Bytes chunk) override;
    bool sendsBodyAsIs() const override
    {
        return context_ && !context_->transport() && encoder_.sendsBodyAsIs();
    }
    void writeResponseEnd() override;
    void flush(net::Channel::WriteCallback whenWritten = {}) override;
    // Takes this handler off the connection for good: clears context_ and what was read but not
    // parsed. The caller installs what comes next (ProxyHandler::install with a TLS transport,
    // which resumes reads itself, or channel->setHandler(glue, bytes) followed by
    // channel->resumeReads()): reads stay paused from the CONNECT head on. Keep a shared_ptr to
    // this handler while handing over; the channel lets go of it.
    void handOver() override;
    std::string handOverUpgraded() override;
    std::string clientAddress() const override;
    // Why the connection closed under us: the client left, or the server is stopping.
    std::string_view closedReason() const noexcept override;

    // Graceful close of the client connection (queued output is sent first).
    void closeConnection();
    // context_ is set and the connection still takes writes: what a callback that may run
    // late (a timer) checks before acting.
    bool isLive() const noexcept { return context_ && context_->isActive(); }
    std::weak_ptr<ClientConnection> weakClient();

    // ---- HTTP/2 (ProxyHandlerHttp2.cpp) ----
    // On the first bytes of a decrypted tunnel whose client picked "h2": the connection is
    // handed to an Http2ServerSession with those bytes, and true is returned.
    bool switchedToHttp2(std::string_view data);

    // ---- Deadlines (ProxyHandlerDeadlines.cpp) ----
    // Puts the connection in the deadline list its state calls for: the head list while a
    // request head is arriving (and reads are not held back by us), the idle list while there is
    // nothing to do (nothing received, queued or answered), else none. A connection already in
    // the right list keeps its deadline: bytes that start no head do not renew an idle one.
    void reviewDeadline();
    void stopDeadline();
    void deadlinePassed();
    // Idle past its time or under descriptor pressure: closed without an answer.
    void closeIdle();
    // The head did not end in time: nothing more is read, and the 408 goes out in its turn.
    void refuseSlowHead();

    Mode mode_;
    std::shared_ptr<ProxyRuntime> runtime_;
    std::shared_ptr<net::Channel> context_;
    http::HttpRequestDecoder decoder_;
    std::vector<Bytes> bodyPieces_;
    http::HttpResponseEncoder encoder_;

    State state_ = State::idle;
    LastEntry last_; // set from the head that ends the intake until the connection is done
    // What answers the request whose turn it is, from its start until it finishes, is
    // abandoned or the channel goes; cancelled through it when the connection ends first.
    std::shared_ptr<Exchange> exchange_;

    std::optional<PendingRequest> pending_; // being received
    std::deque<PendingRequest> queue_;
    std::string parked_; // read but not parsed while the queue is full

    // Independent of state_: these describe the current feed, or the client's sending side,
    // which may end in any state.
    bool feeding_ = false;         // inside decoder_.feed(): never feed again from a callback
    bool flushDeferred_ = false;   // an answer was written during the current feed
    bool inputEnded_ = false;      // the client ended its side
    bool continueOwed_ = false;    // see sendContinueWhenDue
    bool protocolChecked_ = false; // see switchedToHttp2
    // A WebSocket handshake is queued or being answered: nothing behind it is parsed until its
    // answer is known (a 101 hands the connection over, anything else serves the next request).
    bool awaitingUpgrade_ = false;

    mutable std::string clientAddress_; // the peer's address as text, once asked for
    // The application's replay registration of this connection, claimed at its first record.
    std::shared_ptr<const ReplayConnections::Claimed> replay_;
    bool replayLookedUp_ = false;
    // Request body bytes held for this connection: being received, queued, and in flight (the
    // forwarded request keeps its body until it ends). Bounded by maxRequestBodyBytes.
    std::int64_t heldRequestBytes_ = 0;
    std::int64_t inFlightRequestBytes_ = 0;
    // Of heldRequestBytes_, what the request being received has taken: its declared length at
    // once, or a chunked body's bytes as they come.
    std::int64_t pendingCharged_ = 0;

    // Linked only while context_ is set (channelInactive and handOver unlink it), so it never
    // outlives the loop it is linked on.
    net::TimeoutList::Entry deadline_{[this] { deadlinePassed(); }};
    Waiting waiting_ = Waiting::none;
};

} // namespace qg
