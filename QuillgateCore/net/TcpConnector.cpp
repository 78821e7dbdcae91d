#include "net/TcpConnector.h"

#include <asio/connect.hpp>

#include <sstream>

namespace qg::net {

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint)
{
    std::ostringstream out;
    out << endpoint;
    return out.str();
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

std::shared_ptr<TcpConnector> TcpConnector::start(asio::io_context& loop, std::string host,
                                                  std::uint16_t port,
                                                  std::chrono::milliseconds timeout,
                                                  Callback callback)
{
    auto connector =
        std::make_shared<TcpConnector>(loop, std::move(host), port, std::move(callback));
    connector->begin(timeout);
    return connector;
}

TcpConnector::TcpConnector(asio::io_context& loop, std::string host, std::uint16_t port,
                           Callback callback)
    : loop_(loop), host_(std::move(host)), port_(port), callback_(std::move(callback)),
      deadline_(loop)
{
}

void TcpConnector::begin(std::chrono::milliseconds timeout)
{
    std::weak_ptr<TcpConnector> weak = weak_from_this();
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->done_) {
            return;
        }
        if (self->socket_ && self->next_ > 0 && self->next_ <= self->endpoints_.size()) {
            self->failure_.attemptErrors.push_back(
                "connect to " + endpointText(self->endpoints_[self->next_ - 1]) +
                ": Connection timed out");
        }
        self->failure_.timedOut = true;
        self->finish({});
    });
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

void TcpConnector::tryNext()
{
    if (next_ >= endpoints_.size()) {
        finish({});
        return;
    }
    const asio::ip::tcp::endpoint endpoint = endpoints_[next_++];
    socket_.emplace(loop_);
    // Every connected socket goes to a Channel, which wants it non-blocking; set here, before
    // the connect, asio needs no switch of its own and the Channel none afterwards. When the
    // open fails, async_connect opens again and reports the error as for any other attempt.
    std::error_code openError;
    socket_->open(endpoint.protocol(), openError);
    if (!openError)
        socket_->non_blocking(true, openError);
    std::weak_ptr<TcpConnector> weak = weak_from_this();
    socket_->async_connect(endpoint, [weak, endpoint](std::error_code ec) {
        auto self = weak.lock();
        if (!self || self->done_) {
            return;
        }
        if (ec) {
            self->failure_.attemptErrors.push_back("connect to " + endpointText(endpoint) + ": " +
                                                   ec.message());
            self->tryNext();
            return;
        }
        // No TCP_NODELAY here: the Channel that takes the socket sets it on every socket.
        Outcome outcome;
        outcome.socket = std::move(self->socket_);
        self->socket_.reset();
        self->finish(std::move(outcome));
    });
}

void TcpConnector::finish(Outcome outcome)
{
    if (done_) {
        return;
    }
    done_ = true;
    deadline_.cancel();
    if (lookup_) {
        Resolver::of(loop_).cancel(*lookup_);
        lookup_.reset();
    }
    if (socket_) {
        std::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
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
