#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpResponseDecoder.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/net/TcpConnector.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qg {

class Http2Upstream;

// Sends one captured request to its origin server over a new connection (plain or TLS), made on
// the client connection's loop, and reports the response through four callbacks. The connection
// carries exactly this request and is closed after the response.
//
// Threads: construct, start() and cancel() on `eventLoop`; every callback runs there.
// Lifetime: the forwarded exchange owns the request (its `upstream_` field). The upstream
// channel's handler and the pending connect hold only weak references, so dropping the request
// ends nothing by itself: cancel() closes the connection. Callbacks come in this order: onHead
// once, onBody for each chunk, onFlush after each batch of reads, and onEnd exactly once unless
// cancelled; after onEnd only onFlush may still come.
class UpstreamRequest : public std::enable_shared_from_this<UpstreamRequest>
{
  public:
    using HeadCallback = std::function<void(http::HttpResponseHead&&)>; // the head is the callee's
    // A piece of the body; large pieces share the buffer they were read into.
    using BodyCallback = std::function<void(const Bytes&)>;
    using FlushCallback = std::function<void()>;
    using EndCallback = std::function<void(const std::optional<Error>&)>;
    // The connection after a 101, with the bytes read behind its head; the callee's from here.
    using UpgradeCallback = std::function<void(std::shared_ptr<net::Channel>, std::string)>;
    // The header block after the body, when the origin sends one; the callee's.
    using TrailersCallback = std::function<void(HeaderList&&)>;

    static constexpr std::chrono::seconds kConnectTimeout{20};

    // What goes to the origin is made from the request here; the request itself is not kept.
    UpstreamRequest(const CapturedRequest& request,
                    bool verifyTLS,
                    std::shared_ptr<ProxyRuntime> runtime,
                    net::EventLoop& eventLoop,
                    HeadCallback onHead,
                    BodyCallback onBody,
                    FlushCallback onFlush,
                    EndCallback onEnd);
    ~UpstreamRequest();

    // Connects and sends. Call once.
    void start();
    // The client went away: no callback comes any more and the connection is closed.
    void cancel();

    // For a request that asked for an upgrade: a 101 ends the request with onUpgrade instead
    // of onEnd, and the connection is handed over rather than closed. Set before start().
    void acceptUpgrade(UpgradeCallback onUpgrade) { onUpgrade_ = std::move(onUpgrade); }
    // Trailers arrive here, after the last onBody and before onEnd. Without it they are read
    // and dropped. Set before start().
    void acceptTrailers(TrailersCallback onTrailers) { onTrailers_ = std::move(onTrailers); }

    // The rest of a body of bodyLength bytes goes from the origin's socket straight to
    // client's (Channel::spliceInputTo) once what was read so far has been handed on; the
    // request then ends when the last of it has left for the client. Only for a plain
    // connection of its own (not TLS, not HTTP/2); otherwise the body keeps coming to onBody.
    void passBodyThrough(std::shared_ptr<net::Channel> client, std::uint64_t bodyLength);

    // Back-pressure from a slow client: stop and restart reading from the origin.
    void pauseReading();
    void resumeReading();

    // Sent as a stream of an HTTP/2 connection to the origin instead (Http2Upstream::start):
    // cancel and the reading calls go to it. Its callbacks reach the ones below.
    void sentOver(std::weak_ptr<Http2Upstream> http2) { http2_ = std::move(http2); }

    bool finished() const noexcept { return finished_; }
    bool cancelled() const noexcept { return cancelled_; }
    const std::shared_ptr<net::Channel>& channel() const noexcept { return channel_; }

    // The text put after "Could not reach server: " for a failed connection attempt.
    static std::string describe(const net::ConnectFailure& failure);

  private:
    class ResponseHandler;
    friend class Http2Upstream;

    void connected(net::Socket socket, const asio::ip::tcp::endpoint& remote);
    void sendRequest();
    // The finishing rule: the first outcome wins; onEnd is not called once cancelled.
    void finish(std::optional<Error> outcome);
    void closeChannel();
    // The 101 has ended: the channel goes to onUpgrade_, unless cancelled.
    void handOverUpgraded(std::string bytesBehind);

    std::string method_;
    bool https_;
    std::string host_;
    std::int64_t port_;
    Bytes head_; // the request head as the origin gets it
    Bytes body_;
    std::size_t alreadySent_ = 0; // by the connect
    bool verifyTLS_;
    std::shared_ptr<ProxyRuntime> runtime_;
    net::EventLoop& eventLoop_;
    HeadCallback onHead_;
    BodyCallback onBody_;
    FlushCallback onFlush_;
    EndCallback onEnd_;
    UpgradeCallback onUpgrade_;
    TrailersCallback onTrailers_;

    std::shared_ptr<net::TcpConnector> connector_;
    std::shared_ptr<net::Channel> channel_;
    std::weak_ptr<Http2Upstream> http2_;
    bool readingPaused_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    std::weak_ptr<net::Channel> passTo_;
    std::uint64_t passLength_ = 0;
};

} // namespace qg
