#include "QuillgateCore/proxy/Http2ServerSession.h"

#include "QuillgateCore/http/HttpRequestDecoder.h"
#include "QuillgateCore/proxy/Http2Stream.h"
#include "QuillgateCore/proxy/Http2Upstream.h"

#include <algorithm>
#include <nghttp2/nghttp2.h>
#include <utility>

namespace qg {

namespace {

// What one write to the channel gathers of nghttp2's frames.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::string_view view(const std::uint8_t* data, std::size_t length)
{
    return {reinterpret_cast<const char*>(data), length};
}

} // namespace

// nghttp2 calls these only from inside mem_recv and mem_send, with the session as user data.
struct Http2ServerSession::Callbacks
{
    static Http2ServerSession& of(void* user) { return *static_cast<Http2ServerSession*>(user); }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        Http2ServerSession& self = of(user);
        const std::int32_t id = frame->hd.stream_id;
        auto stream = std::make_shared<Http2Stream>(id, self.weak_from_this(), self.channel_);
        self.streams_.emplace(id, std::move(stream));
        return 0;
    }

    static int header(nghttp2_session*,
                      const nghttp2_frame* frame,
                      const std::uint8_t* name,
                      std::size_t nameLength,
                      const std::uint8_t* value,
                      std::size_t valueLength,
                      std::uint8_t,
                      void* user)
    {
        // Trailers of a request (HCAT_HEADERS) are not forwarded: an HTTP/1.1 origin gets the
        // body with a length.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        if (Http2Stream* stream = of(user).streamOf(frame->hd.stream_id))
            stream->addHeader(view(name, nameLength), view(value, valueLength));
        return 0;
    }

    static int dataChunk(nghttp2_session*,
                         std::uint8_t,
                         std::int32_t id,
                         const std::uint8_t* data,
                         std::size_t length,
                         void* user)
    {
        Http2ServerSession& self = of(user);
        Http2Stream* stream = self.streamOf(id);
        if (!stream || stream->bodyRefused())
            return 0;
        bool acrossConnections = false;
        if (!self.holdBodyBytes(*stream, static_cast<std::int64_t>(length), &acrossConnections)) {
            self.releaseBodyBytes(*stream);
            stream->refuseBody(self.runtime_, self.tunnel_, self.clientAddress_, acrossConnections);
            return 0;
        }
        stream->addBody(view(data, length));
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        Http2ServerSession& self = of(user);
        Http2Stream* stream = self.streamOf(frame->hd.stream_id);
        if (!stream)
            return 0;
        switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA:
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !stream->bodyRefused())
                stream->requestEnded(self.runtime_, self.tunnel_, self.clientAddress_);
            break;
        case NGHTTP2_RST_STREAM:
            stream->resetByClient(frame->rst_stream.error_code);
            break;
        default:
            break;
        }
        return 0;
    }

    static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user)
    {
        // An answer sent before the whole request came (413): the client is told to stop
        // sending the rest, without an error, once the answer has ended.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        Http2Stream* stream = of(user).streamOf(frame->hd.stream_id);
        if (stream && stream->bodyRefused() &&
            nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
            nghttp2_submit_rst_stream(
                session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user)
    {
        Http2ServerSession& self = of(user);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end())
            return 0;
        std::shared_ptr<Http2Stream> stream = found->second; // alive through its own close
        self.forget(id);
        stream->closed(code, std::nullopt);
        return 0;
    }

    static ssize_t readData(nghttp2_session*,
                            std::int32_t id,
                            std::uint8_t* buffer,
                            std::size_t length,
                            std::uint32_t* flags,
                            nghttp2_data_source* source,
                            void* user)
    {
        auto* stream = static_cast<Http2Stream*>(source->ptr);
        bool end = false;
        const auto taken = stream->pull(buffer, length, &end);
        if (!taken)
            return NGHTTP2_ERR_DEFERRED;
        if (end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // The stream ends with the trailers' HEADERS instead of this DATA frame.
            if (auto trailers = stream->takeTrailers()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                of(user).submitTrailers(id, *trailers);
            }
        }
        if (*taken > 0)
            of(user).drained_.push_back(id);
        return static_cast<ssize_t>(*taken);
    }
};

std::shared_ptr<Http2ServerSession>
Http2ServerSession::install(const std::shared_ptr<net::Channel>& channel,
                            http::Authority tunnel,
                            std::shared_ptr<ProxyRuntime> runtime,
                            std::string leftover)
{
    auto session = std::make_shared<Http2ServerSession>(std::move(tunnel), std::move(runtime));
    channel->setHandler(session, std::move(leftover));
    return session;
}

