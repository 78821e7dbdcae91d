#include "QuillgateCore/proxy/Http2Upstream.h"

#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/OriginRequest.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/net/TcpConnector.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"
#include "QuillgateCore/tls/TlsLayer.h"

#include <algorithm>
#include <cstring>
#include <nghttp2/nghttp2.h>
#include <utility>

namespace qg {

namespace {

std::string_view view(const std::uint8_t* data, std::size_t length)
{
    return {reinterpret_cast<const char*>(data), length};
}

// What HTTP/2 forbids of the header lines an HTTP/1.1 origin gets (RFC 9113 8.2.2); Host
// becomes :authority.
bool leftOut(std::string_view name)
{
    for (std::string_view forbidden : {"connection",
                                       "keep-alive",
                                       "proxy-connection",
                                       "transfer-encoding",
                                       "upgrade",
                                       "te",
                                       "host"}) {
        if (text::equalsLowerAscii(name, forbidden))
            return true;
    }
    return false;
}

std::string lower(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return name;
}

} // namespace

// One HTTP/2 connection to the origin: the channel's handler, with its nghttp2 client session.
class Http2Upstream::Connection final : public net::ChannelHandler,
                                        public std::enable_shared_from_this<Connection>
{
  public:
    explicit Connection(std::weak_ptr<Http2Upstream> owner) : owner_(std::move(owner))
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::onClose);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Connection() override { nghttp2_session_del(session_); }

    bool isReady() const noexcept { return ready_; }
    const std::shared_ptr<net::Channel>& channel() const noexcept { return channel_; }

