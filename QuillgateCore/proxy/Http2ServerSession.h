#pragma once

#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/net/TimeoutList.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace qg {

class Http2Stream;
class Http2Upstream;

// The client side of a decrypted tunnel whose client picked "h2": an nghttp2 server session over
// the channel's TLS layer. nghttp2 does no I/O: bytes read go to nghttp2_session_mem_recv, and
// what nghttp2_session_mem_send yields is written to the channel, only while the channel is
// writable (so a client that reads slowly holds back nghttp2, whose streams then hold their
// exchanges). Each request stream is an Http2Stream, answered like an HTTP/1.1 request.
//
// Bounds: at most kMaxConcurrentStreams streams at once (announced in SETTINGS); request bodies
// of all streams together within the run's maxRequestBodyBytes per connection and its total
// across connections, held until the stream goes; a connection with no stream open waits in its
// loop's idle list like an idle HTTP/1.1 one, and is closed with a GOAWAY when its time is up (or
// earlier under descriptor pressure).
//
// Threads and lifetime: everything runs on the channel's loop. The channel owns the session
// (its handler); the session owns its streams and the nghttp2 session, which calls back with a
// pointer to this object, only from inside mem_recv and mem_send, so never after it is gone.
class Http2ServerSession final : public net::ChannelHandler,
                                 public std::enable_shared_from_this<Http2ServerSession>
{
  public:
    static constexpr std::uint32_t kMaxConcurrentStreams = 100;

    // Makes the session the channel's handler (the TLS layer stays in front) and feeds it the
    // bytes already read, which begin with the client's preface.
    static std::shared_ptr<Http2ServerSession> install(const std::shared_ptr<net::Channel>& channel,
                                                       http::Authority tunnel,
                                                       std::shared_ptr<ProxyRuntime> runtime,
                                                       std::string leftover);

    Http2ServerSession(http::Authority tunnel, std::shared_ptr<ProxyRuntime> runtime);
    ~Http2ServerSession() override;
    Http2ServerSession(const Http2ServerSession&) = delete;
    Http2ServerSession& operator=(const Http2ServerSession&) = delete;

    // net::ChannelHandler
    void handlerAdded(net::Channel& channel) override;
    void channelRead(net::Channel& channel, std::string_view data) override;
    void inputClosed(net::Channel& channel) override;
    void errorCaught(net::Channel& channel, const Error& error) override;
    void channelInactive(net::Channel& channel) override;
    void writabilityChanged(net::Channel& channel, bool writable) override;

    // ---- For its streams (Http2Stream) ----
    // A 1xx (informational) or the final head; the final one opens the body, pulled from the
    // stream as the client's window allows. The names are lower-case already.
    void submitHead(Http2Stream& stream, std::int64_t status, const HeaderList& headers);
    // The stream has more body, or its end, to send.
    void resumeData(Http2Stream& stream);
    // What the client's windows (the stream's and the connection's) let go out now.
    std::size_t sendWindow(std::int32_t id) const;
    // The stream's last HEADERS (from inside the body's read callback, as its last DATA goes).
    void submitTrailers(std::int32_t id, const HeaderList& trailers);
    void resetStream(Http2Stream& stream, std::uint32_t code);
    // Sends what nghttp2 has (as far as the channel takes it) and flushes; from inside nghttp2's
    // own calls, once they return.
    void sendPending();
    std::string_view closedReason() const noexcept;
    // Where this connection's forwarded streams go when the origin speaks HTTP/2: one shared
    // connection, made for the first stream's `verifyTLS`; a stream asking otherwise (the
    // setting changed meanwhile) gets null and goes on its own.
    std::shared_ptr<Http2Upstream> upstream(bool verifyTLS);

  private:
    struct Callbacks; // nghttp2's callbacks, which reach the private members below

    void feed(std::string_view data);
    Http2Stream* streamOf(std::int32_t id);
    // Charges n request body bytes to this connection and the run: false, taking nothing, past
    // either bound (acrossConnections says which).
    bool holdBodyBytes(Http2Stream& stream, std::int64_t n, bool* acrossConnections);
    void releaseBodyBytes(Http2Stream& stream);
    void forget(std::int32_t id);
    // Streams whose buffered answer dropped under the low mark while nghttp2 sent: told after.
    void reviewStreams();
    // nghttp2 wants nothing more: the connection closes once its output is sent.
    void closeIfDone();
    // The connection has gone or failed: every stream's exchange is cancelled with the reason.
    void cancelAll(std::string_view reason);
    // In the idle list while no stream is open, else in none.
    void reviewDeadline();
    void idlePassed();

    http::Authority tunnel_;
    std::shared_ptr<ProxyRuntime> runtime_;
    std::shared_ptr<net::Channel> channel_; // until channelInactive
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    std::shared_ptr<Http2Upstream> upstream_;
    std::vector<std::int32_t> drained_; // see reviewStreams
    std::string clientAddress_ = "?";
    std::int64_t heldBodyBytes_ = 0;
    bool inNghttp2_ = false; // inside mem_recv or mem_send: sending waits until they return
    bool sendWanted_ = false;
    bool failed_ = false; // nghttp2 reported a fatal error: the connection closes
    // Linked only while channel_ is set (channelInactive unlinks it), so it never outlives the
    // loop it is linked on.
    net::TimeoutList::Entry deadline_{[this] { idlePassed(); }};
};

} // namespace qg