Http2ServerSession::Http2ServerSession(http::Authority tunnel,
                                       std::shared_ptr<ProxyRuntime> runtime)
    : tunnel_(std::move(tunnel)), runtime_(std::move(runtime))
{
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::streamClosed);
    if (nghttp2_session_server_new(&session_, callbacks, this) != 0)
        session_ = nullptr;
    nghttp2_session_callbacks_del(callbacks);
    if (!session_)
        return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(http::HttpRequestDecoder::kDefaultMaxHeadBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2ServerSession::~Http2ServerSession()
{
    // Streams still open when the session goes keep nothing charged to the run.
    if (runtime_ && heldBodyBytes_ > 0)
        runtime_->releaseRequestBodyBytes(heldBodyBytes_);
    if (session_)
        nghttp2_session_del(session_);
}

void Http2ServerSession::handlerAdded(net::Channel& channel)
{
    channel_ = channel.shared_from_this();
    if (const auto remote = channel.remoteAddress())
        clientAddress_ = remote->address().to_string();
    if (!session_) {
        channel.close();
        return;
    }
    sendPending(); // our SETTINGS
    reviewDeadline();
}

void Http2ServerSession::reviewDeadline()
{
    if (!channel_ || !streams_.empty()) {
        deadline_.unlink();
        return;
    }
    if (!deadline_.linked())
        channel_->eventLoop().idleConnections().add(deadline_, runtime_->idleConnectionTimeout());
}

void Http2ServerSession::idlePassed()
{
    if (!channel_ || !streams_.empty())
        return;
    auto self = shared_from_this();
    // Nothing is owed to the client: a GOAWAY tells it not to send more, then the connection
    // closes once it is out.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    sendPending();
    if (channel_)
        channel_->close();
}

void Http2ServerSession::channelRead(net::Channel&, std::string_view data)
{
    if (!channel_ || failed_)
        return;
    // Held: an exchange answering inside mem_recv may end everything that holds the session.
    auto self = shared_from_this();
    feed(data);
    sendPending();
}

void Http2ServerSession::feed(std::string_view data)
{
    inNghttp2_ = true;
    const ssize_t read = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    inNghttp2_ = false;
    // A fatal protocol error: nghttp2 has queued its GOAWAY, which goes out before the close.
    if (read < 0)
        failed_ = true;
}

void Http2ServerSession::sendPending()
{
    if (!channel_ || !session_)
        return;
    if (inNghttp2_) {
        sendWanted_ = true;
        return;
    }
    auto self = shared_from_this();
    do {
        sendWanted_ = false;
        inNghttp2_ = true;
        std::string out;
        while (channel_ && channel_->isActive() && channel_->isWritable()) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                failed_ = true;
                break;
            }
            if (n == 0)
                break;
            out.append(view(data, static_cast<std::size_t>(n)));
            if (out.size() >= kWriteBatch)
                channel_->write(Bytes(std::exchange(out, {})));
        }
        if (!out.empty() && channel_)
            channel_->write(Bytes(std::move(out)));
        inNghttp2_ = false;
        reviewStreams();
    } while (sendWanted_ && channel_ && !failed_);
    if (!channel_)
        return;
    channel_->flush();
    closeIfDone();
    reviewDeadline();
}

void Http2ServerSession::reviewStreams()
{
    std::vector<std::int32_t> drained = std::exchange(drained_, {});
    for (std::int32_t id : drained) {
        if (Http2Stream* stream = streamOf(id))
            stream->reviewWritability();
    }
}

void Http2ServerSession::closeIfDone()
{
    if (!channel_)
        return;
    if (failed_ ||
        (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        cancelAll(closedReason());
        channel_->close();
    }
}

void Http2ServerSession::submitHead(Http2Stream& stream,
                                    std::int64_t status,
                                    const HeaderList& headers)
{
    if (!session_)
        return;
    const std::string statusText = std::to_string(status);
    std::vector<nghttp2_nv> fields;
    fields.reserve(headers.size() + 1);
    auto field = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          name.size(),
                          value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    fields.push_back(field(":status", statusText));
    for (const HTTPHeader& header : headers)
        fields.push_back(field(header.name, header.value));
    // nghttp2 copies the fields before these calls return.
    if (status < 200) {
        nghttp2_submit_headers(session_,
                               NGHTTP2_FLAG_NONE,
                               stream.id(),
                               nullptr,
                               fields.data(),
                               fields.size(),
                               nullptr);
        return;
    }
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = &Callbacks::readData;
    nghttp2_submit_response(session_, stream.id(), fields.data(), fields.size(), &body);
}

void Http2ServerSession::submitTrailers(std::int32_t id, const HeaderList& trailers)
{
    std::vector<nghttp2_nv> fields;
    fields.reserve(trailers.size());
    for (const HTTPHeader& header : trailers) {
        fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.value.data())),
                          header.name.size(),
                          header.value.size(),
                          NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 copies the fields before this returns.
    nghttp2_submit_trailer(session_, id, fields.data(), fields.size());
}

