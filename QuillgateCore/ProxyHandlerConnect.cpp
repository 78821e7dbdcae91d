#include "ProxyHandler.h"

namespace qg {

// Decryption and tunnels are not built yet: every CONNECT is refused with a 502.
void ProxyHandler::handleConnect(std::string host, std::int64_t port)
{
    // A host outside the run's allow list is refused before anything else: no certificate, no
    // lookup, no connection. It is recorded like a tunnel that could not be opened.
    if (!runtime_->hostAllowList().allows(host)) {
        const std::string text = HostAllowList::refusalText(host);
        const auto now = std::chrono::system_clock::now();
        HTTPTransaction transaction(Uuid::random(), now,
                                    CapturedRequest{"CONNECT", "https", host, port, "", {}, {}},
                                    HTTPTransactionKind::tunnel(), clientAddress(),
                                    runtime_->state()->configurationSnapshot()->isFocused(host));
        emit(HTTPTransactionEvent::started(transaction));
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = now;
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
        writeSimpleResponse(403, text, true);
        return;
    }
    writeSimpleResponse(502,
                        "Quillgate could not connect to " + host + ":" + std::to_string(port) +
                            ": CONNECT is not available yet",
                        true);
}

} // namespace qg
