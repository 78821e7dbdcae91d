#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpResponseEncoder.h"
#include "QuillgateCore/http/HttpResponseHead.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/proxy/BreakpointHold.h"
#include "QuillgateCore/proxy/CapturedBody.h"
#include "QuillgateCore/proxy/Exchange.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

class ClientConnection;
class Rewrites;
class UpstreamRequest;

// One request forwarded to its origin: the upstream request, the relay of the response to the
// client (with back-pressure both ways) and the transaction's record, kept until the end.
//
// Threads and lifetime: made, started and driven on the client connection's loop. The
// connection's handler owns the exchange while it answers; the upstream request's callbacks
// hold only a weak reference to it, and it holds only a weak reference to the connection.
class ForwardedExchange final : public Exchange,
                                public std::enable_shared_from_this<ForwardedExchange>
{
  public:
    // The transaction (kind live) has started; its record carries the request. configuration
    // is the snapshot taken for this request.
    ForwardedExchange(std::weak_ptr<ClientConnection> client,
                      std::shared_ptr<ProxyRuntime> runtime,
                      TransactionRecorder recorder,
                      bool closeAfter,
                      const ProxyConfiguration& configuration);
    ~ForwardedExchange() override;
    ForwardedExchange(const ForwardedExchange&) = delete;
    ForwardedExchange& operator=(const ForwardedExchange&) = delete;

    // Sends the request (the dispatcher has let its host through the run's allow list). Call
    // once, holding a shared_ptr: the answer may end (and the handler let go of the exchange)
    // before it returns.
    void start() override;
    // The client connection failed, closed or sent what is not HTTP: no callback acts any more,
    // the origin's connection closes, and unless the exchange has already ended its record
    // ends failed with the reason, keeping the response captured so far once a head came.
    void cancel(std::string_view reason) override;
    // The client's output crossed a watermark: the origin is paused while the client is backed
    // up and resumed once it has drained.
    void clientWritabilityChanged(bool writable) override;
    // The rewrite step of this exchange's request (Rewrites.h): its rules' response actions
    // run on the response, and the record names them. Set before start().
    void useRewrites(Rewrites&& rewrites);

  private:
    void onHead(http::HttpResponseHead&& origin);
    void onBody(const Bytes& chunk);
    void onTrailers(HeaderList&& trailers);
    void onFlush();
    void onEnd(const std::optional<Error>& error);
    // The origin's connection after a 101: a WebSocket relay takes both connections and the
    // record, which stays open until the relay ends (WebSocketRelay.h).
    void onUpgrade(std::shared_ptr<net::Channel> origin, std::string bytesBehind);
    // Called once, at the end: what was captured moves into the record instead of being copied.
    CapturedResponse takeResponse();
    // The response rewrites: true when the head is held until the body is whole.
    bool rewriteHead(http::HttpResponseHead& origin);
    void holdForRewrite(const Bytes& chunk);
    // The held response goes on, rewritten when whole is true, else with its body unchanged.
    void releaseRewriteHeld(bool whole);

    // Breakpoints (ForwardedExchangeBreakpoints.cpp). A paused request has not left; a paused
    // response has been read whole and nothing of it has reached the client.
    bool pauseRequest();
    // False when the declared length is past what a pause holds: it goes on unchanged at once.
    bool holdResponse(http::HttpResponseEncoder::HeaderFilter filter, const HTTPHeader* extra);
    // True when the chunk was held; past the hold's limit the client gets what was held and
    // the rest passes as it comes.
    bool holdBody(const Bytes& chunk);
    // The origin failed while its response was held: true when one was (the client has had
    // nothing of it).
    bool dropHeldResponse();
    void pauseResponse();
    void answered(BreakpointHold::Stage stage, BreakpointAnswer&& answer);
    void writeHeldResponse(); // as it came, then the end
    void writeEditedResponse(CapturedResponse edited);
    void abortPaused(std::string_view text);
    // Whether the rest of this body may go from the origin's socket to the client's without
    // passing through the proxy: only where nothing must see or change its bytes. The place to
    // say no for a body that a rule rewrites or a breakpoint holds.
    bool mayPassThrough(const ClientConnection& client) const;
    // Once the captured part is complete, asks for the rest to be passed through.
    void passThroughPastCapture(const ClientConnection& client);

    std::weak_ptr<ClientConnection> client_;
    std::shared_ptr<ProxyRuntime> runtime_;
    TransactionRecorder recorder_;
    std::shared_ptr<UpstreamRequest> upstream_;

    std::int64_t statusCode_ = 0;
    std::string reasonPhrase_;
    HeaderList headers_;
    HeaderList trailers_;
    CapturedBody body_; // streams to the session's spool while one is written
    std::int64_t bodyLimit_ = 0;
    bool verifyUpstreamCertificates_ = true;
    bool isHead_ = false;
    bool clientWantsClose_ = false;
    bool closeAfter_ = false; // the body ends only when the origin closes
    bool asksForWebSocket_ = false;
    bool webSocketAccepted_ = false; // the 101 was relayed as a WebSocket's
    bool perMessageDeflate_ = false;
    bool ended_ = false;
    BreakpointHold breakpoint_;
    http::HttpResponseEncoder::HeaderFilter heldFilter_ = nullptr;
    const HTTPHeader* heldExtra_ = nullptr;
    bool holdingResponse_ = false;
    std::string heldBody_; // what a breakpoint holds of the response, beside its capture
    std::unique_ptr<Rewrites> rewrites_;
    std::optional<http::HttpResponseHead> rewriteHeldHead_;
    std::string rewriteHeldBody_;
    bool responseRewritten_ = false;
    std::uint64_t declaredLength_ = 0; // the origin's Content-Length, when it framed the body so
    std::uint64_t bodySeen_ = 0;
    bool passingThrough_ = false;
};

} // namespace qg