void Http2ServerSession::resumeData(Http2Stream& stream)
{
    if (session_)
        nghttp2_session_resume_data(session_, stream.id());
}

std::size_t Http2ServerSession::sendWindow(std::int32_t id) const
{
    if (!session_)
        return 0;
    const std::int32_t stream = nghttp2_session_get_stream_remote_window_size(session_, id);
    const std::int32_t connection = nghttp2_session_get_remote_window_size(session_);
    return static_cast<std::size_t>(std::max(0, std::min(stream, connection)));
}

void Http2ServerSession::resetStream(Http2Stream& stream, std::uint32_t code)
{
    if (session_)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), code);
}

std::shared_ptr<Http2Upstream> Http2ServerSession::upstream(bool verifyTLS)
{
    if (!channel_)
        return nullptr;
    if (!upstream_)
        upstream_ =
            std::make_shared<Http2Upstream>(tunnel_, verifyTLS, runtime_, channel_->eventLoop());
    return upstream_->verifyTLS() == verifyTLS ? upstream_ : nullptr;
}

std::string_view Http2ServerSession::closedReason() const noexcept
{
    return runtime_ && runtime_->isStopping() ? kProxyStoppedText : kClientClosedText;
}

Http2Stream* Http2ServerSession::streamOf(std::int32_t id)
{
    auto found = streams_.find(id);
    return found != streams_.end() ? found->second.get() : nullptr;
}

bool Http2ServerSession::holdBodyBytes(Http2Stream& stream, std::int64_t n, bool* acrossConnections)
{
    if (n > runtime_->maxRequestBodyBytes() - heldBodyBytes_) {
        *acrossConnections = false;
        return false;
    }
    if (!runtime_->holdRequestBodyBytes(n)) {
        *acrossConnections = true;
        return false;
    }
    heldBodyBytes_ += n;
    stream.heldBodyBytes() += n;
    return true;
}

void Http2ServerSession::releaseBodyBytes(Http2Stream& stream)
{
    const std::int64_t n = std::exchange(stream.heldBodyBytes(), 0);
    if (n == 0)
        return;
    heldBodyBytes_ -= n;
    runtime_->releaseRequestBodyBytes(n);
}

void Http2ServerSession::forget(std::int32_t id)
{
    auto found = streams_.find(id);
    if (found == streams_.end())
        return;
    releaseBodyBytes(*found->second);
    streams_.erase(found);
}

void Http2ServerSession::cancelAll(std::string_view reason)
{
    auto streams = std::exchange(streams_, {});
    for (auto& [id, stream] : streams) {
        releaseBodyBytes(*stream);
        stream->closed(NGHTTP2_NO_ERROR, reason);
    }
}

void Http2ServerSession::writabilityChanged(net::Channel&, bool writable)
{
    if (!channel_)
        return;
    if (writable)
        sendPending();
    // Copied: a stream told may end its answer, and be forgotten, while this runs.
    std::vector<std::shared_ptr<Http2Stream>> streams;
    streams.reserve(streams_.size());
    for (auto& [id, stream] : streams_)
        streams.push_back(stream);
    for (auto& stream : streams)
        stream->reviewWritability();
}

void Http2ServerSession::inputClosed(net::Channel& channel)
{
    // An HTTP/2 client never half-closes to wait for its answers: its end is the connection's.
    cancelAll(closedReason());
    channel.close();
}

void Http2ServerSession::errorCaught(net::Channel&, const Error&)
{
    cancelAll(closedReason());
}

void Http2ServerSession::channelInactive(net::Channel&)
{
    cancelAll(closedReason());
    if (upstream_)
        upstream_->close();
    deadline_.unlink();
    channel_.reset();
}

} // namespace qg
