/*
 * Packs records into compact rows and builds summary records back from them. add() copies the
 * fields into the next slot of a row chunk, sends repeating strings through intern() and the path
 * through keep(), and returns a pointer into the chunk. record() reverses this from the row alone.
 * The pointers stay good because full chunks are left in place and new ones are added beside them.
 */
#include "Model/SummaryRows.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <algorithm>
#include <cstring>

namespace qg {

const std::string* SummaryRows::intern(const std::string& text)
{
    // For a text already in the set, insert() adds nothing and returns the existing element, so
    // equal strings give the same pointer.
    return &*interned_.insert(text).first;
}

const char* SummaryRows::keep(std::string_view text)
{
    // Null goes with a pathLength of 0, which path() turns into an empty view.
    if (text.empty())
        return nullptr;
    // A text is never split across chunks: with 100 bytes left, a 150-byte path opens a new chunk
    // and those 100 stay unused.
    if (text.size() > textLeft_) {
        // A path longer than a chunk gets a chunk of its own.
        const std::size_t size = std::max(kTextChunk, text.size());
        textChunks_.push_back(std::make_unique<char[]>(size));
        textAt_ = textChunks_.back().get();
        textLeft_ = size;
    }
    // No terminating zero is written; the row's pathLength is what bounds the text.
    char* at = textAt_;
    std::memcpy(at, text.data(), text.size());
    textAt_ += text.size();
    textLeft_ -= text.size();
    return at;
}

const SummaryRow* SummaryRows::add(const TransactionPtr& transaction)
{
    const HTTPTransaction& t = *transaction;
    // rowsInLast_ starts out equal to kRowsPerChunk, so the first add() allocates a chunk before
    // back() is used.
    if (rowsInLast_ == kRowsPerChunk) {
        rowChunks_.push_back(std::make_unique<SummaryRow[]>(kRowsPerChunk));
        rowsInLast_ = 0;
    }
    SummaryRow& row = rowChunks_.back()[rowsInLast_++];
    row.id = t.id;
    row.startedAt = t.startedAt;
    row.hasCompleted = t.completedAt.has_value();
    if (t.completedAt)
        row.completedAt = *t.completedAt;
    // When present, it carries the body sizes noted for the record, which are used in place of
    // measuring the bodies.
    const std::optional<ReleasedBodies> released = releasedBodies(transaction);
    row.requestBytes = released ? released->requestBytes : t.request.body.size();
    row.method = intern(t.request.method);
    row.scheme = intern(t.request.scheme);
    row.host = intern(t.request.host);
    row.port = t.request.port;
    // Paths past 4 GiB do not reach a summary: the head's limits stop them long before.
    row.pathLength = static_cast<std::uint32_t>(
        std::min<std::size_t>(t.request.path.size(), std::numeric_limits<std::uint32_t>::max()));
    row.pathText = keep(std::string_view(t.request.path).substr(0, row.pathLength));
    row.kind = t.kind.type;
    if (!t.kind.ruleName.empty())
        row.ruleName = intern(t.kind.ruleName);
    row.state = t.state.type;
    if (!t.state.message.empty())
        row.stateMessage = intern(t.state.message);
    row.clientAddress = intern(t.clientAddress);
    row.isFocused = t.isFocused;
    if (t.response) {
        row.hasResponse = true;
        row.statusCode = static_cast<std::int32_t>(t.response->statusCode);
        row.bodyTruncated = t.response->bodyTruncated;
        row.responseBytes = released ? released->responseBytes : capturedBodySize(*t.response);
        // The filter's type: term reads it.
        for (const auto& header : t.response->headers) {
            // The length test is a cheap way past most names before the comparison that ignores
            // case. The first match wins.
            if (header.name.size() == 12 && text::equalsLowerAscii(header.name, "content-type")) {
                row.contentType = intern(header.value);
                row.contentTypeName = intern(header.name);
                break;
            }
        }
    }
    return &row;
}

// The method, scheme, host and client address are read without a null test because add() sets them
// even for empty strings. The rule name, state message and content type may be null and are
// tested.
TransactionPtr SummaryRows::record(const SummaryRow& row)
{
    auto summary = std::make_unique<HTTPTransaction>();
    summary->id = row.id;
    summary->startedAt = row.startedAt;
    if (row.hasCompleted)
        summary->completedAt = row.completedAt;
    summary->request.method = *row.method;
    summary->request.scheme = *row.scheme;
    summary->request.host = *row.host;
    summary->request.port = row.port;
    summary->request.path = std::string(row.path());
    summary->kind.type = row.kind;
    if (row.ruleName)
        summary->kind.ruleName = *row.ruleName;
    summary->state.type = row.state;
    if (row.stateMessage)
        summary->state.message = *row.stateMessage;
    summary->clientAddress = *row.clientAddress;
    summary->isFocused = row.isFocused;
    if (row.hasResponse) {
        CapturedResponse& response = summary->response.emplace();
        response.statusCode = row.statusCode;
        response.bodyTruncated = row.bodyTruncated;
        if (row.contentType)
            response.headers.push_back({*row.contentTypeName, *row.contentType});
    }
    // The bodies of the new record are left empty, so their sizes travel in the mark. Without a
    // response the second size is 0.
    return markedKeptOnDisk(std::move(summary),
                            ReleasedBodies{static_cast<std::size_t>(row.requestBytes),
                                           static_cast<std::size_t>(row.responseBytes)});
}

} // namespace qg