    void submit(const std::shared_ptr<UpstreamRequest>& request, CapturedRequest captured)
    {
        HeaderList headers;
        for (HTTPHeader& header : originRequestHeaders(captured)) {
            if (!leftOut(header.name))
                headers.push_back({lower(std::move(header.name)), std::move(header.value)});
        }
        const auto host = captured.headers.first("Host");
        const std::string authority =
            host ? *host
                 : (captured.isDefaultPort() ? captured.host
                                             : captured.host + ":" + std::to_string(captured.port));
        std::vector<nghttp2_nv> fields;
        auto field = [&](std::string_view name, std::string_view value) {
            fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(),
                              value.size(),
                              NGHTTP2_NV_FLAG_NONE});
        };
        field(":method", captured.method);
        field(":scheme", "https");
        field(":authority", authority);
        field(":path", captured.path);
        for (const HTTPHeader& header : headers)
            field(header.name, header.value);
        // The one TE an HTTP/2 request may carry (RFC 9113 8.2.2): a client that will read
        // trailers says so, and gRPC servers refuse a request without it.
        bool takesTrailers = false;
        for (const HTTPHeader& header : captured.headers) {
            if (text::equalsLowerAscii(header.name, "te") &&
                text::listsToken(header.value, "trailers"))
                takesTrailers = true;
        }
        if (takesTrailers)
            field("te", "trailers");
        auto stream = std::make_unique<Stream>();
        stream->request = request;
        stream->body = captured.body;
        nghttp2_data_provider body{};
        body.source.ptr = stream.get();
        body.read_callback = &Connection::readBody;
        const std::int32_t id = nghttp2_submit_request(session_,
                                                       nullptr,
                                                       fields.data(),
                                                       fields.size(),
                                                       stream->body.empty() ? nullptr : &body,
                                                       nullptr);
        if (id < 0) {
            Http2Upstream::finish(*request, ProxyError::upstreamClosedEarly().error());
            return;
        }
        // Only now: the fields point into it until nghttp2 has copied them.
        stream->retry = std::move(captured);
        if (auto owner = owner_.lock())
            owner->streams_[request.get()] = {weak_from_this(), id};
        streams_.emplace(id, std::move(stream));
        send();
    }

    void cancel(std::int32_t id)
    {
        auto found = streams_.find(id);
        if (found != streams_.end())
            found->second->request.reset(); // nothing more reaches it
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        send();
    }

    void readingChanged(std::int32_t id)
    {
        auto found = streams_.find(id);
        if (found == streams_.end())
            return;
        Stream& stream = *found->second;
        auto request = stream.request.lock();
        if (request && Http2Upstream::isReading(*request) && stream.unconsumed > 0) {
            nghttp2_session_consume_stream(session_, id, std::exchange(stream.unconsumed, 0));
            send();
        }
    }

    // net::ChannelHandler
    void handlerAdded(net::Channel& channel) override { channel_ = channel.shared_from_this(); }

    // The handshake is done: an origin that picked "h2" gets our preface and the waiting
    // requests; any other is left alone, unspoken to, and closed.
    // Called from inside the TLS layer's own work: what it leads to runs on a later turn, after
    // the layer has delivered what came with the handshake (which nghttp2 reads meanwhile).
    void handshaken(const tls::TlsLayer& layer)
    {
        checked_ = true;
        ready_ = layer.engine().selectedProtocol() == "h2";
        if (!channel_)
            return;
        channel_->eventLoop().execute([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->channel_)
                return;
            auto owner = self->owner_.lock();
            if (!self->ready_) {
                if (owner)
                    owner->withoutHttp2();
                self->channel_->close();
                return;
            }
            self->send();
            if (owner)
                owner->ready(self);
        });
    }

    void channelRead(net::Channel& channel, std::string_view data) override
    {
        auto self = shared_from_this();
        if (!ready_)
            return;
        const ssize_t read = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (read < 0) {
            failAll(ProxyError::upstreamClosedEarly().error());
            channel.close();
            return;
        }
        send();
    }

    void readComplete(net::Channel&) override
    {
        // After each batch of reads, like an HTTP/1.1 upstream: the client side flushes.
        std::vector<std::shared_ptr<UpstreamRequest>> touched;
        for (auto& [id, stream] : streams_) {
            if (std::exchange(stream->touched, false)) {
                if (auto request = stream->request.lock())
                    touched.push_back(std::move(request));
            }
        }
        for (auto& request : std::exchange(finishedTouched_, {}))
            touched.push_back(std::move(request));
        for (auto& request : touched)
            Http2Upstream::deliverFlush(*request);
    }

    void inputClosed(net::Channel& channel) override { channel.close(); }

    void channelInactive(net::Channel&) override
    {
        auto self = shared_from_this();
        if (!checked_) {
            checked_ = true;
            if (auto owner = owner_.lock())
                owner->withoutHttp2();
        }
        failAll(ProxyError::upstreamClosedEarly().error());
        channel_.reset();
    }

  private:
    struct Stream
    {
        std::weak_ptr<UpstreamRequest> request;
        Bytes body;
        std::size_t bodySent = 0;
        CapturedRequest retry; // sent again elsewhere if the origin refuses the stream
        std::int64_t status = 0;
        HeaderList headers;
        HeaderList trailers; // gathered from the block after the head
        bool headDelivered = false;
        bool touched = false;
        std::size_t unconsumed = 0;
    };

    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    Stream* streamOf(std::int32_t id)
    {
        auto found = streams_.find(id);
        return found != streams_.end() ? found->second.get() : nullptr;
    }

    void send()
    {
        if (!channel_ || sending_)
            return;
        sending_ = true;
        std::string out;
        while (channel_->isActive()) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0)
                break;
            out.append(view(data, static_cast<std::size_t>(n)));
        }
        sending_ = false;
        if (!out.empty())
            channel_->write(Bytes(std::move(out)));
        channel_->flush();
        if (ready_ && nghttp2_session_want_read(session_) == 0 &&
            nghttp2_session_want_write(session_) == 0)
            channel_->close();
    }

    void failAll(const Error& error)
    {
        auto streams = std::exchange(streams_, {});
        for (auto& [id, stream] : streams) {
            if (auto request = stream->request.lock()) {
                if (auto owner = owner_.lock())
                    owner->forget(*request);
                Http2Upstream::finish(*request, error);
            }
        }
    }

    static ssize_t readBody(nghttp2_session*,
                            std::int32_t,
                            std::uint8_t* buffer,
                            std::size_t length,
                            std::uint32_t* flags,
                            nghttp2_data_source* source,
                            void*)
    {
        auto* stream = static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream->body.size() - stream->bodySent);
        std::memcpy(buffer, stream->body.view().data() + stream->bodySent, n);
        stream->bodySent += n;
        if (stream->bodySent == stream->body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int onHeader(nghttp2_session*,
                        const nghttp2_frame* frame,
                        const std::uint8_t* name,
                        std::size_t nameLength,
                        const std::uint8_t* value,
                        std::size_t valueLength,
                        std::uint8_t,
                        void* user)
    {
        Stream* stream = of(user).streamOf(frame->hd.stream_id);
        if (!stream)
            return 0;
        const std::string_view n = view(name, nameLength), v = view(value, valueLength);
        // A header block after the final head is the trailers (nghttp2 has refused any
        // pseudo-header in it).
        if (stream->headDelivered) {
            stream->trailers.push_back({std::string(n), std::string(v)});
            return 0;
        }
        if (n == ":status") {
            std::int64_t status = 0;
            for (char c : v)
                status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
            stream->status = status;
            stream->headers.clear(); // a 1xx block before it is not the answer's
        } else if (!n.empty() && n.front() != ':') {
            stream->headers.push_back({std::string(n), std::string(v)});
        }
        return 0;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        Connection& self = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            if (auto owner = self.owner_.lock())
                owner->goingAway(self);
            return 0;
        }
        Stream* stream = self.streamOf(frame->hd.stream_id);
        if (!stream)
            return 0;
        auto request = stream->request.lock();
        if (frame->hd.type == NGHTTP2_HEADERS && !stream->headDelivered && stream->status >= 200) {
            stream->headDelivered = true;
            if (request) {
                Http2Upstream::deliverHead(
                    *request,
                    http::HttpResponseHead{stream->status,
                                           std::string(reasonPhrase(stream->status)),
                                           std::move(stream->headers)});
            }
        }
        const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (ends && request && stream->headDelivered) {
            if (!stream->trailers.empty())
                Http2Upstream::deliverTrailers(*request, std::move(stream->trailers));
            stream->request.reset();
            if (auto owner = self.owner_.lock())
                owner->forget(*request);
            self.finishedTouched_.push_back(request);
            Http2Upstream::finish(*request, std::nullopt);
        }
        return 0;
    }

    static int onData(nghttp2_session* session,
                      std::uint8_t,
                      std::int32_t id,
                      const std::uint8_t* data,
                      std::size_t length,
                      void* user)
    {
        Stream* stream = of(user).streamOf(id);
        nghttp2_session_consume_connection(session, length);
        auto request = stream ? stream->request.lock() : nullptr;
        if (!request) {
            nghttp2_session_consume_stream(session, id, length);
            return 0;
        }
        stream->touched = true;
        Http2Upstream::deliverBody(*request, Bytes(view(data, length)));
        if (Http2Upstream::isReading(*request))
            nghttp2_session_consume_stream(session, id, length);
        else
            stream->unconsumed += length;
        return 0;
    }

    static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user)
    {
        Connection& self = of(user);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end())
            return 0;
        std::unique_ptr<Stream> stream = std::move(found->second);
        self.streams_.erase(found);
        auto request = stream->request.lock();
        if (!request || Http2Upstream::isDone(*request))
            return 0;
        auto owner = self.owner_.lock();
        if (owner)
            owner->forget(*request);
        // Refused before any answer (beyond a GOAWAY's last stream): nothing was processed, so
        // it goes again on another connection.
        if (code == NGHTTP2_REFUSED_STREAM && !stream->headDelivered && owner) {
            owner->start(request, stream->retry);
            return 0;
        }
        Http2Upstream::finish(*request,
                              code == NGHTTP2_NO_ERROR
                                  ? ProxyError::upstreamClosedEarly().error()
                                  : Error{std::string("The origin reset the HTTP/2 stream (") +
                                              nghttp2_http2_strerror(code) + ")",
                                          ErrorKind::upstreamClosedEarly});
        return 0;
    }

    std::weak_ptr<Http2Upstream> owner_;
    std::shared_ptr<net::Channel> channel_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<UpstreamRequest>> finishedTouched_; // flushed after the read
    bool checked_ = false;                                          // ALPN looked at
    bool ready_ = false;
    bool sending_ = false;
};

