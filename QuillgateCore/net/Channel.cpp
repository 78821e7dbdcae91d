#include "QuillgateCore/net/Channel.h"

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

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

// The socket's own or its peer's address (getsockname or getpeername).
std::optional<asio::ip::tcp::endpoint> socketAddress(int fd,
                                                     int (*query)(int, sockaddr*, socklen_t*))
{
    asio::ip::tcp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if (fd < 0 || query(fd, endpoint.data(), &length) != 0)
        return std::nullopt;
    endpoint.resize(length);
    return endpoint;
}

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

std::shared_ptr<Channel>
Channel::create(EventLoop& loop, Socket socket, std::optional<asio::ip::tcp::endpoint> remote)
{
    auto channel = std::make_shared<Channel>(Token{}, loop, std::move(socket), std::move(remote));
    // (The base is private: converted here, where it is accessible.)
    std::weak_ptr<Poller::Watcher> watcher =
        std::shared_ptr<Poller::Watcher>(channel, static_cast<Poller::Watcher*>(channel.get()));
    if (!loop.poller().add(channel->socket_.fd(), std::move(watcher), channel->pollToken_))
        channel->registered_ = true;
    loop.track(channel);
    return channel;
}

std::shared_ptr<Channel> Channel::create(EventLoop& loop,
                                         asio::ip::tcp::socket socket,
                                         std::optional<asio::ip::tcp::endpoint> remote)
{
    std::error_code ec;
    Socket own(socket.is_open() ? socket.release(ec) : -1);
    if (own) {
        int on = 1;
        ::ioctl(own.fd(), FIONBIO, &on);
    }
    return create(loop, std::move(own), std::move(remote));
}

Channel::Channel(Token,
                 EventLoop& loop,
                 Socket socket,
                 std::optional<asio::ip::tcp::endpoint> remote)
    : loop_(loop), socket_(std::move(socket)), remote_(std::move(remote))
{
    if (!remote_)
        remote_ = socketAddress(socket_.fd(), &::getpeername);
}

// The last reference may go on any thread: the poller finds out by itself, and closing the
// socket takes it out of the kernel's set.
Channel::~Channel() = default;

std::optional<asio::ip::tcp::endpoint> Channel::localAddress() const
{
    return socketAddress(socket_.fd(), &::getsockname);
}

void Channel::start(std::shared_ptr<ChannelHandler> handler)
{
    if (started_)
        return;
    started_ = true;
    handler_ = std::move(handler);
    if (auto h = handler_)
        h->handlerAdded(*this);
    if (state_ == State::closed)
        return;
    if (!registered_) {
        fail(Error{socket_ ? "the connection cannot be watched for input" : "no socket"});
        return;
    }
    self_ = shared_from_this(); // from here until the socket closes
    scheduleRead();
}

// ---- Reading ---------------------------------------------------------------------------------

void Channel::pollerEvents(std::uint32_t events)
{
    if (state_ == State::closed)
        return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        readable_ = true;
    // The peer's end without a failure: a read that drains the socket has read it all. (A reset
    // comes with EPOLLERR and is left for the read to report.)
    if ((events & (EPOLLRDHUP | EPOLLHUP)) && !(events & EPOLLERR))
        peerEnded_ = true;
    if (writeArmed_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        writeArmed_ = false;
        writeSome();
        if (state_ == State::closed)
            return;
    }
    hangup_ |= events & (EPOLLERR | EPOLLHUP);
    readNow();
}

