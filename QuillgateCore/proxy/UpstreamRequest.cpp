#include "QuillgateCore/proxy/UpstreamRequest.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/http/OriginRequest.h"
#include "QuillgateCore/proxy/Http2Upstream.h"
#include "QuillgateCore/tls/TlsLayer.h"

namespace qg {

// The upstream channel's handler: parses the response and reports to its request.
class UpstreamRequest::ResponseHandler final : public net::ChannelHandler
{
  public:
    explicit ResponseHandler(std::weak_ptr<UpstreamRequest> owner)
        : owner_(std::move(owner)),
          decoder_({
              [this](http::HttpResponseHead&& head) {
                  upgraded_ = head.status == 101;
                  if (auto owner = owner_.lock(); owner && !owner->cancelled_ && owner->onHead_) {
                      owner->onHead_(std::move(head));
                  }
              },
              [this](std::string_view bytes) {
                  bodySeen_ += bytes.size();
                  if (auto owner = owner_.lock(); owner && !owner->cancelled_ && owner->onBody_) {
                      owner->onBody_(net::Channel::keepRead(bytes));
                  }
              },
              [this] { sawEnd_ = true; },
              [this](HeaderList&& trailers) {
                  if (auto owner = owner_.lock();
                      owner && !owner->cancelled_ && owner->onTrailers_) {
                      owner->onTrailers_(std::move(trailers));
                  }
              },
          })
    {
    }

    void expect(const std::string& method) { decoder_.expect(method); }

    void channelRead(net::Channel& channel, std::string_view data) override
    {
        auto owner = owner_.lock();
        if (!owner || owner->finished_ || sawEnd_) {
            return;
        }
        if (passing_ && channel.splicedInput() > 0) {
            // Splicing stopped short, and the decoder has not seen the bytes that went past it.
            // That is the client going, whose end cancels the request; anything else ends it.
            if (auto client = owner->passTo_.lock(); client && client->isActive()) {
                owner->finish(ProxyError::upstreamClosedEarly().error());
                channel.close();
            }
            return;
        }
        if (Status status = decoder_.feed(data); !status) {
            owner->finish(status.error());
            channel.close();
            return;
        }
        if (sawEnd_ && upgraded_ && owner->onUpgrade_) {
            owner->handOverUpgraded(decoder_.takeBytesAfterUpgrade());
            return; // this handler has been replaced
        }
        if (sawEnd_) {
            owner->finish(std::nullopt);
            channel.close();
            return;
        }
        if (owner->passLength_ > bodySeen_ && !passing_)
            passBodyThrough(channel, *owner);
    }

    void readComplete(net::Channel&) override
    {
        if (auto owner = owner_.lock(); owner && !owner->cancelled_ && owner->onFlush_) {
            owner->onFlush_();
        }
    }

    void inputClosed(net::Channel& channel) override
    {
        auto owner = owner_.lock();
        if (owner && !owner->finished_ && !sawEnd_) {
            decoder_.finish(); // a body that runs to the close ends here
            if (sawEnd_) {
                owner->finish(std::nullopt);
                if (!owner->cancelled_ && owner->onFlush_) {
                    owner->onFlush_();
                }
            }
        }
        channel.close();
    }

    void errorCaught(net::Channel&, const Error& error) override
    {
        if (auto owner = owner_.lock()) {
            owner->finish(error);
        }
    }

    void channelInactive(net::Channel&) override
    {
        if (auto owner = owner_.lock(); owner && !sawEnd_) {
            owner->finish(ProxyError::upstreamClosedEarly().error());
        }
    }

  private:
    // The body's last bytes go into the client's pipe inside the splice; the response ends once
    // they have left it, so that nothing the client connection writes next overtakes them.
    void passBodyThrough(net::Channel& channel, UpstreamRequest& owner)
    {
        auto client = owner.passTo_.lock();
        if (!client || channel.transport())
            return;
        passing_ = true;
        std::weak_ptr<net::Channel> weakClient = client;
        std::weak_ptr<net::Channel> weakOrigin = channel.shared_from_this();
        channel.spliceInputTo(
            client, owner.passLength_ - bodySeen_, [this, weakClient, weakOrigin] {
                sawEnd_ = true;
                auto client = weakClient.lock();
                if (!client)
                    return; // the client's end cancels the request
                client->whenPipeDrained([owner = owner_, weakOrigin] {
                    if (auto self = owner.lock())
                        self->finish(std::nullopt);
                    if (auto origin = weakOrigin.lock())
                        origin->close();
                });
            });
    }

