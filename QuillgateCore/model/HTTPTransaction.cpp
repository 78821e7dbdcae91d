#include "QuillgateCore/model/HTTPTransaction.h"

#include <chrono>

namespace qg {

HTTPTransaction::HTTPTransaction(Uuid id,
                                 TimePoint startedAt,
                                 CapturedRequest request,
                                 HTTPTransactionKind kind,
                                 std::string clientAddress,
                                 bool isFocused)
    : id(id), startedAt(startedAt), request(std::move(request)), kind(std::move(kind)),
      state(HTTPTransactionState::inFlight()), clientAddress(std::move(clientAddress)),
      isFocused(isFocused)
{
}

std::optional<double> HTTPTransaction::duration() const
{
    if (!completedAt)
        return std::nullopt;
    return std::chrono::duration<double>(*completedAt - startedAt).count();
}

} // namespace qg
