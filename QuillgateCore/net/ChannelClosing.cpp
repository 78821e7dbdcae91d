#include "QuillgateCore/net/Channel.h"

#include <asio/post.hpp>
#include <chrono>
#include <sys/socket.h>

// The ways a channel ends: a graceful close that sends what is queued and lingers for the
// peer's last bytes, a reset, or a failure reported to the handler.
namespace qg::net {

namespace {

// How long a graceful close may wait for a peer that does not take our output, and how long
// the socket keeps swallowing input after our FIN so that a late client write does not turn
// into a reset that destroys the answer in flight.
constexpr auto kCloseDrainLimit = std::chrono::seconds(30);
constexpr auto kLingerLimit = std::chrono::seconds(2);

} // namespace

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
    if (outQueue_.empty() && !writeArmed_ && unflushed_.empty() && !pipeHolds()) {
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
    const bool shutDown = ::shutdown(socket_.fd(), SHUT_WR) == 0;
    outputShutDown_ = true;
    if (!shutDown) {
        closeSocket();
        return;
    }
    armCloseTimer(kLingerLimit);
    readsPaused_ = false;
    scheduleRead();
}

void Channel::drainInput()
{
    // The event said the peer has ended and the last read took all there was: nothing to ask.
    // Otherwise one read is worth it: the end has often arrived without its event being seen
    // yet, and finding it here saves the half-close and the linger.
    if (peerEnded_ && !readable_) {
        inputEnded_ = true;
        return;
    }
    readable_ = true;
    readNow(); // lingering: what comes is swallowed, and its end closes the socket
}

void Channel::abort()
{
    closeSocket();
}

void Channel::reset()
{
    if (state_ == State::closed)
        return;
    const ::linger now{1, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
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
    if (closeTimer_)
        closeTimer_->cancel();
    if (registered_) {
        loop_.poller().remove(pollToken_);
        registered_ = false;
    }
    socket_.close();
    unflushed_.clear();
    outQueue_.clear();
    outPipe_.reset(); // what the relay still held for the peer goes with it
    onPipeDrained_ = nullptr;
    pendingBytes_ = 0;
    if (auto feeder = spliceFeeder_.lock())
        feeder->scheduleRead(); // on to the copy path, which drops what this end cannot send
    completeCallbacks(asio::error::operation_aborted);
    // The last notification comes on a later turn, never from inside the caller's own call.
    // The channel stops holding itself only once that has run.
    std::shared_ptr<Channel> self = self_ ? std::move(self_) : shared_from_this();
    asio::post(loop_.executor(), [self = std::move(self)] {
        auto handler = std::move(self->handler_);
        auto transport = std::move(self->transport_);
        if (handler)
            handler->channelInactive(*self);
    });
}

} // namespace qg::net
