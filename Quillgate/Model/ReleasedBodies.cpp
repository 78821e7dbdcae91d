#include "Model/ReleasedBodies.h"

#include <memory>

namespace qg {

namespace {

// The deleter of a released record; its sizes are the mark.
struct ReleasedMark
{
    ReleasedBodies sizes;

    void operator()(const HTTPTransaction* transaction) const noexcept { delete transaction; }
};

} // namespace

TransactionPtr withBodiesReleased(const HTTPTransaction& transaction)
{
    auto copy = std::make_unique<HTTPTransaction>(transaction);
    ReleasedMark mark;
    mark.sizes.requestBytes = copy->request.body.size();
    copy->request.body = Bytes();
    if (copy->response) {
        mark.sizes.responseBytes = copy->response->body.size();
        copy->response->body = Bytes();
    }
    return TransactionPtr(copy.release(), mark);
}

std::optional<ReleasedBodies> releasedBodies(const TransactionPtr& transaction)
{
    if (const auto* mark = std::get_deleter<ReleasedMark>(transaction))
        return mark->sizes;
    return std::nullopt;
}

std::size_t responseBodySize(const TransactionPtr& transaction)
{
    if (!transaction || !transaction->response)
        return 0;
    if (auto released = releasedBodies(transaction))
        return released->responseBytes;
    return transaction->response->body.size();
}

} // namespace qg