// ---- The pool
// ------------------------------------------------------------------------------------

Http2Upstream::Http2Upstream(http::Authority origin,
                             bool verifyTLS,
                             std::shared_ptr<ProxyRuntime> runtime,
                             net::EventLoop& loop)
    : origin_(std::move(origin)), verifyTLS_(verifyTLS), runtime_(std::move(runtime)), loop_(loop)
{
}

Http2Upstream::~Http2Upstream()
{
    if (connector_)
        connector_->cancel();
}

void Http2Upstream::start(const std::shared_ptr<UpstreamRequest>& request,
                          const CapturedRequest& captured)
{
    if (kind_ == Origin::http11Only) {
        request->start();
        return;
    }
    request->sentOver(weak_from_this());
    if (auto connection = current_.lock(); connection && connection->isReady()) {
        connection->submit(request, captured);
        return;
    }
    waiting_.push_back({request, captured});
    if (!connecting_)
        connect();
}

void Http2Upstream::connect()
{
    connecting_ = true;
    std::weak_ptr<Http2Upstream> weak = weak_from_this();
    connector_ = net::TcpConnector::start(
        loop_.context(),
        origin_.host,
        static_cast<std::uint16_t>(origin_.port),
        UpstreamRequest::kConnectTimeout,
        [weak](net::TcpConnector::Outcome outcome) {
            auto self = weak.lock();
            if (!self)
                return;
            self->connector_.reset();
            if (!outcome.socket) {
                // The requests go on their own, and report the failure as they always have.
                self->withoutHttp2();
                return;
            }
            auto context = self->runtime_->clientTLSContext(self->verifyTLS_, true);
            auto layer = context
                             ? tls::TlsLayer::client(context->get(),
                                                     self->origin_.host,
                                                     self->verifyTLS_,
                                                     self->origin_.host + ":" +
                                                         std::to_string(self->origin_.port) + " h2")
                             : Result<std::shared_ptr<tls::TlsLayer>>(context.error());
            if (!layer) {
                self->withoutHttp2();
                return;
            }
            auto channel =
                net::Channel::create(self->loop_, std::move(outcome.socket), outcome.remote);
            auto connection = std::make_shared<Connection>(weak);
            self->current_ = connection;
            std::erase_if(self->all_, [](const auto& w) { return w.expired(); });
            self->all_.push_back(connection);
            std::shared_ptr<tls::TlsLayer> tls = std::move(layer).value();
            tls->whenHandshaken([weakConnection = std::weak_ptr<Connection>(connection),
                                 weakLayer = std::weak_ptr<tls::TlsLayer>(tls)] {
                auto connection = weakConnection.lock();
                auto layer = weakLayer.lock();
                if (connection && layer)
                    connection->handshaken(*layer);
            });
            channel->start(connection);
            channel->setTransport(std::move(tls));
        },
        {});
}

