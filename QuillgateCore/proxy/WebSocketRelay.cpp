#include "QuillgateCore/proxy/WebSocketRelay.h"

#include "QuillgateCore/proxy/ClientConnection.h"

namespace qg {

// One connection's end of the relay; reads its peer's frames.
class WebSocketRelay::Side final : public net::ChannelHandler,
                                   public std::enable_shared_from_this<Side>
{
  public:
    Side(std::shared_ptr<WebSocketRelay> relay, Direction reads, bool perMessageDeflate)
        : relay_(std::move(relay)), reads_(reads), reader_(reads, perMessageDeflate)
    {
    }

    static void pair(const std::shared_ptr<Side>& a, const std::shared_ptr<Side>& b)
    {
        a->partner_ = b;
        b->partner_ = a;
    }

    void handlerAdded(net::Channel& channel) override { context_ = channel.shared_from_this(); }
    void handlerRemoved(net::Channel&) override { context_.reset(); }

    void channelRead(net::Channel& channel, std::string_view data) override
    {
        auto partner = partnerChannel();
        if (!partner)
            return;
        partner->write(Bytes(data));
        if (relay_)
            relay_->observe(reader_, data);
        // Stop taking more from this side until the other drains below its low watermark.
        if (!partner->isWritable() && !pendingRead_) {
            pendingRead_ = true;
            channel.pauseReads();
        }
    }

    void readComplete(net::Channel& channel) override
    {
        if (auto partner = partnerChannel())
            partner->flush();
        if (relay_)
            relay_->scheduleReport(channel);
    }

    void writabilityChanged(net::Channel&, bool writable) override
    {
        auto partner = partner_.lock();
        if (!writable || !partner || !partner->pendingRead_)
            return;
        partner->pendingRead_ = false;
        if (auto channel = partner->context_)
            channel->resumeReads();
    }

    void inputClosed(net::Channel& channel) override
    {
        if (relay_)
            relay_->sideEnded(reads_, reader_.inFrame());
        if (auto partner = partnerChannel())
            partner->shutdownOutput(); // what is queued, then the end
        // Whoever does not follow with its own end within the grace is closed.
        channel.schedule(kCloseGrace, [self = weak_from_this(), partner = partner_] {
            for (const auto& side : {self.lock(), partner.lock()}) {
                if (side && side->context_)
                    side->context_->close();
            }
        });
    }

    void errorCaught(net::Channel&, const Error&) override
    {
        if (relay_)
            relay_->sideEnded(reads_, reader_.inFrame());
        if (auto partner = partnerChannel())
            partner->reset();
    }

    void channelInactive(net::Channel&) override
    {
        if (relay_) {
            relay_->sideEnded(reads_, reader_.inFrame());
            relay_->finish();
        }
        if (auto partner = partnerChannel())
            partner->close();
        partner_.reset();
        context_.reset();
        relay_.reset();
    }

  private:
    std::shared_ptr<net::Channel> partnerChannel() const
    {
        auto partner = partner_.lock();
        return partner ? partner->context_ : nullptr;
    }

    std::shared_ptr<WebSocketRelay> relay_;
    Direction reads_;
    WebSocketFrameReader reader_;
    std::weak_ptr<Side> partner_;
    std::shared_ptr<net::Channel> context_;
    bool pendingRead_ = false;
};

WebSocketRelay::WebSocketRelay(TransactionRecorder recorder) : recorder_(std::move(recorder)) {}

WebSocketRelay::~WebSocketRelay()
{
    // Both channels let go without a channelInactive (a loop torn down): the record still ends.
    recorder_.fail(std::string(kProxyStoppedText));
}

void WebSocketRelay::start(const std::shared_ptr<net::Channel>& client,
                           std::string clientBytes,
                           const std::shared_ptr<net::Channel>& origin,
                           std::string originBytes,
                           TransactionRecorder recorder,
                           bool perMessageDeflate)
{
    if (HTTPTransaction* record = recorder.openRecord()) {
        record->webSocket = WebSocketTrace{};
        record->webSocket->perMessageDeflate = perMessageDeflate;
    }
    if (!client->isActive() || !origin->isActive()) {
        recorder.fail(std::string(client->isActive() ? "The server closed the connection"
                                                     : kClientClosedText));
        client->close();
        origin->close();
        return;
    }
    auto relay = std::shared_ptr<WebSocketRelay>(new WebSocketRelay(std::move(recorder)));
    auto clientSide = std::make_shared<Side>(relay, Direction::sent, perMessageDeflate);
    auto originSide = std::make_shared<Side>(relay, Direction::received, perMessageDeflate);
    Side::pair(clientSide, originSide);
    const bool clientEnded = client->inputEnded();
    const bool originEnded = origin->inputEnded();
    // Each side installed before the other is fed, so early bytes find their partner.
    client->setHandler(clientSide);
    origin->setHandler(originSide);
    if (!clientBytes.empty())
        clientSide->channelRead(*client, clientBytes);
    if (!originBytes.empty())
        originSide->channelRead(*origin, originBytes);
    origin->flush();
    client->flush();
    // An end that came before the relay was there.
    if (clientEnded)
        clientSide->inputClosed(*client);
    if (originEnded)
        originSide->inputClosed(*origin);
    client->resumeReads();
    origin->resumeReads();
}

void WebSocketRelay::observe(WebSocketFrameReader& reader, std::string_view bytes)
{
    HTTPTransaction* record = recorder_.openRecord();
    if (!record || !record->webSocket || reader.broken())
        return;
    WebSocketTrace& trace = *record->webSocket;
    reader.feed(bytes, WebSocketFrameReader::Clock::now(), budget_, trace.messages);
    trace.messagesNotKept = budget_.messagesNotKept;
    for (; scanned_ < trace.messages.size(); ++scanned_) {
        const WebSocketMessage& message = trace.messages[scanned_];
        if (message.opcode != WebSocketMessage::kClose || !message.malformed.empty() || sawClose_)
            continue;
        sawClose_ = true;
        // RFC 6455 section 5.5.1: an optional two-byte code, then a UTF-8 reason.
        const std::string_view payload = message.payload.view();
        if (payload.size() >= 2) {
            trace.closeCode = (static_cast<unsigned char>(payload[0]) << 8) |
                              static_cast<unsigned char>(payload[1]);
            trace.closeReason = std::string(payload.substr(2));
        }
    }
}

void WebSocketRelay::scheduleReport(net::Channel& channel)
{
    if (reportScheduled_)
        return;
    reportScheduled_ = true;
    channel.schedule(std::chrono::nanoseconds(0), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->reportScheduled_ = false;
            self->report();
        }
    });
}

void WebSocketRelay::report()
{
    HTTPTransaction* record = recorder_.openRecord();
    if (!record || !record->webSocket || reported_ >= record->webSocket->messages.size())
        return;
    recorder_.reportMessages(reported_);
    reported_ = record->webSocket->messages.size();
}

void WebSocketRelay::sideEnded(Direction from, bool inFrame)
{
    if (endedFirst_)
        return;
    endedFirst_ = from;
    endedInFrame_ = inFrame;
}

void WebSocketRelay::finish()
{
    if (!recorder_.isOpen())
        return;
    report();
    if (sawClose_ && !endedInFrame_) {
        recorder_.complete();
        return;
    }
    const bool client = endedFirst_ == Direction::sent;
    std::string reason = client ? "The client" : "The server";
    reason += endedInFrame_ ? " closed the WebSocket connection in the middle of a frame"
                            : " closed the WebSocket connection without a close frame";
    recorder_.fail(std::move(reason));
}

} // namespace qg
