#include "net/Channel.h"

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qg::net {

namespace {

// Bytes read per system call, into one buffer shared by every channel of a loop: a read is
// delivered before the next one starts, so idle connections hold no read buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// Pieces at least this large are kept by sharing the read buffer (Channel::keepRead); smaller
// ones are copied, so that a few bytes waiting for a slow peer never hold a whole buffer.
constexpr std::size_t kKeepWithoutCopy = 16 * 1024;
// Reads per wake-up before yielding to the loop's other connections.
constexpr int kReadsPerWakeup = 16;
constexpr std::size_t kMaxGather = 64;
// How long a graceful close may wait for a peer that does not take our output, and how long
// the socket keeps swallowing input after our FIN so that a late client write does not turn
// into a reset that destroys the answer in flight.
constexpr auto kCloseDrainLimit = std::chrono::seconds(30);
constexpr auto kLingerLimit = std::chrono::seconds(2);

// The loop's read buffer. A piece kept by a handler shares it; the next read then goes to a new
// one, and the old one lives as long as the piece.
struct ReadBuffer
{
    std::shared_ptr<char[]> bytes;

    char* writable()
    {
        if (!bytes || bytes.use_count() > 1)
            bytes = std::make_shared_for_overwrite<char[]>(kReadChunk);
        return bytes.get();
    }

    bool holds(std::string_view piece) const
    {
        const std::less<const char*> before;
        const char* begin = bytes.get();
        return bytes && !before(piece.data(), begin) &&
               !before(begin + kReadChunk, piece.data() + piece.size());
    }
};

thread_local ReadBuffer tlsReadBuffer;

} // namespace

void ChannelHandler::inputClosed(Channel& channel)
{
    channel.close();
}

void ChannelTransport::receivedEnd(Channel& channel)
{
    channel.deliverInputClosed();
}

void ChannelTransport::flush(Channel& channel)
{
    channel.flushRaw();
}

std::shared_ptr<Channel> Channel::create(EventLoop& loop, asio::ip::tcp::socket socket,
                                         std::optional<asio::ip::tcp::endpoint> remote)
{
    auto channel = std::make_shared<Channel>(Token{}, loop, std::move(socket), std::move(remote));
    loop.track(channel);
    return channel;
}

Channel::Channel(Token, EventLoop& loop, asio::ip::tcp::socket socket,
                 std::optional<asio::ip::tcp::endpoint> remote)
    : loop_(loop), socket_(std::move(socket)), remote_(std::move(remote))
{
    std::error_code ec;
    if (!socket_.non_blocking())
        socket_.non_blocking(true, ec);
    if (!remote_) {
        auto endpoint = socket_.remote_endpoint(ec);
        if (!ec)
            remote_ = endpoint;
    }
}

Channel::~Channel()
{
    std::error_code ec;
    socket_.close(ec);
}

std::optional<asio::ip::tcp::endpoint> Channel::localAddress() const
{
    std::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return endpoint;
}

void Channel::start(std::shared_ptr<ChannelHandler> handler)
{
    if (started_)
        return;
    started_ = true;
    handler_ = std::move(handler);
    if (auto h = handler_)
        h->handlerAdded(*this);
    armRead();
}

// ---- Reading ---------------------------------------------------------------------------------

void Channel::armRead()
{
    if (readArmed_ || !started_ || inputEnded_ || state_ == State::closed)
        return;
    if (readsPaused_ && state_ == State::open)
        return;
    readArmed_ = true;
    // A read rather than a readiness wait: asio re-registers the socket with the kernel for
    // every wait, but not for a read that follows one that emptied the socket.
    socket_.async_read_some(asio::buffer(firstRead_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                self->readArmed_ = false;
                                self->onFirstRead(ec, n);
                            });
}

void Channel::onFirstRead(const std::error_code& ec, std::size_t n)
{
    if (state_ == State::closed)
        return;
    const bool held = readsPaused_ && state_ == State::open;
    if (ec == asio::error::eof) {
        if (held) {
            inputEnded_ = true; // told on resumeReads(), after the bytes held before it
            heldEnd_ = true;
            return;
        }
        onInputEnd();
        return;
    }
    if (ec) {
        if (ec == asio::error::operation_aborted)
            return;
        if (state_ == State::lingering) {
            closeSocket();
            return;
        }
        fail(Error{ec.message()});
        return;
    }
    if (held) {
        // Paused after this read was issued: kept for resumeReads(), and nothing more is read
        // until then.
        heldInput_.append(firstRead_.data(), n);
        return;
    }
    onReadable(std::string_view(firstRead_.data(), n), n == firstRead_.size());
}

void Channel::onReadable(std::string_view first, bool mayHaveMore)
{
    bool delivered = false;
    if (state_ == State::open && !first.empty()) {
        delivered = true;
        if (auto transport = transport_)
            transport->received(*this, first);
        else
            deliverRead(first);
    }
    // What did not fit the first read is read straight away, into the loop's larger buffer.
    for (int i = 0; mayHaveMore && i < kReadsPerWakeup && state_ != State::closed &&
                    !(readsPaused_ && state_ == State::open);
         ++i) {
        char* buffer = tlsReadBuffer.writable();
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer, kReadChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec == asio::error::eof) {
            if (delivered && handler_)
                std::shared_ptr<ChannelHandler>(handler_)->readComplete(*this);
            onInputEnd();
            return;
        }
        if (ec) {
            if (state_ == State::lingering) {
                closeSocket();
                return;
            }
            fail(Error{ec.message()});
            return;
        }
        if (state_ != State::open)
            continue; // closing: input is swallowed
        delivered = true;
        const std::string_view data(buffer, n);
        if (auto transport = transport_)
            transport->received(*this, data);
        else
            deliverRead(data);
        mayHaveMore = n == kReadChunk; // a short read most likely drained the socket
    }
    if (delivered && state_ != State::closed)
        if (auto handler = handler_)
            handler->readComplete(*this);
    armRead();
}