void Http2Upstream::ready(const std::shared_ptr<Connection>& connection)
{
    connecting_ = false;
    kind_ = Origin::http2;
    auto waiting = std::exchange(waiting_, {});
    for (Waiting& w : waiting) {
        if (auto request = w.request.lock(); request && !isDone(*request))
            connection->submit(request, std::move(w.captured));
    }
}

void Http2Upstream::withoutHttp2()
{
    connecting_ = false;
    // An origin that spoke HTTP/2 before keeps its chance after a failed connection; one that
    // picked "http/1.1" is asked no more.
    if (kind_ == Origin::unknown)
        kind_ = Origin::http11Only;
    auto waiting = std::exchange(waiting_, {});
    for (Waiting& w : waiting) {
        if (auto request = w.request.lock(); request && !isDone(*request)) {
            request->sentOver({});
            request->start();
        }
    }
}

void Http2Upstream::goingAway(const Connection& connection)
{
    if (current_.lock().get() == &connection)
        current_.reset();
}

void Http2Upstream::cancel(UpstreamRequest& request)
{
    auto found = streams_.find(&request);
    if (found == streams_.end())
        return; // waiting: dropped when its turn comes (isDone)
    auto [weak, id] = found->second;
    streams_.erase(found);
    if (auto connection = weak.lock())
        connection->cancel(id);
}

void Http2Upstream::readingChanged(UpstreamRequest& request)
{
    auto found = streams_.find(&request);
    if (found == streams_.end())
        return;
    if (auto connection = found->second.first.lock())
        connection->readingChanged(found->second.second);
}

void Http2Upstream::close()
{
    for (auto& weak : std::exchange(all_, {})) {
        if (auto connection = weak.lock(); connection && connection->channel())
            connection->channel()->close();
    }
    if (connector_) {
        connector_->cancel();
        connector_.reset();
    }
    waiting_.clear();
}

void Http2Upstream::deliverHead(UpstreamRequest& request, http::HttpResponseHead&& head)
{
    if (!request.cancelled_ && !request.finished_ && request.onHead_)
        request.onHead_(std::move(head));
}

void Http2Upstream::deliverBody(UpstreamRequest& request, const Bytes& chunk)
{
    if (!request.cancelled_ && !request.finished_ && request.onBody_)
        request.onBody_(chunk);
}

void Http2Upstream::deliverFlush(UpstreamRequest& request)
{
    if (!request.cancelled_ && request.onFlush_)
        request.onFlush_();
}

void Http2Upstream::deliverTrailers(UpstreamRequest& request, HeaderList&& trailers)
{
    if (!request.cancelled_ && !request.finished_ && request.onTrailers_)
        request.onTrailers_(std::move(trailers));
}

void Http2Upstream::finish(UpstreamRequest& request, std::optional<Error> outcome)
{
    request.finish(std::move(outcome));
}

bool Http2Upstream::isDone(const UpstreamRequest& request)
{
    return request.cancelled_ || request.finished_;
}

bool Http2Upstream::isReading(const UpstreamRequest& request)
{
    return !request.readingPaused_;
}

} // namespace qg
