#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <string_view>

namespace qg::tls {

// TLS over memory buffers: cipher bytes go in with feed(), plain bytes come out of process(),
// and takeOutput() yields the bytes to send to the peer. It never touches a socket, so it runs
// on the connection's own loop and can be given bytes that were read before it existed.
// Not thread-safe: one connection, one thread.
class TlsEngine
{
  public:
    // A client that sends `host` as server name unless it is an IP literal. With `verifyHost`,
    // the peer's certificate must match the host name or the IP address (the chain itself is
    // checked as the context says).
    // sessionKey (host:port) names the origin for session resumption when the context keeps
    // sessions (TlsSessionCache); empty: never resumed.
    static Result<std::unique_ptr<TlsEngine>>
    client(SSL_CTX* context, const std::string& host, bool verifyHost, std::string sessionKey = {});
    // offerHttp2: whether ALPN may pick "h2" (a context made by makeServerContext).
    static Result<std::unique_ptr<TlsEngine>> server(SSL_CTX* context, bool offerHttp2 = true);

    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    void feed(std::string_view cipher);
    // The peer's transport has ended: no more cipher bytes will come.
    void feedEnd();

    // Plain bytes to send; they go out once the handshake allows.
    void write(std::string_view plain);
    // Sends close_notify after the queued plain bytes.
    void shutdown();

    // Runs the handshake and decryption as far as the fed bytes allow; appends decrypted bytes
    // to `plain`. An error is fatal for the connection (its text is the TLS library's).
    Status process(std::string& plain);

    // Cipher bytes produced so far (handshake records, encrypted data, alerts).
    std::string takeOutput();
    bool hasOutput() const;

    bool handshakeComplete() const { return handshakeComplete_; }
    // The peer sent close_notify, or its transport ended cleanly after the handshake.
    bool peerClosed() const { return peerClosed_; }
    std::string selectedProtocol() const;
    // The server name the client sent (server mode); empty when it sent none.
    std::string serverName() const;
    std::size_t pendingPlainOutput() const { return pendingWrite_.size(); }
    // Server mode: the handshake failed after our certificate went out, and the client said it
    // did not accept it (a bad_certificate, certificate_unknown or unknown_ca alert) or ended
    // the connection right there (no alert, or only close_notify or user_canceled).
    bool clientRefusedCertificate() const;

  private:
    // Takes both memory BIOs into the session.
    TlsEngine(SslPtr ssl, BioPtr in, BioPtr out);
    // The engine around a new SSL of `context`, in neither mode yet.
    static Result<std::unique_ptr<TlsEngine>> make(SSL_CTX* context);
    std::string lastError(int ret);
    Status flushWrites();
    // The library's record of each protocol message: our Certificate going out, the peer's
    // alerts coming in.
    static void onMessage(int written,
                          int version,
                          int contentType,
                          const void* data,
                          std::size_t length,
                          SSL* ssl,
                          void* engine);

    std::string sessionKey_; // declared first so that it outlives ssl_, which refers to it
    SslPtr ssl_;
    BIO* in_;  // owned by ssl_
    BIO* out_; // owned by ssl_
    std::string pendingWrite_;
    bool handshakeComplete_ = false;
    bool peerClosed_ = false;
    bool shutdownWanted_ = false;
    bool shutdownSent_ = false;
    bool failed_ = false;
    std::string failure_;
    bool transportEnded_ = false;
    bool certificateSent_ = false;
    int peerAlert_ = -1; // the last alert description the peer sent
};

// True for dotted IPv4 and for IPv6 literals (no brackets).
bool isIpLiteral(const std::string& host);
bool isIpv4Literal(const std::string& host);

} // namespace qg::tls