void Channel::onInputEnd()
{
    inputEnded_ = true;
    heldEnd_ = false;
    if (state_ == State::lingering) {
        closeSocket();
        return;
    }
    if (state_ != State::open)
        return;
    if (auto transport = transport_)
        transport->receivedEnd(*this);
    else
        deliverInputClosed();
}

Bytes Channel::keepRead(std::string_view piece)
{
    if (piece.size() >= kKeepWithoutCopy && tlsReadBuffer.holds(piece))
        return Bytes::shared(tlsReadBuffer.bytes, piece.data(), piece.size());
    return Bytes(piece);
}

void Channel::deliverRead(std::string_view data)
{
    if (state_ != State::open || data.empty())
        return;
    if (auto handler = handler_) // a copy: the handler may replace itself during the call
        handler->channelRead(*this, data);
}

void Channel::deliverInputClosed()
{
    if (state_ != State::open)
        return;
    if (outputShutDown_) {
        close(); // both directions have ended
        return;
    }
    if (auto handler = handler_)
        handler->inputClosed(*this);
}

void Channel::pauseReads()
{
    readsPaused_ = true;
}

void Channel::resumeReads()
{
    if (!readsPaused_)
        return;
    readsPaused_ = false;
    if (heldInput_.empty() && !heldEnd_) {
        armRead();
        return;
    }
    // What a read brought in while paused goes first, on a later turn: the caller may be in
    // the middle of a callback of its own.
    asio::post(loop_.executor(), [self = shared_from_this()] {
        if (self->state_ == State::closed || self->readsPaused_)
            return;
        std::string bytes = std::move(self->heldInput_);
        self->heldInput_.clear();
        if (self->heldEnd_) {
            if (!bytes.empty() && self->state_ == State::open) {
                if (auto transport = self->transport_)
                    transport->received(*self, bytes);
                else
                    self->deliverRead(bytes);
                if (self->state_ != State::closed)
                    if (auto handler = self->handler_)
                        handler->readComplete(*self);
            }
            if (self->state_ != State::closed && self->heldEnd_)
                self->onInputEnd();
            return;
        }
        self->onReadable(bytes, false);
    });
}

// ---- Writing ---------------------------------------------------------------------------------

void Channel::write(Bytes data)
{
    if (outputEnded() || data.empty())
        return;
    if (auto transport = transport_)
        transport->send(*this, std::move(data));
    else
        writeRaw(std::move(data));
}

void Channel::writeRaw(Bytes data)
{
    if (state_ == State::closed || outputShutDown_ || data.empty())
        return;
    pendingBytes_ += data.size();
    unflushed_.push_back(std::move(data));
    updateWritability();
}

