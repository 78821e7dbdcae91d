#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/net/TcpConnector.h"
#include "QuillgateCore/proxy/GlueHandler.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/proxy/UpstreamRequest.h"
#include "QuillgateCore/tls/TlsLayer.h"

namespace qg {

namespace {

net::HttpResponseHead connectAnswer()
{
    return net::HttpResponseHead{200, "Connection Established", {}};
}

} // namespace

void ProxyHandler::handleConnect(std::string host, std::int64_t port)
{
    if (!context_) {
        return;
    }
    const auto configuration = runtime_->state()->configurationSnapshot();
    // A host outside the run's allow list is refused before anything else: no certificate, no
    // lookup, no connection. It is recorded like a tunnel that could not be opened.
    if (!runtime_->hostAllowList().allows(host)) {
        const std::string text = HostAllowList::refusalText(host);
        const auto now = std::chrono::system_clock::now();
        HTTPTransaction transaction(Uuid::random(),
                                    now,
                                    CapturedRequest{"CONNECT", "https", host, port, "", {}, {}},
                                    HTTPTransactionKind::tunnel(),
                                    clientAddress(),
                                    configuration->isFocused(host));
        emitStarted(transaction);
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = now;
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
        connectReady_ = false;
        writeSimpleResponse(403, text, true);
        return;
    }
    if (!configuration->shouldDecrypt(host)) {
        tunnel(std::move(host), port, *configuration);
        return;
    }

    auto certificateAuthority = runtime_->certificateAuthority();
    auto context = certificateAuthority
                       ? certificateAuthority->serverContext(host)
                       : Result<std::shared_ptr<SSL_CTX>>(Error{"no certificate authority"});
    if (!context) {
        connectReady_ = false;
        writeSimpleResponse(502,
                            "Quillgate could not create a certificate for " + host + ": " +
                                context.error().message,
                            true);
        return;
    }
    std::shared_ptr<SSL_CTX> serverContext = std::move(context).value();
    writeResponseHead(connectAnswer());
    writeResponseEnd();
    std::weak_ptr<ProxyHandler> weak = weak_from_this();
    flush([weak, host = std::move(host), port, serverContext](const std::error_code&) {
        auto self = weak.lock();
        if (!self || !self->context_) {
            return;
        }
        std::shared_ptr<net::Channel> channel = self->context_;
        auto layer = net::TlsLayer::server(serverContext.get());
        std::string leftover = self->removeOwnCodecs();
        if (!layer) {
            channel->close();
            return;
        }
        auto inner = ProxyHandler::install(channel,
                                           Mode::tls(host, port),
                                           self->runtime_,
                                           std::move(layer).value(),
                                           std::move(leftover));
        if (!inner) {
            channel->close();
            return;
        }
        if (channel->inputEnded()) {
            // The client ended its side before the layer was there to see it.
            if (auto transport = channel->transport()) {
                transport->receivedEnd(*channel);
            }
        }
        channel->resumeReads();
    });
}

void ProxyHandler::tunnel(std::string host,
                          std::int64_t port,
                          const ProxyConfiguration& configuration)
{
    CapturedRequest request{"CONNECT", "https", host, port, "", {}, {}};
    auto transaction = std::make_shared<HTTPTransaction>(Uuid::random(),
                                                         std::chrono::system_clock::now(),
                                                         std::move(request),
                                                         HTTPTransactionKind::tunnel(),
                                                         clientAddress(),
                                                         configuration.isFocused(host));
    emitStarted(*transaction);

    const std::string target = host + ":" + std::to_string(port);
    auto fail = [transaction, target](ProxyHandler& self, const std::string& error) {
        if (!self.context_) {
            return;
        }
        transaction->state = HTTPTransactionState::failed(error);
        transaction->completedAt = std::chrono::system_clock::now();
        self.emit(HTTPTransactionEvent::updated(*transaction));
        self.connectReady_ = false;
        self.writeSimpleResponse(
            502, "Quillgate could not connect to " + target + ": " + error, true);
    };
    if (!isPortNumber(port)) {
        fail(*this, "invalid port " + std::to_string(port));
        return;
    }

    std::weak_ptr<ProxyHandler> weak = weak_from_this();
    net::EventLoop& loop = context_->eventLoop();
    tunnelConnector_ = net::TcpConnector::start(
        loop.context(),
        host,
        static_cast<std::uint16_t>(port),
        UpstreamRequest::kConnectTimeout,
        [weak, transaction, fail, &loop](net::TcpConnector::Outcome outcome) {
            auto self = weak.lock();
            if (!self) {
                return; // a socket in the outcome closes with it
            }
            self->tunnelConnector_.reset();
            if (!outcome.socket) {
                fail(*self, outcome.failure.describe());
                return;
            }
            if (!self->context_) {
                return;
            }
            auto upstream = net::Channel::create(loop, std::move(outcome.socket), outcome.remote);
            self->writeResponseHead(connectAnswer());
            self->writeResponseEnd();
            self->flush([weak, transaction, upstream](const std::error_code&) {
                auto self = weak.lock();
                if (!self || !self->context_) {
                    upstream->close();
                    return;
                }
                std::shared_ptr<net::Channel> client = self->context_;
                auto [clientGlue, upstreamGlue] = GlueHandler::matchedPair();
                std::weak_ptr<ProxyHandler> owner = self;
                auto runtime = self->runtime_;
                // The tunnel is complete once the client's connection has gone, whatever
                // happened inside it.
                clientGlue->setOnInactive([transaction, runtime] {
                    transaction->state = HTTPTransactionState::completed();
                    transaction->completedAt = std::chrono::system_clock::now();
                    if (runtime && runtime->events()) {
                        runtime->events()->emit(HTTPTransactionEvent::updated(*transaction));
                    }
                });
                std::string leftover = self->removeOwnCodecs();
                if (!client->isActive() || !upstream->isActive()) {
                    client->close();
                    upstream->close();
                    client->setHandler(clientGlue); // still reports the client's close
                    return;
                }
                upstream->start(upstreamGlue);
                client->setHandler(clientGlue, std::move(leftover));
                upstream->flush(); // bytes the client sent with its CONNECT
                if (client->inputEnded()) {
                    clientGlue->inputClosed(*client); // ended before the glue was there
                }
                client->resumeReads();
            });
        });
}

} // namespace qg
