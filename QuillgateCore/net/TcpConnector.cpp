#include "QuillgateCore/net/TcpConnector.h"

#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qg::net {

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint)
{
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

// The connector sends the request's first bytes the moment the handshake is done, so the
// handshake's last ACK can ride on them instead of going out alone: a client socket with
// TCP_DEFER_ACCEPT holds that ACK (for up to the delayed-ACK limit) until data leaves. On
// loopback that is one segment fewer per connection and one wake-up fewer of the origin,
// which otherwise accepts on the bare ACK and then waits again for the request. Only for a
// connection that has bytes ready to send: one that waits for the server to speak first (a
// tunnel) must not hold the server's accept back. A failure only loses the saving.
void holdHandshakeAck(int fd)
{
    const int seconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

} // namespace

std::string ConnectFailure::describe() const
{
    if (!attemptErrors.empty()) {
        return attemptErrors.front();
    }
    if (lookupError) {
        return *lookupError;
    }
    if (timedOut) {
        return "Connection timed out";
    }
    return "connection failed";
}

std::shared_ptr<TcpConnector> TcpConnector::start(asio::io_context& loop,
                                                  std::string host,
                                                  std::uint16_t port,
                                                  std::chrono::milliseconds timeout,
                                                  Callback callback,
                                                  std::vector<Bytes> firstBytes)
{
    auto connector =
        std::make_shared<TcpConnector>(loop, std::move(host), port, std::move(callback));
    connector->firstBytes_ = std::move(firstBytes);
    connector->begin(timeout);
    return connector;
}

TcpConnector::TcpConnector(asio::io_context& loop,
                           std::string host,
                           std::uint16_t port,
                           Callback callback)
    : loop_(loop), host_(std::move(host)), port_(port), callback_(std::move(callback)),
      deadline_(loop)
{
}

void TcpConnector::begin(std::chrono::milliseconds timeout)
{
    timeout_ = timeout;
    // An address needs no lookup: the connect starts now, and the deadline is armed only if
    // the connection has to be waited for.
    std::error_code literalError;
    const asio::ip::address literal = asio::ip::make_address(host_, literalError);
    if (!literalError) {
        endpoints_.emplace_back(literal, port_);
        starting_ = true;
        tryNext();
        starting_ = false;
        return;
    }
    armDeadline();
    std::weak_ptr<TcpConnector> weak = weak_from_this();
    lookup_ = Resolver::of(loop_).resolve(host_, port_, [weak](Result<Resolver::Endpoints> result) {
        auto self = weak.lock();
        if (!self || self->done_) {
            return;
        }
        self->lookup_.reset();
        if (!result) {
            self->failure_.lookupError = result.error().message;
            self->finish({});
            return;
        }
        self->endpoints_ = std::move(result).value();
        self->tryNext();
    });
}

void TcpConnector::armDeadline()
{
    if (deadlineArmed_) {
        return;
    }
    deadlineArmed_ = true;
    std::weak_ptr<TcpConnector> weak = weak_from_this();
    deadline_.expires_after(timeout_);
    deadline_.async_wait([weak](std::error_code ec) {
        if (ec) {
            return; // cancelled by finish(): the outcome is known
        }
        auto self = weak.lock();
        if (!self || self->done_) {
            return;
        }
        if ((self->socket_ || self->waiter_) && self->next_ > 0 &&
            self->next_ <= self->endpoints_.size()) {
            self->failure_.attemptErrors.push_back("connect to " +
                                                   endpointText(self->endpoints_[self->next_ - 1]) +
                                                   ": Connection timed out");
        }
        self->failure_.timedOut = true;
        self->finish({});
    });
}

void TcpConnector::tryNext()
{
    while (next_ < endpoints_.size()) {
        const asio::ip::tcp::endpoint endpoint = endpoints_[next_++];
        // Non-blocking from the start: the connect below does not block, and the Channel that
        // takes the socket needs no switch of its own.
        const int fd = ::socket(
            endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            attemptFailed(endpoint, std::error_code(errno, std::system_category()));
            continue;
        }
        socket_ = Socket(fd);
        if (!firstBytes_.empty())
            holdHandshakeAck(fd);
        if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 &&
            errno != EINPROGRESS && errno != EINTR) {
            attemptFailed(endpoint, std::error_code(errno, std::system_category()));
            continue;
        }
        // A nearby server (loopback above all) completes the handshake inside the connect
        // call. The first bytes, or else the peer's address, prove the connection is up
        // without waiting for the loop to report it.
        std::size_t sent = 0;
        if (!firstBytes_.empty()) {
            std::array<iovec, 8> iov;
            std::size_t count = 0;
            for (const Bytes& piece : firstBytes_) {
                if (count == iov.size())
                    break;
                iov[count].iov_base = const_cast<char*>(piece.data());
                iov[count].iov_len = piece.size();
                ++count;
            }
            msghdr message{};
            message.msg_iov = iov.data();
            message.msg_iovlen = count;
            const ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // Refused or unreachable: the same error the wait below would have found.
                attemptFailed(endpoint, std::error_code(errno, std::system_category()));
                continue;
            }
            if (n >= 0) {
                sent = static_cast<std::size_t>(n);
                std::size_t total = 0;
                for (const Bytes& piece : firstBytes_)
                    total += piece.size();
                if (sent < total) {
                    // The rest goes out as a second send, which Nagle's algorithm would hold.
                    const int on = 1;
                    ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                }
            }
            if (n < 0) {
                awaitConnection(endpoint); // still connecting: everything is sent later
                return;
            }
        } else {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
                awaitConnection(endpoint);
                return;
            }
        }
        // Never from inside start(): the caller may not be ready for its callback yet.
        asio::post(loop_, [weak = weak_from_this(), endpoint, sent] {
            if (auto self = weak.lock(); self && !self->done_) {
                self->succeed(endpoint, sent);
            }
        });
        return;
    }
    if (starting_) {
        // Every address failed inside start() (no route, no descriptor left): the caller hears
        // of it on a later turn, as of any other outcome.
        asio::post(loop_, [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && !self->done_) {
                self->finish({});
            }
        });
        return;
    }
    finish({});
}

