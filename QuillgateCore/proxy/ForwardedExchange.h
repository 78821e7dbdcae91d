#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpResponseHead.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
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
    std::string body_;
    std::int64_t bodyLimit_ = 0;
    bool verifyUpstreamCertificates_ = true;
    bool truncated_ = false;
    bool isHead_ = false;
    bool clientWantsClose_ = false;
    bool closeAfter_ = false; // the body ends only when the origin closes
    bool asksForWebSocket_ = false;
    bool webSocketAccepted_ = false; // the 101 was relayed as a WebSocket's
    bool perMessageDeflate_ = false;
    bool ended_ = false;
    std::uint64_t declaredLength_ = 0; // the origin's Content-Length, when it framed the body so
    std::uint64_t bodySeen_ = 0;
    bool passingThrough_ = false;
};

} // namespace qg
