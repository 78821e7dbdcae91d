#pragma once

// A Channel is one TCP socket bound to one EventLoop for its whole life. It has exactly two
// slots through which bytes pass:
//
//     socket  <->  [ChannelTransport]  <->  ChannelHandler
//                   optional (TLS)          the application (ProxyHandler, glue, upstream...)
//
// Reads travel inwards: bytes read from the socket go to the transport when one is installed
// (transport->received), which hands the bytes it produces to the handler with
// deliverRead(); without a transport they go straight to handler->channelRead. Writes travel
// outwards: write() passes the bytes to transport->send, which writes what it produces with
// writeRaw(); without a transport write() is writeRaw(). flush() likewise goes through
// transport->flush, which ends with flushRaw(). Nothing reaches the socket before a flush.
//
// The two replacement seams, both usable from inside a handler callback (make it the last thing
// the callback does: the new handler may already have been called when it returns):
//   - setHandler(next, leftover): the old handler gets handlerRemoved and is never called
//     again; next gets handlerAdded, then channelRead(leftover) when leftover is not empty.
//     Used to hand bytes already read but not yet parsed to whatever comes next, in order.
//   - setTransport(transport, leftoverRaw): installs a transport in front of the handler and
//     feeds it leftoverRaw first, as if just read from the socket. Bytes already written by
//     then are not passed through it. Install the handler that is to receive the transport's
//     output first, then the transport (the CONNECT decryption path: setHandler(inner), then
//     setTransport(tls, bytesAfterTheConnectHead)).
//
// Lifetime: a channel is owned by shared_ptr and keeps itself alive while its socket is open. It
// holds its handler and transport by shared_ptr and drops both after channelInactive, so a handler
// may hold the channel by shared_ptr until then without making a cycle that outlives the socket.
// Callbacks that may outlive a connection should hold a weak_ptr.
//
// Threads: every member function must be called on the channel's own loop (use
// eventLoop().execute() from elsewhere). Handler and transport callbacks run there too.
//
// Closing: close() sends what is already queued (a graceful end), then closes; abort() drops
// queued output and closes now. shutdownOutput() sends a FIN after the queued output and keeps
// reading. When the peer ends its sending side the handler sees inputClosed() (remote half-
// closure is allowed); once both directions have ended the channel closes itself. Every way of
// closing ends with exactly one channelInactive, delivered on a later turn of the loop.

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/net/Fifo.h"
#include "QuillgateCore/net/Poller.h"
#include "QuillgateCore/net/Socket.h"
#include "QuillgateCore/net/SplicePipe.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qg::net {

class Channel;

// The application end of a channel. Every callback runs on the channel's loop. The data given to
// channelRead is valid only during the call.
class ChannelHandler
{
  public:
    virtual ~ChannelHandler() = default;

    virtual void handlerAdded(Channel&) {}
    virtual void handlerRemoved(Channel&) {}
    virtual void channelRead(Channel& channel, std::string_view data) = 0;
    // After each batch of reads (one socket wake-up): the moment to flush what the reads caused.
    virtual void readComplete(Channel&) {}
    // The peer has ended its sending side; the channel stays open for writing. The default
    // closes the channel.
    virtual void inputClosed(Channel& channel);
    // Crossing the high watermark of pending output (false, possibly from inside write()) or
    // dropping back under the low one (true).
    virtual void writabilityChanged(Channel&, bool /*writable*/) {}
    // A read failure, or a failure reported by the transport (a TLS error). The channel closes
    // right after this returns.
    virtual void errorCaught(Channel&, const Error&) {}
    // The socket is closed; nothing more will be read or written. The last callback.
    virtual void channelInactive(Channel&) {}
};

// An optional layer between the socket and the handler (the TLS layer over memory BIOs).
// Callbacks run on the channel's loop.
class ChannelTransport
{
  public:
    virtual ~ChannelTransport() = default;

    virtual void installed(Channel&) {}
    // Raw bytes read from the socket, valid during the call. Pass the plain bytes on with
    // channel.deliverRead(); report a failure with channel.fail() (the handler gets errorCaught
    // and the channel closes).
    virtual void received(Channel& channel, std::string_view raw) = 0;
    // The peer ended its sending side. The default tells the handler (deliverInputClosed).
    virtual void receivedEnd(Channel& channel);
    // Application bytes going out: write what goes on the wire with channel.writeRaw().
    virtual void send(Channel& channel, Bytes plain) = 0;
    // The application flushed. The default is channel.flushRaw().
    virtual void flush(Channel& channel);
    // The application is closing or half-closing the channel: the moment to queue a closing
    // record with writeRaw(). The channel flushes after this returns.
    virtual void closingOutput(Channel&) {}
};