    std::weak_ptr<UpstreamRequest> owner_;
    http::HttpResponseDecoder decoder_;
    bool sawEnd_ = false;
    bool upgraded_ = false; // the head was a 101
    std::uint64_t bodySeen_ = 0;
    bool passing_ = false;
};

UpstreamRequest::UpstreamRequest(const CapturedRequest& request,
                                 bool verifyTLS,
                                 std::shared_ptr<ProxyRuntime> runtime,
                                 net::EventLoop& eventLoop,
                                 HeadCallback onHead,
                                 BodyCallback onBody,
                                 FlushCallback onFlush,
                                 EndCallback onEnd)
    : method_(request.method), https_(request.scheme == "https"), host_(request.host),
      port_(request.port), head_(originRequestHead(request)), body_(request.body),
      verifyTLS_(verifyTLS), runtime_(std::move(runtime)), eventLoop_(eventLoop),
      onHead_(std::move(onHead)), onBody_(std::move(onBody)), onFlush_(std::move(onFlush)),
      onEnd_(std::move(onEnd))
{
}

UpstreamRequest::~UpstreamRequest()
{
    if (connector_) {
        connector_->cancel();
    }
}

std::string UpstreamRequest::describe(const net::ConnectFailure& failure)
{
    return failure.describe();
}

void UpstreamRequest::start()
{
    if (started_) {
        return;
    }
    started_ = true;
    if (!isPortNumber(port_)) {
        finish(
            ProxyError::upstreamConnectionFailed("invalid port " + std::to_string(port_)).error());
        return;
    }
    std::weak_ptr<UpstreamRequest> weak = weak_from_this();
    // A plain request goes out with the connection itself; TLS has its handshake first.
    std::vector<Bytes> firstBytes;
    if (!https_) {
        firstBytes.push_back(head_);
        if (!body_.empty())
            firstBytes.push_back(body_);
    }
    connector_ = net::TcpConnector::start(
        eventLoop_.context(),
        host_,
        static_cast<std::uint16_t>(port_),
        kConnectTimeout,
        [weak](net::TcpConnector::Outcome outcome) {
            auto self = weak.lock();
            if (!self) {
                return; // the socket, if any, closes with the outcome
            }
            self->connector_.reset();
            if (!outcome.socket) {
                self->finish(
                    ProxyError::upstreamConnectionFailed(describe(outcome.failure)).error());
                return;
            }
            self->alreadySent_ = outcome.sent;
            self->connected(std::move(outcome.socket), outcome.remote);
        },
        std::move(firstBytes));
}

void UpstreamRequest::connected(net::Socket socket, const asio::ip::tcp::endpoint& remote)
{
    if (cancelled_ || finished_) {
        return; // the socket closes here
    }
    channel_ = net::Channel::create(eventLoop_, std::move(socket), remote);
    auto handler = std::make_shared<ResponseHandler>(weak_from_this());
    handler->expect(method_);

    std::shared_ptr<tls::TlsLayer> tls;
    if (https_) {
        auto context = runtime_->clientTLSContext(verifyTLS_);
        if (!context) {
            finish(ProxyError::upstreamConnectionFailed(context.error().message).error());
            closeChannel();
            return;
        }
        auto layer = tls::TlsLayer::client(
            context->get(), host_, verifyTLS_, host_ + ":" + std::to_string(port_));
        if (!layer) {
            finish(ProxyError::upstreamConnectionFailed(layer.error().message).error());
            closeChannel();
            return;
        }
        tls = std::move(layer).value();
    }
    channel_->start(handler);
    if (tls) {
        channel_->setTransport(tls);
    }
    if (readingPaused_) {
        channel_->pauseReads();
    }
    sendRequest();
}

void UpstreamRequest::sendRequest()
{
    if (!channel_ || finished_) {
        return;
    }
    // What the connection's first send did not take (all of it after a connect that had to
    // be waited for).
    std::size_t skip = alreadySent_;
    for (Bytes* piece : {&head_, &body_}) {
        const std::size_t skipped = std::min(skip, piece->size());
        skip -= skipped;
        if (skipped < piece->size())
            channel_->write(piece->slice(skipped));
        *piece = Bytes();
    }
    // A failed write aborts the channel, which ends the request through channelInactive (or the
    // read's own error first): nothing to wait for here.
    channel_->flush();
}

void UpstreamRequest::finish(std::optional<Error> outcome)
{
    if (finished_) {
        return;
    }
    finished_ = true;
    if (cancelled_) {
        return;
    }
    // The callback may drop the last reference to this request.
    auto keep = shared_from_this();
    if (onEnd_) {
        onEnd_(outcome);
    }
}

void UpstreamRequest::handOverUpgraded(std::string bytesBehind)
{
    if (finished_)
        return;
    finished_ = true;
    std::shared_ptr<net::Channel> channel = std::move(channel_);
    if (cancelled_ || !channel)
        return;
    auto keep = shared_from_this(); // the callback may drop the last reference
    if (auto onUpgrade = std::move(onUpgrade_))
        onUpgrade(std::move(channel), std::move(bytesBehind));
}

void UpstreamRequest::closeChannel()
{
    if (channel_) {
        channel_->close();
    }
}

void UpstreamRequest::cancel()
{
    cancelled_ = true;
    if (auto http2 = http2_.lock())
        http2->cancel(*this);
    if (connector_) {
        connector_->cancel();
        connector_.reset();
    }
    if (channel_) {
        channel_->abort();
    }
}

void UpstreamRequest::passBodyThrough(std::shared_ptr<net::Channel> client,
                                      std::uint64_t bodyLength)
{
    if (https_ || !channel_ || !http2_.expired() || finished_ || cancelled_)
        return;
    passTo_ = std::move(client);
    passLength_ = bodyLength;
}

void UpstreamRequest::pauseReading()
{
    readingPaused_ = true;
    if (auto http2 = http2_.lock())
        http2->readingChanged(*this);
    if (channel_) {
        channel_->pauseReads();
    }
}

void UpstreamRequest::resumeReading()
{
    readingPaused_ = false;
    if (auto http2 = http2_.lock())
        http2->readingChanged(*this);
    if (channel_) {
        channel_->resumeReads();
    }
}

} // namespace qg
