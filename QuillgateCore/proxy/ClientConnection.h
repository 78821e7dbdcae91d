#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/http/HttpResponseEncoder.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qg {

class Http2Upstream;

// How a transaction ends when its connection ended before the answer did: the client went
// (closed, reset, a failed write), sent bytes that are not HTTP after the request, or the
// server was stopped.
inline constexpr std::string_view kClientClosedText = "The client closed the connection";
inline constexpr std::string_view kClientSentMalformedText = "The client sent a malformed request";
inline constexpr std::string_view kProxyStoppedText = "The proxy stopped";

// What the work that answers one request of a client connection (an Exchange, a CONNECT
// set-up) may do with that connection. ProxyHandler implements it; every call runs on
// the connection's loop. Holders keep a weak_ptr: the connection may go first.
class ClientConnection
{
  public:
    // The client's channel; null once the handler has let go of it (closed, or handed over).
    virtual const std::shared_ptr<net::Channel>& channel() const noexcept = 0;

    // Answers are framed by the connection's response encoder (rules in HttpResponseEncoder.h)
    // and not flushed, except writeSimpleResponse.
    virtual void writeResponseHead(const http::HttpResponseHead& head) = 0;
    // A head made from a list kept elsewhere (see HttpResponseEncoder::encodeHead).
    virtual void writeResponseHead(std::int64_t status,
                                   std::string_view reasonPhrase,
                                   const HeaderList& headers,
                                   http::HttpResponseEncoder::HeaderFilter filter,
                                   const HTTPHeader* extra) = 0;
    virtual void writeResponseBody(Bytes chunk) = 0;
    // Body bytes of the last head go to the channel unchanged (no TLS, no re-framing), so that
    // they may be moved there without passing through writeResponseBody.
    virtual bool sendsBodyAsIs() const { return false; }
    virtual void writeResponseEnd() = 0;
    // The origin's trailers, before writeResponseEnd(). An HTTP/1.1 client gets none: its
    // answer is re-framed, and what it got before trailers were kept stays as it was.
    virtual void writeResponseTrailers(const HeaderList& /*trailers*/) {}
    virtual void flush(net::Channel::WriteCallback whenWritten = {}) = 0;
    // A whole plain-text answer (Content-Type, Content-Length and, with closeAfter,
    // "Connection: close"), flushed, then finishResponse(closeAfter).
    virtual void
    writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter) = 0;

    // The answer is complete: the connection closes (closeAfter) or serves its next request.
    virtual void finishResponse(bool closeAfter) = 0;
    // The answer was cut off after its head: nothing more is served and the connection closes.
    virtual void abandonResponse() = 0;
    // The connection becomes what the CONNECT installs next: the handler lets go of the channel
    // (reads stay paused) and nothing more is parsed or answered by it.
    virtual void handOver() = 0;
    // The same for a WebSocket after its 101: returns what the client sent behind its
    // handshake, read but not parsed (a connection that parks nothing has nothing to give).
    virtual std::string handOverUpgraded()
    {
        handOver();
        return {};
    }

    // The client's IP address as text; "?" without a remote address.
    virtual std::string clientAddress() const = 0;
    // How an answer still owed ends once the channel has gone: kProxyStoppedText while the
    // server stops, else kClientClosedText.
    virtual std::string_view closedReason() const noexcept = 0;

    // Where a forwarded request of this connection may go as a stream of a shared HTTP/2
    // connection to its origin (the streams of an HTTP/2 client connection); null: on its own
    // HTTP/1.1 connection, as every HTTP/1.1 request does.
    virtual std::shared_ptr<Http2Upstream> http2Upstream(bool /*verifyTLS*/) { return nullptr; }

  protected:
    ~ClientConnection() = default;
};

} // namespace qg