class Channel : public std::enable_shared_from_this<Channel>, private Poller::Watcher
{
  public:
    using WriteCallback = std::function<void(const std::error_code&)>;

    static constexpr std::size_t kDefaultHighWatermark = 1024 * 1024;
    static constexpr std::size_t kDefaultLowWatermark = 256 * 1024;

    // A connected, non-blocking socket; the channel owns it from here on. TCP_NODELAY is set
    // before the second send (Nagle's algorithm never holds back the first). Call on the loop;
    // nothing is read before start(). A caller that knows the peer's address (it connected
    // there) passes it and saves asking the kernel.
    static std::shared_ptr<Channel>
    create(EventLoop& loop, Socket socket, std::optional<asio::ip::tcp::endpoint> remote = {});
    // The same for a socket that asio accepted (any io_context: the descriptor is taken over).
    static std::shared_ptr<Channel> create(EventLoop& loop,
                                           asio::ip::tcp::socket socket,
                                           std::optional<asio::ip::tcp::endpoint> remote = {});

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    // Installs the handler and begins reading. Call once.
    void start(std::shared_ptr<ChannelHandler> handler);

    EventLoop& eventLoop() const noexcept { return loop_; }
    int nativeHandle() const noexcept { return socket_.fd(); }
    std::optional<asio::ip::tcp::endpoint> remoteAddress() const { return remote_; }
    std::optional<asio::ip::tcp::endpoint> localAddress() const;

    // --- Application side -------------------------------------------------------------------

    // Queues bytes (through the transport when there is one). Dropped once the output has
    // ended (closing, closed, output shut down).
    void write(Bytes data);
    // Sends everything queued so far (gathered into as few system calls as the socket allows).
    // whenWritten, when given, runs on a later turn once those bytes have been handed to the
    // kernel, or with an error when the channel closed first. Always called exactly once.
    void flush(WriteCallback whenWritten = {});
    void writeAndFlush(Bytes data, WriteCallback whenWritten = {});

    void close();
    void abort();
    // abort() that also drops what the kernel still holds for the peer and tells it with a
    // reset: after abort() a peer that reads nothing never sees our end behind those bytes.
    void reset();
    void shutdownOutput();

    // Reads stop being issued while paused; a read already delivered is not taken back. The
    // peer's input and its end wait in the kernel meanwhile, but a reset or an error still
    // reaches the handler (errorCaught, then channelInactive).
    void pauseReads();
    void resumeReads();
    bool readsPaused() const noexcept { return readsPaused_; }

    bool isWritable() const noexcept { return writable_; }
    // Open and not closing: writes will be sent.
    bool isActive() const noexcept { return state_ == State::open; }
    bool inputEnded() const noexcept { return inputEnded_; }
    bool outputEnded() const noexcept { return outputShutdownRequested_ || state_ != State::open; }
    std::size_t pendingOutputBytes() const noexcept { return pendingBytes_; }
    void setWatermarks(std::size_t low, std::size_t high);

    // Timer on this channel's loop (see EventLoop::schedule).
    void schedule(std::chrono::nanoseconds delay, std::function<void()> job)
    {
        loop_.schedule(delay, std::move(job));
    }

    std::shared_ptr<ChannelHandler> handler() const { return handler_; }
    void setHandler(std::shared_ptr<ChannelHandler> next, std::string leftover = {});
    std::shared_ptr<ChannelTransport> transport() const { return transport_; }
    void setTransport(std::shared_ptr<ChannelTransport> transport, std::string leftoverRaw = {});

    // From here on, input goes straight to sink's socket through a kernel pipe (splice(2))
    // instead of to the handler, for as long as both channels are open, plain (no transport)
    // and sink takes writes; the handler still sees the input's end and failures. The pipe's
    // bytes are sink's pending output: they count against its watermarks, go out after what
    // it already queued, and a close sends them first while a reset drops them. This channel is
    // read only while the pipe has room. Where no pipe can be made, reads go on to the handler.
    // Both channels on one loop; at most one sink per channel and one feeder per sink.
    // With a limit, splicing ends once that many bytes have gone into the pipe: onLimit runs
    // then, from inside the read (it may close this channel), and later input goes to the
    // handler again. A splice that ends early (the sink closed) never calls it.
    void spliceInputTo(const std::shared_ptr<Channel>& sink,
                       std::uint64_t limit = UINT64_MAX,
                       std::function<void()> onLimit = {});
    bool splicing() const noexcept { return splicing_; }
    // Input bytes moved by splicing so far.
    std::uint64_t splicedInput() const noexcept { return splicedInput_; }
    // Runs job on a later turn once the pipe that feeds this channel's output is empty (at once
    // when there is none), so that what is written next goes after its bytes; never when the
    // channel closes first. One job at a time.
    void whenPipeDrained(std::function<void()> job);