void Channel::flush(WriteCallback whenWritten)
{
    if (state_ == State::open && !outputShutdownRequested_) {
        if (auto transport = transport_)
            transport->flush(*this);
        else
            flushRaw();
    }
    if (!whenWritten)
        return;
    if (state_ == State::closed) {
        asio::post(loop_.executor(),
                   [cb = std::move(whenWritten)] { cb(asio::error::operation_aborted); });
        return;
    }
    callbacks_.emplace_back(flushedTotal_, std::move(whenWritten));
    if (writtenTotal_ >= flushedTotal_)
        completeCallbacks({});
}

void Channel::writeAndFlush(Bytes data, WriteCallback whenWritten)
{
    write(std::move(data));
    flush(std::move(whenWritten));
}

void Channel::flushRaw()
{
    if (state_ == State::closed || unflushed_.empty())
        return;
    for (auto& bytes : unflushed_) {
        flushedTotal_ += bytes.size();
        outQueue_.push_back(std::move(bytes));
    }
    unflushed_.clear();
    startWriting();
}

void Channel::startWriting()
{
    if (writeArmed_ || state_ == State::closed)
        return;
    writeSome();
}

void Channel::writeSome()
{
    while (!outQueue_.empty()) {
        std::array<iovec, kMaxGather> iov;
        std::size_t count = 0;
        std::size_t offset = frontOffset_;
        for (auto it = outQueue_.begin(); it != outQueue_.end() && count < kMaxGather; ++it) {
            iov[count].iov_base = const_cast<char*>(it->data() + offset);
            iov[count].iov_len = it->size() - offset;
            ++count;
            offset = 0;
        }
        // Nagle's algorithm holds back only data sent while earlier data is unacknowledged,
        // which the first send never is: TCP_NODELAY is set before the second one, and a
        // connection that carries one request costs no system call for it.
        if (sends_ == 1) {
            std::error_code ignored;
            socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        ++sends_;
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = count;
        // sendmsg rather than writev: MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
        const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
        const int error = sent < 0 ? errno : 0;
        const std::error_code ec =
            error ? std::error_code(error, std::system_category()) : std::error_code();
        const std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            writeArmed_ = true;
            socket_.async_wait(asio::ip::tcp::socket::wait_write,
                               [self = shared_from_this()](const std::error_code& waitError) {
                                   self->writeArmed_ = false;
                                   if (self->state_ == State::closed)
                                       return;
                                   if (waitError) {
                                       self->onWriteFailed(waitError);
                                       return;
                                   }
                                   self->writeSome();
                               });
            return;
        }
        if (ec) {
            onWriteFailed(ec);
            return;
        }
        onWritten(n);
        if (state_ == State::closed)
            return;
    }
    outputDrained();
}

void Channel::onWritten(std::size_t n)
{
    writtenTotal_ += n;
    pendingBytes_ -= n;
    while (n > 0 && !outQueue_.empty()) {
        const std::size_t left = outQueue_.front().size() - frontOffset_;
        if (n >= left) {
            n -= left;
            outQueue_.pop_front();
            frontOffset_ = 0;
        } else {
            frontOffset_ += n;
            n = 0;
        }
    }
    completeCallbacks({});
    updateWritability();
}

void Channel::onWriteFailed(const std::error_code& ec)
{
    if (state_ == State::lingering || state_ == State::closing) {
        closeSocket();
        return;
    }
    // The peer is gone; the read side reports it too, but there is nothing more to do here.
    (void)ec;
    abort();
}

void Channel::outputDrained()
{
    if (!unflushed_.empty())
        return;
    if (state_ == State::closing) {
        beginLinger();
        return;
    }
    if (outputShutdownRequested_ && !outputShutDown_ && state_ == State::open) {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        outputShutDown_ = true;
        if (inputEnded_)
            close();
    }
}

void Channel::completeCallbacks(const std::error_code& ec)
{
    while (!callbacks_.empty() && (ec || callbacks_.front().first <= writtenTotal_)) {
        auto cb = std::move(callbacks_.front().second);
        callbacks_.pop_front();
        asio::post(loop_.executor(), [cb = std::move(cb), ec] { cb(ec); });
    }
}

void Channel::setWatermarks(std::size_t low, std::size_t high)
{
    lowWatermark_ = std::min(low, high);
    highWatermark_ = high;
    updateWritability();
}

