#pragma once

#include "QuillgateCore/http/HttpResponseHead.h"
#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/net/TcpConnector.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

namespace qg {

class UpstreamRequest;

// The origin side of an HTTP/2 client connection: its forwarded streams share one HTTP/2
// connection to the tunnel's origin when the origin picks "h2" (offered before "http/1.1").
// Until the origin has answered, requests wait; an origin that picks "http/1.1" (or cannot be
// reached) gets each of them, and every later one, as an UpstreamRequest of its own, as today.
// An origin's GOAWAY sends later requests to a new connection, and the streams it refused
// (REFUSED_STREAM, before any answer) go again there; a stream the origin resets ends its
// request with the code's name.
//
// Flow control: the connection's window is always given back; a stream's only while its
// request is reading (UpstreamRequest::pauseReading holds it), so a slow client holds back
// only its own stream's origin data, at most a window of it.
//
// Threads and lifetime: the client connection's loop. The client's Http2ServerSession owns
// this object; each HTTP/2 connection is owned by its channel (as its handler) and holds only
// a weak_ptr back; requests are held by their exchanges and reached through weak_ptrs.
class Http2Upstream final : public std::enable_shared_from_this<Http2Upstream>
{
  public:
    Http2Upstream(http::Authority origin,
                  bool verifyTLS,
                  std::shared_ptr<ProxyRuntime> runtime,
                  net::EventLoop& loop);
    ~Http2Upstream();
    Http2Upstream(const Http2Upstream&) = delete;
    Http2Upstream& operator=(const Http2Upstream&) = delete;

    bool verifyTLS() const noexcept { return verifyTLS_; }

    // Sends `captured` (the request as recorded) for `request`, over HTTP/2 or on its own.
    void start(const std::shared_ptr<UpstreamRequest>& request, const CapturedRequest& captured);
    void cancel(UpstreamRequest& request);
    // The request paused or resumed its reading.
    void readingChanged(UpstreamRequest& request);
    // The client's connection has gone: every connection to the origin closes.
    void close();

  private:
    class Connection;
    friend class Connection;
    struct Waiting
    {
        std::weak_ptr<UpstreamRequest> request;
        CapturedRequest captured;
    };
    enum class Origin { unknown, http2, http11Only };

    void connect();
    // The connection's origin picked "h2": the waiting requests go to it.
    void ready(const std::shared_ptr<Connection>& connection);
    // It did not, or could not be reached: every waiting request goes on its own.
    void withoutHttp2();
    // The origin sent GOAWAY on it: new requests go to a new connection.
    void goingAway(const Connection& connection);
    void forget(const UpstreamRequest& request) { streams_.erase(&request); }

    // UpstreamRequest's callbacks and finishing rule, for Connection.
    static void deliverHead(UpstreamRequest& request, http::HttpResponseHead&& head);
    static void deliverBody(UpstreamRequest& request, const Bytes& chunk);
    static void deliverFlush(UpstreamRequest& request);
    static void deliverTrailers(UpstreamRequest& request, HeaderList&& trailers);
    static void finish(UpstreamRequest& request, std::optional<Error> outcome);
    static void startOnItsOwn(UpstreamRequest& request);
    static bool isDone(const UpstreamRequest& request);
    static bool isReading(const UpstreamRequest& request);

    http::Authority origin_;
    bool verifyTLS_;
    std::shared_ptr<ProxyRuntime> runtime_;
    net::EventLoop& loop_;
    Origin kind_ = Origin::unknown;
    std::weak_ptr<Connection> current_; // where new requests go; expired while none
    std::vector<std::weak_ptr<Connection>> all_;
    bool connecting_ = false;
    std::shared_ptr<net::TcpConnector> connector_; // while connecting
    std::deque<Waiting> waiting_;
    // Each request sent over HTTP/2: its connection and stream.
    std::unordered_map<const UpstreamRequest*, std::pair<std::weak_ptr<Connection>, std::int32_t>>
        streams_;
};

} // namespace qg