    // --- Transport side ---------------------------------------------------------------------

    // Plain bytes for the handler.
    void deliverRead(std::string_view data);
    // A piece of what channelRead was given, as a value that outlives the call: a large piece
    // read straight from a socket shares the read buffer instead of being copied.
    static Bytes keepRead(std::string_view piece);
    void deliverInputClosed();
    // Bytes for the socket, queued behind everything written so far.
    void writeRaw(Bytes data);
    void flushRaw();
    // Reports the failure to the handler (errorCaught) and aborts the channel.
    void fail(const Error& error);

    // For create() only (through make_shared, one allocation with its reference count).
    struct Token
    {
        explicit Token() = default;
    };
    Channel(Token, EventLoop& loop, Socket socket, std::optional<asio::ip::tcp::endpoint> remote);

  private:
    enum class State { open, closing, lingering, closed };

    void pollerEvents(std::uint32_t events) override;
    // A reset or hang-up reported while no read is to be issued (paused, or the input has
    // ended): tells the handler now.
    void noticeVanishedPeer();
    // Reads now when the socket is known to hold input and reading is wanted.
    void readNow();
    // The same on a later turn: for callers inside a callback of their own.
    void scheduleRead();
    bool wantsInput() const noexcept;
    void onInputEnd();
    void startWriting();
    void writeSome();
    void onWritten(std::size_t n);
    void onWriteFailed(const std::error_code& ec);
    void outputDrained();
    void beginLinger();
    void drainInput();
    void armCloseTimer(std::chrono::steady_clock::duration limit);
    void closeSocket();
    void completeCallbacks(const std::error_code& ec);
    void updateWritability();
    // The zero-copy relay (ChannelSplice.cpp). spliceSome is false when the input is to take
    // the copy path instead; drainPipe is true once the pipe is empty.
    bool spliceSome();
    void stopSplicing();
    SplicePipe* outputPipe();
    void pipeFilled(std::size_t n);
    bool drainPipe();
    bool pipeHolds() const noexcept { return outPipe_ && outPipe_->held() > 0; }

    EventLoop& loop_;
    Socket socket_;
    std::optional<asio::ip::tcp::endpoint> remote_;
    Poller::Token pollToken_;
    bool registered_ = false;
    std::shared_ptr<Channel> self_; // while the socket is open
    std::shared_ptr<ChannelHandler> handler_;
    std::shared_ptr<ChannelTransport> transport_;

    State state_ = State::open;
    bool started_ = false;
    // What epoll said: input (or its end, or an error) is waiting to be read; the peer has
    // ended its side, so a read that drains the socket has reached the end.
    bool readable_ = false;
    bool peerEnded_ = false;
    // EPOLLERR and EPOLLHUP as reported, until a channel that is not reading has looked.
    std::uint32_t hangup_ = 0;
    bool readScheduled_ = false;
    bool readsPaused_ = false;
    bool inputEnded_ = false;
    bool outputShutdownRequested_ = false;
    bool outputShutDown_ = false;

    // Output: written but not flushed, then flushed and waiting for the kernel.
    std::vector<Bytes> unflushed_;
    Fifo<Bytes> outQueue_;
    std::size_t frontOffset_ = 0;
    bool writeArmed_ = false;
    std::size_t pendingBytes_ = 0;
    std::uint64_t flushedTotal_ = 0;
    std::uint64_t writtenTotal_ = 0;
    std::uint64_t sends_ = 0;
    Fifo<std::pair<std::uint64_t, WriteCallback>> callbacks_;
    std::size_t highWatermark_ = kDefaultHighWatermark;
    std::size_t lowWatermark_ = kDefaultLowWatermark;
    bool writable_ = true;

    std::unique_ptr<asio::steady_timer> closeTimer_;

    // The zero-copy relay: the channel this one's input goes to, and the pipe (made at the
    // first splice) that holds bytes on their way out of this one, filled by its feeder.
    bool splicing_ = false;
    bool waitingForPipe_ = false; // stopped for room in the sink's pipe
    bool pipeFailed_ = false;
    std::weak_ptr<Channel> spliceSink_;
    std::weak_ptr<Channel> spliceFeeder_;
    std::unique_ptr<SplicePipe> outPipe_;
    std::uint64_t spliceLeft_ = 0;
    std::uint64_t splicedInput_ = 0;
    std::function<void()> onSpliceLimit_;
    std::function<void()> onPipeDrained_;
};

} // namespace qg::net
