#include "QuillgateCore/proxy/ConnectSetup.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/net/TcpConnector.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/Dispatcher.h"
#include "QuillgateCore/proxy/GlueHandler.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/proxy/SelfConnection.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"
#include "QuillgateCore/tls/TlsLayer.h"

#include <utility>

namespace qg {

ConnectSetup::ConnectSetup(std::weak_ptr<ClientConnection> client,
                           std::shared_ptr<ProxyRuntime> runtime,
                           http::Authority target)
    : client_(std::move(client)), runtime_(std::move(runtime)), target_(std::move(target))
{
}

ConnectSetup::~ConnectSetup() = default;

void ConnectSetup::writeConnectAnswer(ClientConnection& client)
{
    client.writeResponseHead(http::HttpResponseHead{200, "Connection Established", {}});
    client.writeResponseEnd();
}

void ConnectSetup::start()
{
    auto client = client_.lock();
    if (!client || !client->channel())
        return;
    const std::string& host = target_.host;
    const auto configuration = runtime_->state()->configurationSnapshot();
    switch (Dispatcher::dispatchConnect(
        target_, {runtime_->listenPort(), runtime_->hostAllowList()}, *configuration)) {
    case Dispatcher::ConnectAnswer::refusedByAllowList:
        // Recorded like a tunnel that could not be opened.
        refuseAtOnce(*client, *configuration, 403, HostAllowList::refusalText(host));
        return;
    case Dispatcher::ConnectAnswer::selfConnection:
        refuseAtOnce(*client, *configuration, 508, SelfConnection::refusalText(host, target_.port));
        return;
    case Dispatcher::ConnectAnswer::tunnelled:
        tunnel(*configuration);
        return;
    case Dispatcher::ConnectAnswer::decrypted:
        break;
    }
    auto certificateAuthority = runtime_->certificateAuthority();
    auto context = certificateAuthority
                       ? certificateAuthority->serverContext(host)
                       : Result<std::shared_ptr<SSL_CTX>>(Error{"no certificate authority"});
    if (!context) {
        // Unrecorded: the decrypted requests would have been the records.
        LocalReply(client_,
                   {502,
                    "Quillgate could not create a certificate for " + host + ": " +
                        context.error().message,
                    true})
            .start();
        return;
    }
    decrypt(std::move(context).value(), configuration->offerHttp2);
}

void ConnectSetup::refuseAtOnce(ClientConnection& client,
                                const ProxyConfiguration& configuration,
                                std::int64_t status,
                                const std::string& text)
{
    auto record = TransactionRecorder::start(
        runtime_->events(),
        CapturedRequest{"CONNECT", "https", target_.host, target_.port, "", {}, {}},
        HTTPTransactionKind::tunnel(),
        client.clientAddress(),
        configuration.isFocused(target_.host));
    LocalReply(client_, {status, text, true}, {std::move(record), std::nullopt, /*atStart=*/true})
        .start();
}

void ConnectSetup::cancel(std::string_view reason)
{
    if (connector_) {
        connector_->cancel();
        connector_.reset();
    }
    tunnelRecord_.fail(std::string(reason));
}

void ConnectSetup::decrypt(std::shared_ptr<SSL_CTX> serverContext, bool offerHttp2)
{
    auto client = client_.lock();
    writeConnectAnswer(*client);
    client->flush([weak = weak_from_this(), serverContext, offerHttp2](const std::error_code& ec) {
        // The answer did not reach the client: its connection failed or closed, and its close
        // ends everything (nothing is installed on it).
        if (ec)
            return;
        auto self = weak.lock();
        auto client = self ? self->client_.lock() : nullptr;
        if (!client || !client->channel())
            return;
        std::shared_ptr<net::Channel> channel = client->channel();
        auto layer = tls::TlsLayer::server(serverContext.get(), offerHttp2);
        client->handOver();
        std::string leftover = std::move(self->leftover_);
        if (!layer) {
            channel->close();
            return;
        }
        // No transaction is recorded for a handshake that fails; a refusal is counted instead.
        layer.value()->onCertificateRefused([counts = self->runtime_->refusedCertificates(),
                                             host = self->target_.host] { counts->record(host); });
        auto inner =
            ProxyHandler::install(channel,
                                  ProxyHandler::Mode::tls(self->target_.host, self->target_.port),
                                  self->runtime_,
                                  std::move(layer).value(),
                                  std::move(leftover));
        if (!inner) {
            channel->close();
            return;
        }
        if (channel->inputEnded()) {
            // The client ended its side before the layer was there to see it.
            if (auto transport = channel->transport())
                transport->receivedEnd(*channel);
        }
        channel->resumeReads();
    });
}

void ConnectSetup::tunnel(const ProxyConfiguration& configuration)
{
    auto client = client_.lock();
    const std::string& host = target_.host;
    const std::int64_t port = target_.port;
    tunnelRecord_ =
        TransactionRecorder::start(runtime_->events(),
                                   CapturedRequest{"CONNECT", "https", host, port, "", {}, {}},
                                   HTTPTransactionKind::tunnel(),
                                   client->clientAddress(),
                                   configuration.isFocused(host));
    if (!isPortNumber(port)) {
        refuseUnreachable("invalid port " + std::to_string(port));
        return;
    }
    net::EventLoop& loop = client->channel()->eventLoop();
    connector_ = net::TcpConnector::start(
        loop.context(),
        host,
        static_cast<std::uint16_t>(port),
        UpstreamRequest::kConnectTimeout,
        [weak = weak_from_this(), &loop](net::TcpConnector::Outcome outcome) {
            auto self = weak.lock();
            if (!self)
                return; // a socket in the outcome closes with it
            self->connector_.reset();
            if (!outcome.socket) {
                self->refuseUnreachable(outcome.failure.describe());
                return;
            }
            if (SelfConnection::reaches(outcome.remote, self->runtime_->listenPort())) {
                // A name for this machine: closed before a byte goes either way.
                outcome.socket.close();
                const std::string text =
                    SelfConnection::refusalText(self->target_.host, self->target_.port);
                self->refuseTunnel(text, 508, text);
                return;
            }
            auto client = self->client_.lock();
            if (!client || !client->channel())
                return;
            auto upstream = net::Channel::create(loop, std::move(outcome.socket), outcome.remote);
            self->writeConnectAnswer(*client);
            client->flush([weak, upstream](const std::error_code& ec) {
                if (ec) {
                    // Not written: no tunnel. The record ends with the client's connection
                    // (cancel).
                    upstream->close();
                    return;
                }
                if (auto self = weak.lock())
                    self->joinTunnel(upstream);
                else
                    upstream->close();
            });
        });
}

void ConnectSetup::refuseUnreachable(const std::string& error)
{
    refuseTunnel(error,
                 502,
                 "Quillgate could not connect to " + target_.host + ":" +
                     std::to_string(target_.port) + ": " + error);
}

void ConnectSetup::refuseTunnel(const std::string& error,
                                std::int64_t status,
                                const std::string& answer)
{
    if (!tunnelRecord_.isOpen())
        return; // already ended when the client went
    LocalReply(client_, {status, answer, true}, {std::exchange(tunnelRecord_, {}), error, false})
        .start();
}

void ConnectSetup::joinTunnel(const std::shared_ptr<net::Channel>& upstream)
{
    auto owner = client_.lock();
    auto transaction = std::make_shared<TransactionRecorder>(std::move(tunnelRecord_));
    tunnelRecord_ = {};
    if (!owner || !owner->channel() || !transaction->isOpen()) {
        upstream->close(); // the record ended when the client went
        return;
    }
    std::shared_ptr<net::Channel> client = owner->channel();
    auto [clientGlue, upstreamGlue] = GlueHandler::matchedPair();
    // The tunnel is complete once the client's connection has gone, whatever happened inside
    // it.
    clientGlue->setOnInactive([transaction] { transaction->complete(); });
    owner->handOver();
    std::string leftover = std::move(leftover_);
    if (!client->isActive() || !upstream->isActive()) {
        client->close();
        upstream->close();
        client->setHandler(clientGlue); // still reports the client's close
        return;
    }
    upstream->start(upstreamGlue);
    client->setHandler(clientGlue, std::move(leftover));
    upstream->flush(); // bytes the client sent with its CONNECT
    if (client->inputEnded())
        clientGlue->inputClosed(*client); // ended before the glue was there
    client->resumeReads();
}

} // namespace qg