void TcpConnector::awaitConnection(const asio::ip::tcp::endpoint& endpoint)
{
    armDeadline();
    std::weak_ptr<TcpConnector> weak = weak_from_this();
    waiter_.emplace(loop_, socket_.release());
    waiter_->async_wait(
        asio::posix::stream_descriptor::wait_write, [weak, endpoint](std::error_code ec) {
            if (ec == asio::error::operation_aborted) {
                // The wait was let go of (the connector finished, or was cancelled or
                // destroyed), and the descriptor closed with it.
                return;
            }
            auto self = weak.lock();
            if (!self || self->done_ || !self->waiter_) {
                return;
            }
            // Any other failure is this attempt's: the descriptor comes back from asio (out of
            // its registration) before the next address is tried.
            self->socket_ = Socket(self->waiter_->release());
            self->waiter_.reset();
            if (ec) {
                self->attemptFailed(endpoint, ec);
                self->tryNext();
                return;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(self->socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error != 0) {
                self->attemptFailed(endpoint, std::error_code(error, std::system_category()));
                self->tryNext();
                return;
            }
            self->succeed(endpoint);
        });
}

void TcpConnector::attemptFailed(const asio::ip::tcp::endpoint& endpoint, const std::error_code& ec)
{
    failure_.attemptErrors.push_back("connect to " + endpointText(endpoint) + ": " + ec.message());
    socket_.close();
    waiter_.reset();
}

void TcpConnector::succeed(const asio::ip::tcp::endpoint& endpoint, std::size_t sent)
{
    // No TCP_NODELAY here: the Channel that takes the socket sets it when it matters.
    Outcome outcome;
    outcome.socket = std::move(socket_);
    outcome.remote = endpoint;
    outcome.sent = sent;
    finish(std::move(outcome));
}

void TcpConnector::finish(Outcome outcome)
{
    if (done_) {
        return;
    }
    done_ = true;
    if (deadlineArmed_) {
        deadline_.cancel();
    }
    if (lookup_) {
        Resolver::of(loop_).cancel(*lookup_);
        lookup_.reset();
    }
    socket_.close();
    waiter_.reset(); // closes a socket still being waited for
    if (!outcome.socket) {
        outcome.failure = std::move(failure_);
    }
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) {
        callback(std::move(outcome));
    }
}

void TcpConnector::cancel()
{
    if (done_) {
        return;
    }
    callback_ = nullptr;
    finish({});
}

} // namespace qg::net