void Channel::noticeVanishedPeer()
{
    // A paused read leaves the peer's bytes in the kernel until the handler wants them, but
    // not its death (nor does an ended input, whose answers may still be on their way): the
    // edge that reports a reset comes once, and the read that would find the error waits for
    // a resume that may never come (a client that pipelined past the queue bound and reset
    // would hold its origin connection open for good). So the error is asked for here, off
    // the normal path. A hang-up without an error while our output is still open means the
    // connection is gone in both directions all the same; after our own FIN it is only the
    // peer's end, and the bytes before it are still owed to the handler.
    if (!hangup_ || state_ != State::open || !(readsPaused_ || inputEnded_ || waitingForPipe_))
        return;
    const std::uint32_t events = std::exchange(hangup_, 0);
    int error = 0;
    socklen_t length = sizeof error;
    if ((events & EPOLLERR) &&
        ::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (!error && (events & EPOLLHUP) && !outputShutDown_)
        error = ECONNRESET;
    if (error)
        fail(Error{std::error_code(error, std::system_category()).message()});
}

bool Channel::wantsInput() const noexcept
{
    // A closing channel swallows its input, handler or not.
    return (started_ || state_ != State::open) && !inputEnded_ && state_ != State::closed &&
           !(readsPaused_ && state_ == State::open);
}

void Channel::scheduleRead()
{
    if (readScheduled_ || !readable_ || !wantsInput())
        return;
    readScheduled_ = true;
    asio::post(loop_.executor(), [self = shared_from_this()] {
        self->readScheduled_ = false;
        self->readNow();
    });
}

void Channel::readNow()
{
    if (!readable_ || !wantsInput()) {
        noticeVanishedPeer();
        return;
    }
    if (splicing_ && spliceSome())
        return;
    bool delivered = false;
    const auto ended = [&] {
        if (delivered && handler_)
            std::shared_ptr<ChannelHandler>(handler_)->readComplete(*this);
        onInputEnd();
    };
    for (int i = 0; i < kReadsPerWakeup; ++i) {
        char* buffer = tlsReadBuffer.writable();
        const ssize_t got = ::recv(socket_.fd(), buffer, kReadChunk, 0);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                readable_ = false;
                break;
            }
            if (state_ == State::lingering) {
                closeSocket();
                return;
            }
            fail(Error{std::error_code(error, std::system_category()).message()});
            return;
        }
        if (got == 0) {
            readable_ = false;
            ended();
            return;
        }
        const auto n = static_cast<std::size_t>(got);
        // A short read took all there was; when the peer has ended, that was the end too.
        // Known before the bytes go in, so that a close they cause needs no read of its own.
        const bool drained = n < kReadChunk;
        if (drained)
            readable_ = false;
        if (state_ == State::open) {
            delivered = true;
            const std::string_view data(buffer, n);
            if (auto transport = transport_)
                transport->received(*this, data);
            else
                deliverRead(data);
            if (state_ == State::closed)
                return;
        } // closing: input is swallowed
        if (drained) {
            if (peerEnded_) {
                ended();
                return;
            }
            break;
        }
        if (!wantsInput() || splicing_) // the handler asked for the rest to be spliced
            break;
    }
    if (delivered && state_ != State::closed)
        if (auto handler = handler_)
            handler->readComplete(*this);
    // Paused by what was read, with the peer's reset already reported and not yet read.
    noticeVanishedPeer();
    if (state_ == State::closed)
        return;
    // Stopped with input left (the per-wake-up share is used up): the rest on a later turn,
    // since no new edge comes for bytes already there.
    scheduleRead();
}

void Channel::onInputEnd()
{
    inputEnded_ = true;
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
    scheduleRead();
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
            const int on = 1;
            ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        ++sends_;
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = count;
        // sendmsg rather than writev: MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
        const ssize_t sent = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL);
        const int error = sent < 0 ? errno : 0;
        const std::error_code ec =
            error ? std::error_code(error, std::system_category()) : std::error_code();
        const std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            writeArmed_ = true; // the next EPOLLOUT edge goes on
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
    if (drainPipe()) // the relay's bytes go behind what was queued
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
    if (!unflushed_.empty() || pipeHolds())
        return;
    if (state_ == State::closing) {
        beginLinger();
        return;
    }
    if (outputShutdownRequested_ && !outputShutDown_ && state_ == State::open) {
        ::shutdown(socket_.fd(), SHUT_WR);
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
