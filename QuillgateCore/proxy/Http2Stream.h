#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/Dispatcher.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

class Exchange;
class Http2ServerSession;

// One stream of a client's HTTP/2 connection in a decrypted tunnel: the request as it arrives
// (pseudo-headers, headers, body within the connection's bounds), then, to the exchange that
// answers it, the same ClientConnection an HTTP/1.1 connection is, so mocks, the certificate
// page, the allow list and forwarding answer it unchanged. The answer goes out as HEADERS and
// DATA frames through the session; what the client's window does not take yet waits here, and
// past kBufferHigh bytes the exchange is told the client is not writable (it holds its origin).
//
// Threads and lifetime: on the session's loop. The session owns its streams until each closes;
// exchanges hold a weak_ptr, and channel() is null once the stream has closed or the session has
// gone, which is what every exchange checks before acting.
class Http2Stream final : public ClientConnection, public std::enable_shared_from_this<Http2Stream>
{
  public:
    // Past this many bytes waiting for the client's window, the stream is not writable; under
    // kBufferLow again, it is. The high mark is the default stream window. Bytes the window
    // already takes do not wait for it (they go out with the next send), so a client with a
    // large window lets the exchange read on through a whole turn, up to kBufferMost held: held
    // to 64 KiB in all, every read of the origin was its own turn and its own send.
    static constexpr std::size_t kBufferHigh = 64 * 1024;
    static constexpr std::size_t kBufferLow = 16 * 1024;
    static constexpr std::size_t kBufferMost = 1024 * 1024;

    Http2Stream(std::int32_t id,
                std::weak_ptr<Http2ServerSession> session,
                std::shared_ptr<net::Channel> channel);
    ~Http2Stream();

    std::int32_t id() const noexcept { return id_; }

    // ---- The request, as the session reads it ----
    // A header field of the request's header block. Past the bound of an HTTP/1.1 head the rest
    // is dropped and the request is answered 431, unrecorded, as over HTTP/1.1.
    void addHeader(std::string_view name, std::string_view value);
    // Body bytes; the session has charged them to the connection's bound.
    void addBody(std::string_view bytes) { body_.append(bytes); }
    // The request has ended (END_STREAM): dispatched to the exchange that answers it.
    void requestEnded(const std::shared_ptr<ProxyRuntime>& runtime,
                      const http::Authority& tunnel,
                      std::string clientAddress);
    // The body passed the connection's bound: answered 413 now (recorded); later DATA is
    // dropped.
    void refuseBody(const std::shared_ptr<ProxyRuntime>& runtime,
                    const http::Authority& tunnel,
                    std::string clientAddress,
                    bool acrossConnections);
    bool bodyRefused() const noexcept { return bodyRefused_; }
    std::int64_t& heldBodyBytes() noexcept { return heldBodyBytes_; }

    // ---- The answer, as nghttp2 pulls it ----
    // Copies up to `length` bytes of the answer's body; sets *end once the whole body is out.
    // Returns nothing when no byte is waiting yet and the body has not ended (deferred).
    std::optional<std::size_t> pull(std::uint8_t* into, std::size_t length, bool* end);
    bool answerEnded() const noexcept { return answerEnded_; }
    // The trailers to send once the body is out, taken once (the session submits them as the
    // last HEADERS of the stream).
    std::optional<HeaderList> takeTrailers();

    // ---- Its end ----
    // The client reset the stream with that HTTP/2 error code.
    void resetByClient(std::uint32_t code) { clientReset_ = code; }
    // The stream has closed (error code as nghttp2 reports it) or its connection has gone
    // (reason given): the exchange, if still answering, is cancelled with the reason.
    void closed(std::uint32_t code, std::optional<std::string_view> connectionReason);
    // Tells the exchange when the stream's writability has changed.
    void reviewWritability();

    // ClientConnection
    const std::shared_ptr<net::Channel>& channel() const noexcept override { return channel_; }
    void writeResponseHead(const http::HttpResponseHead& head) override;
    void writeResponseHead(std::int64_t status,
                           std::string_view reasonPhrase,
                           const HeaderList& headers,
                           http::HttpResponseEncoder::HeaderFilter filter,
                           const HTTPHeader* extra) override;
    void writeResponseBody(Bytes chunk) override;
    void writeResponseEnd() override;
    void writeResponseTrailers(const HeaderList& trailers) override;
    void flush(net::Channel::WriteCallback whenWritten = {}) override;
    void writeSimpleResponse(std::int64_t status, std::string_view text, bool closeAfter) override;
    void finishResponse(bool closeAfter) override;
    void abandonResponse() override;
    void handOver() override;
    std::string clientAddress() const override { return clientAddress_; }
    std::string_view closedReason() const noexcept override;
    std::shared_ptr<Http2Upstream> http2Upstream(bool verifyTLS) override;

    // The text a transaction ends with when the client reset its stream with `code`.
    static std::string clientResetText(std::uint32_t code);

  private:
    // The request as recorded, and what the dispatcher is told about it.
    CapturedRequest capturedRequest(const http::Authority& tunnel);
    std::shared_ptr<Exchange> exchangeFor(Dispatcher::RequestDecision decision,
                                          CapturedRequest captured,
                                          const std::shared_ptr<ProxyRuntime>& runtime,
                                          const ProxyConfiguration& configuration);
    TransactionRecorder startRecord(CapturedRequest captured,
                                    HTTPTransactionKind kind,
                                    const std::shared_ptr<ProxyRuntime>& runtime,
                                    const ProxyConfiguration& configuration);
    void begin(std::shared_ptr<Exchange> exchange);
    std::size_t buffered() const noexcept { return out_.size() - outOffset_; }
    std::weak_ptr<ClientConnection> weakClient() { return weak_from_this(); }

    const std::int32_t id_;
    std::weak_ptr<Http2ServerSession> session_;
    std::shared_ptr<net::Channel> channel_; // null once closed

    // The request.
    std::string method_;
    std::string scheme_;
    std::string authority_;
    std::string path_;
    HeaderList headers_;
    std::string body_;
    std::size_t headerBytes_ = 0;
    bool headersTooLarge_ = false;
    bool bodyRefused_ = false;
    std::int64_t heldBodyBytes_ = 0; // charged to the session's bound, released when it goes
    std::string clientAddress_ = "?";

    // The answer.
    std::shared_ptr<Exchange> exchange_;
    bool headSubmitted_ = false; // the final head (not a 1xx)
    std::string out_;            // body bytes not yet taken by nghttp2, from outOffset_
    std::size_t outOffset_ = 0;
    bool answerEnded_ = false;
    std::optional<HeaderList> trailers_; // as HTTP/2 fields, until submitted
    bool writable_ = true;               // as last told to the exchange
    std::optional<std::uint32_t> clientReset_;
    std::optional<std::string> reason_; // why it closed, once it has
};

} // namespace qg
