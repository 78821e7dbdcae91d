#pragma once

#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/tls/TlsEngine.h"

#include <functional>
#include <memory>

namespace qg::tls {

// The TLS layer of a channel: a TlsEngine in the channel's transport slot, so the handshake and
// the record layer run on the connection's own loop. Bytes read before the layer was installed
// are fed first (Channel::setTransport's leftover). A TLS failure fails the channel: the handler
// gets errorCaught with the TLS library's text, then the channel closes.
class TlsLayer final : public net::ChannelTransport
{
  public:
    // sessionKey: see TlsEngine::client.
    static Result<std::shared_ptr<TlsLayer>>
    client(SSL_CTX* context, const std::string& host, bool verifyHost, std::string sessionKey = {});
    static Result<std::shared_ptr<TlsLayer>> server(SSL_CTX* context, bool offerHttp2 = true);

    explicit TlsLayer(std::unique_ptr<TlsEngine> engine) : engine_(std::move(engine)) {}

    void installed(net::Channel& channel) override;
    void received(net::Channel& channel, std::string_view raw) override;
    void receivedEnd(net::Channel& channel) override;
    void send(net::Channel& channel, Bytes plain) override;
    void flush(net::Channel& channel) override;
    void closingOutput(net::Channel& channel) override;

    const TlsEngine& engine() const noexcept { return *engine_; }
    // Called once, when a server-side handshake fails because the client refused our
    // certificate (TlsEngine::clientRefusedCertificate), before the channel fails.
    void onCertificateRefused(std::function<void()> refused) { onRefused_ = std::move(refused); }
    // Called once, on the channel's loop, when the handshake has completed (the negotiated
    // protocol is known), before any plain byte is delivered. For a client that must learn the
    // server's ALPN choice before it speaks.
    void whenHandshaken(std::function<void()> callback) { handshaken_ = std::move(callback); }

  private:
    // Runs the engine; writes what it produced; flushes it when `flushOutput`. Returns false
    // once the channel has been failed.
    bool drive(net::Channel& channel, bool flushOutput);

    std::unique_ptr<TlsEngine> engine_;
    std::function<void()> onRefused_;
    bool failed_ = false;
    bool inputClosedDelivered_ = false;
    bool transportEnded_ = false;
    std::function<void()> handshaken_;
};

} // namespace qg::tls
