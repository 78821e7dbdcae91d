#include "Model/ReleasedBodies.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <memory>

namespace qg {

namespace {

// The deleter of a released record; its sizes are the mark.
struct ReleasedMark
{
    ReleasedBodies sizes;
    bool onDisk = false;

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
        mark.sizes.responseBytes = capturedBodySize(*copy->response);
        copy->response->body = Bytes();
    }
    return TransactionPtr(copy.release(), mark);
}

TransactionPtr summaryKeptOnDisk(const HTTPTransaction& t)
{
    auto summary = std::make_unique<HTTPTransaction>();
    summary->id = t.id;
    summary->startedAt = t.startedAt;
    summary->completedAt = t.completedAt;
    summary->request.method = t.request.method;
    summary->request.scheme = t.request.scheme;
    summary->request.host = t.request.host;
    summary->request.port = t.request.port;
    summary->request.path = t.request.path;
    summary->kind = t.kind;
    summary->state = t.state;
    summary->clientAddress = t.clientAddress;
    summary->isFocused = t.isFocused;
    ReleasedMark mark;
    mark.onDisk = true;
    mark.sizes.requestBytes = t.request.body.size();
    if (t.response) {
        CapturedResponse& response = summary->response.emplace();
        response.statusCode = t.response->statusCode;
        response.bodyTruncated = t.response->bodyTruncated;
        // The filter's type: term reads it.
        for (const auto& header : t.response->headers) {
            if (header.name.size() == 12 && text::equalsLowerAscii(header.name, "content-type")) {
                response.headers.push_back(header);
                break;
            }
        }
        mark.sizes.responseBytes = capturedBodySize(*t.response);
    }
    return TransactionPtr(summary.release(), mark);
}

TransactionPtr markedKeptOnDisk(std::unique_ptr<HTTPTransaction> summary, ReleasedBodies sizes)
{
    ReleasedMark mark;
    mark.onDisk = true;
    mark.sizes = sizes;
    return TransactionPtr(summary.release(), mark);
}

bool isKeptOnDisk(const TransactionPtr& transaction)
{
    const auto* mark = std::get_deleter<ReleasedMark>(transaction);
    return mark && mark->onDisk;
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
    return capturedBodySize(*transaction->response);
}

} // namespace qg
