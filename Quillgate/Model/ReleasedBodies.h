#pragma once

#include "Model/TrafficFilter.h" // TransactionPtr
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace qg {

// What the session store let go of a record's bodies to keep its memory bounded: the sizes they
// had, so the list still shows and sorts by them.
//
// The mark rides on the record's pointer (its deleter), not in the record or beside it in the
// store: every holder of the pointer (a table row, the detail pane, a copy or an export running
// on the pool) reads it without asking the store, on any thread. A record that still holds its
// bodies has no mark.
struct ReleasedBodies
{
    std::size_t requestBytes = 0;
    std::size_t responseBytes = 0;

    friend bool operator==(const ReleasedBodies&, const ReleasedBodies&) = default;
};

// The text shown, copied and exported in place of a released body.
inline constexpr const char* kReleasedBodyText = "The body was released to keep memory bounded";

// A copy of the record without its request and response bodies, marked with their sizes.
TransactionPtr withBodiesReleased(const HTTPTransaction& transaction);
// The row of a record the session on disk holds whole: what the list shows, filters and sorts
// by (the request line, the status, the times, the flags and the response's Content-Type), no
// other header and no body, marked with the bodies' sizes like a released record and as kept
// on disk. Whoever needs the rest reads it back from the session.
TransactionPtr summaryKeptOnDisk(const HTTPTransaction& transaction);
// The same mark on a summary made elsewhere (a compact row's record).
TransactionPtr markedKeptOnDisk(std::unique_ptr<HTTPTransaction> summary, ReleasedBodies sizes);
// The record is a summary made by summaryKeptOnDisk().
bool isKeptOnDisk(const TransactionPtr& transaction);
// The mark of a record made by withBodiesReleased(); nothing for any other record.
std::optional<ReleasedBodies> releasedBodies(const TransactionPtr& transaction);
// The response body's captured size: the bytes held, or what they were before their release.
// Zero without a response.
std::size_t responseBodySize(const TransactionPtr& transaction);

} // namespace qg
