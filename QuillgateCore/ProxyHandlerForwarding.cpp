#include "ProxyHandler.h"

namespace qg {

// Forwarding to origin servers is not built yet: the request is recorded as failed and the
// client is told so, and the connection closes.
void ProxyHandler::forward(PendingRequest,
                           CapturedRequest captured,
                           HTTPTransaction transaction,
                           bool closeAfter,
                           const ProxyConfiguration&)
{
    // Before any name lookup or connection: a host outside the run's allow list is never
    // contacted.
    if (!runtime_->hostAllowList().allows(captured.host)) {
        const std::string text = HostAllowList::refusalText(captured.host);
        transaction.state = HTTPTransactionState::failed(text);
        transaction.completedAt = std::chrono::system_clock::now();
        emit(HTTPTransactionEvent::updated(std::move(transaction)));
        writeSimpleResponse(403, text, closeAfter);
        return;
    }
    static constexpr std::string_view kReason = "forwarding is not available yet";
    transaction.state = HTTPTransactionState::failed(std::string(kReason));
    transaction.completedAt = std::chrono::system_clock::now();
    emit(HTTPTransactionEvent::updated(std::move(transaction)));
    writeSimpleResponse(502,
                        std::string("Quillgate could not complete the request: ") +
                            std::string(kReason),
                        true);
}

void ProxyHandler::cancelUpstream()
{
    // No upstream request exists until forwarding is built.
}

} // namespace qg
