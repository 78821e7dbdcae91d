#include "QuillgateCore/tls/TlsLayer.h"

#include <utility>

namespace qg::tls {

Result<std::shared_ptr<TlsLayer>>
TlsLayer::client(SSL_CTX* context, const std::string& host, bool verifyHost, std::string sessionKey)
{
    auto engine = TlsEngine::client(context, host, verifyHost, std::move(sessionKey));
    if (!engine) {
        return engine.error();
    }
    return std::make_shared<TlsLayer>(std::move(engine).value());
}

Result<std::shared_ptr<TlsLayer>> TlsLayer::server(SSL_CTX* context, bool offerHttp2)
{
    auto engine = TlsEngine::server(context, offerHttp2);
    if (!engine) {
        return engine.error();
    }
    return std::make_shared<TlsLayer>(std::move(engine).value());
}

bool TlsLayer::drive(net::Channel& channel, bool flushOutput)
{
    if (failed_) {
        return false;
    }
    std::string plain;
    const Status status = engine_->process(plain);
    std::string out = engine_->takeOutput();
    const bool hadOutput = !out.empty();
    if (hadOutput) {
        channel.writeRaw(Bytes(std::move(out)));
    }
    if (!status) {
        failed_ = true;
        if (onRefused_ && engine_->clientRefusedCertificate())
            std::exchange(onRefused_, nullptr)();
        // Let a fatal alert reach the peer before the channel goes.
        if (hadOutput) {
            channel.flushRaw();
        }
        channel.fail(status.error());
        return false;
    }
    if (hadOutput && flushOutput) {
        channel.flushRaw();
    }
    // Keep the channel alive across the handler's reaction to the bytes.
    auto keep = channel.shared_from_this();
    if (handshaken_ && engine_->handshakeComplete()) {
        auto handshaken = std::exchange(handshaken_, {});
        handshaken();
    }
    if (!plain.empty()) {
        channel.deliverRead(plain);
    }
    if (!inputClosedDelivered_ && (engine_->peerClosed() || (transportEnded_ && !failed_))) {
        inputClosedDelivered_ = true;
        channel.deliverInputClosed();
    }
    return true;
}

void TlsLayer::installed(net::Channel& channel)
{
    drive(channel, true); // a client starts its handshake here
}

void TlsLayer::received(net::Channel& channel, std::string_view raw)
{
    engine_->feed(raw);
    // Handshake records and answers produced by the peer's bytes go out at once; plain output
    // waits for the handler's flush.
    drive(channel, true);
}

void TlsLayer::receivedEnd(net::Channel& channel)
{
    transportEnded_ = true;
    engine_->feedEnd();
    drive(channel, true);
}

void TlsLayer::send(net::Channel& channel, Bytes plain)
{
    if (failed_) {
        return;
    }
    engine_->write(plain.view());
    drive(channel, false);
}

void TlsLayer::flush(net::Channel& channel)
{
    drive(channel, false);
    channel.flushRaw();
}

void TlsLayer::closingOutput(net::Channel& channel)
{
    if (failed_) {
        return;
    }
    engine_->shutdown();
    drive(channel, false);
}

} // namespace qg::tls
