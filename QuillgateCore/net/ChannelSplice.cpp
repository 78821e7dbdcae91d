#include "QuillgateCore/net/Channel.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

// The zero-copy relay: a channel's input moved to another channel's socket through a kernel pipe,
// for a tunnel whose bytes nobody reads. The pipe belongs to the receiving channel's output.
namespace qg::net {

namespace {

// Room asked for each pipe: the copy path's high watermark, so that a relay holds no more for
// a slow receiver than a copying one would.
constexpr std::size_t kPipeBytes = Channel::kDefaultHighWatermark;
// Splices per wake-up before yielding to the loop's other connections, as for reads.
constexpr int kSplicesPerWakeup = 16;

// splice(2) into a socket has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE at the
// thread that wrote. Blocked on the loop's thread (a signal meant for it then stays pending
// and harmless), the write only fails with EPIPE, which the channel handles as it does for
// sendmsg. Once per thread; the application's other threads keep their own signal mask.
void keepSigpipeFromThisThread()
{
    thread_local bool blocked = false;
    if (blocked)
        return;
    blocked = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::error_code systemError(int error)
{
    return std::error_code(error, std::system_category());
}

} // namespace

void Channel::spliceInputTo(const std::shared_ptr<Channel>& sink,
                            std::uint64_t limit,
                            std::function<void()> onLimit)
{
    if (!sink || sink.get() == this || &sink->loop_ != &loop_ || limit == 0)
        return;
    spliceSink_ = sink;
    sink->spliceFeeder_ = weak_from_this();
    splicing_ = true;
    spliceLeft_ = limit;
    onSpliceLimit_ = std::move(onLimit);
}

void Channel::stopSplicing()
{
    splicing_ = false;
    waitingForPipe_ = false;
    spliceSink_.reset();
    onSpliceLimit_ = nullptr;
}

void Channel::whenPipeDrained(std::function<void()> job)
{
    if (state_ == State::closed)
        return;
    if (pipeHolds()) {
        onPipeDrained_ = std::move(job);
        return;
    }
    asio::post(loop_.executor(), std::move(job));
}

SplicePipe* Channel::outputPipe()
{
    if (!outPipe_ && !pipeFailed_) {
        outPipe_ = SplicePipe::make(kPipeBytes);
        pipeFailed_ = !outPipe_;
    }
    return outPipe_.get();
}

bool Channel::spliceSome()
{
    const std::shared_ptr<Channel> sink = spliceSink_.lock();
    // Only between two plain ends that are both open: a closing end swallows its input, and a
    // sink that no longer sends drops what it is given, which the copy path already does.
    if (!sink || state_ != State::open || transport_ || sink->state_ != State::open ||
        sink->outputShutdownRequested_ || sink->transport_ || !sink->outputPipe()) {
        stopSplicing();
        return false;
    }
    SplicePipe& pipe = *sink->outPipe_;
    waitingForPipe_ = false;
    for (int i = 0; i < kSplicesPerWakeup; ++i) {
        if (pipe.room() == 0 || !sink->isWritable()) {
            waitingForPipe_ = true;
            break;
        }
        const ssize_t got = ::splice(socket_.fd(),
                                     nullptr,
                                     pipe.in(),
                                     nullptr,
                                     std::min<std::uint64_t>(pipe.room(), spliceLeft_),
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // The socket is empty, or the pipe has no slot left for another piece (its
                // room is counted in bytes, the kernel's in pages): only an empty pipe tells.
                // Otherwise the read is tried again once the sink has taken some.
                if (pipe.held() == 0)
                    readable_ = false;
                else
                    waitingForPipe_ = true;
                break;
            }
            if ((error == EINVAL || error == ENOSYS) && pipe.held() == 0) {
                stopSplicing(); // a socket the kernel cannot splice from
                return false;
            }
            fail(Error{systemError(error).message()});
            return true;
        }
        if (got == 0) {
            readable_ = false;
            onInputEnd();
            return true;
        }
        const auto n = static_cast<std::size_t>(got);
        splicedInput_ += n;
        spliceLeft_ -= n;
        sink->pipeFilled(n);
        if (state_ == State::closed)
            return true;
        if (spliceLeft_ == 0) {
            // The limit is reached: what comes next is the handler's again.
            auto onLimit = std::move(onSpliceLimit_);
            stopSplicing();
            if (onLimit)
                onLimit();
            if (state_ != State::closed)
                scheduleRead();
            return true;
        }
        if (sink->state_ != State::open)
            break;
    }
    // Waiting with the peer's reset already reported and not yet read.
    noticeVanishedPeer();
    if (state_ != State::closed && !waitingForPipe_)
        scheduleRead(); // the per-wake-up share is used up, with input left
    return true;
}

void Channel::pipeFilled(std::size_t n)
{
    outPipe_->filled(n);
    pendingBytes_ += n;
    if (!writeArmed_)
        writeSome();
    if (state_ != State::closed)
        updateWritability();
}

bool Channel::drainPipe()
{
    if (!pipeHolds())
        return true;
    if (!unflushed_.empty())
        return false; // behind bytes written and not yet flushed, which go first
    keepSigpipeFromThisThread();
    if (sends_ < 2) {
        // As for the copy path's second send: Nagle's algorithm would hold back a small piece.
        const int on = 1;
        ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sends_ = 2;
    }
    std::size_t moved = 0;
    int failed = 0;
    while (outPipe_->held() > 0) {
        const ssize_t sent = ::splice(outPipe_->out(),
                                      nullptr,
                                      socket_.fd(),
                                      nullptr,
                                      outPipe_->held(),
                                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = errno;
            break;
        }
        if (sent <= 0) {
            writeArmed_ = true; // the socket is full: the next EPOLLOUT edge goes on
            break;
        }
        const auto n = static_cast<std::size_t>(sent);
        outPipe_->drained(n);
        pendingBytes_ -= n;
        moved += n;
    }
    if (failed) {
        onWriteFailed(systemError(failed));
        return false;
    }
    if (moved > 0) {
        updateWritability();
        if (state_ == State::closed)
            return false;
        // On a later turn: the feeder may be the one filling the pipe right now.
        if (auto feeder = spliceFeeder_.lock(); feeder && feeder->waitingForPipe_)
            feeder->scheduleRead();
    }
    if (pipeHolds())
        return false;
    if (auto job = std::move(onPipeDrained_)) {
        onPipeDrained_ = nullptr;
        asio::post(loop_.executor(), std::move(job));
    }
    return true;
}

} // namespace qg::net