void Channel::updateWritability()
{
    bool next = writable_;
    if (writable_ && pendingBytes_ > highWatermark_)
        next = false;
    else if (!writable_ && pendingBytes_ <= lowWatermark_)
        next = true;
    if (next == writable_)
        return;
    writable_ = next;
    if (state_ == State::open)
        if (auto handler = handler_)
            handler->writabilityChanged(*this, writable_);
}

// ---- Closing ---------------------------------------------------------------------------------

void Channel::shutdownOutput()
{
    if (state_ != State::open || outputShutdownRequested_)
        return;
    if (auto transport = transport_)
        transport->closingOutput(*this);
    if (auto transport = transport_)
        transport->flush(*this);
    else
        flushRaw();
    outputShutdownRequested_ = true;
    if (outQueue_.empty() && !writeArmed_)
        outputDrained();
}

void Channel::close()
{
    if (state_ != State::open)
        return;
    if (auto transport = transport_)
        if (!outputShutdownRequested_)
            transport->closingOutput(*this);
    if (!outputShutdownRequested_) {
        if (auto transport = transport_)
            transport->flush(*this);
        else
            flushRaw();
    }
    state_ = State::closing;
    if (outQueue_.empty() && !writeArmed_ && unflushed_.empty()) {
        outputDrained(); // everything is out: on to the linger, or closed at once
        return;
    }
    armCloseTimer(kCloseDrainLimit);
}

void Channel::armCloseTimer(std::chrono::steady_clock::duration limit)
{
    if (!closeTimer_)
        closeTimer_ = std::make_unique<asio::steady_timer>(loop_.context());
    closeTimer_->expires_after(limit);
    closeTimer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->closeSocket();
    });
}

void Channel::beginLinger()
{
    state_ = State::lingering;
    // Whatever the peer has sent by now is swallowed anyway; reading it here often finds its
    // end already, and then the close itself sends our FIN with no linger, no timer and no
    // further wake-up.
    if (!inputEnded_)
        drainInput();
    if (state_ == State::closed)
        return;
    if (inputEnded_) {
        closeSocket();
        return;
    }
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    outputShutDown_ = true;
    if (ec) {
        closeSocket();
        return;
    }
    armCloseTimer(kLingerLimit);
    readsPaused_ = false;
    armRead();
}

void Channel::drainInput()
{
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        std::error_code ec;
        socket_.read_some(asio::buffer(tlsReadBuffer.writable(), kReadChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return;
        if (ec == asio::error::eof) {
            inputEnded_ = true;
            return;
        }
        if (ec) {
            closeSocket();
            return;
        }
    }
}

void Channel::abort()
{
    closeSocket();
}

void Channel::fail(const Error& error)
{
    if (state_ == State::closed)
        return;
    if (state_ == State::open)
        if (auto handler = handler_)
            handler->errorCaught(*this, error);
    closeSocket();
}

void Channel::closeSocket()
{
    if (state_ == State::closed)
        return;
    state_ = State::closed;
    std::error_code ec;
    if (closeTimer_)
        closeTimer_->cancel();
    socket_.close(ec);
    unflushed_.clear();
    outQueue_.clear();
    pendingBytes_ = 0;
    completeCallbacks(asio::error::operation_aborted);
    // The last notification comes on a later turn, never from inside the caller's own call.
    asio::post(loop_.executor(), [self = shared_from_this()] {
        auto handler = std::move(self->handler_);
        auto transport = std::move(self->transport_);
        if (handler)
            handler->channelInactive(*self);
    });
}

// ---- Replacing the handler or the transport --------------------------------------------------

void Channel::setHandler(std::shared_ptr<ChannelHandler> next, std::string leftover)
{
    auto previous = std::move(handler_);
    handler_ = std::move(next);
    if (previous)
        previous->handlerRemoved(*this);
    if (state_ != State::open)
        return;
    if (auto handler = handler_) {
        handler->handlerAdded(*this);
        if (!leftover.empty())
            deliverRead(leftover);
    }
}

void Channel::setTransport(std::shared_ptr<ChannelTransport> transport, std::string leftoverRaw)
{
    transport_ = std::move(transport);
    if (state_ != State::open || !transport_)
        return;
    auto installed = transport_;
    installed->installed(*this);
    if (!leftoverRaw.empty() && state_ == State::open)
        installed->received(*this, leftoverRaw);
}

} // namespace qg::net
