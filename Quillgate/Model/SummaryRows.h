#pragma once

#include "Model/ReleasedBodies.h"
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qg {

// What the list shows, sorts and plainly filters by of a record the session on disk holds whole:
// the fields summaryKeptOnDisk() keeps, without a record around them. Hosts, methods, schemes,
// client addresses, content types, rule names and failure messages repeat across a session and
// point into one copy each; the path sits in the rows' text chunks. About 130 bytes and the
// path's length per row, against a record's 464 bytes before its strings.
//
// A row and every text it points to are written once, before the row is handed out, and never
// move or change while the SummaryRows that made it lives: any thread holding the rows may read
// a row it was given.
struct SummaryRow
{
    Uuid id;
    TimePoint startedAt;
    TimePoint completedAt; // when hasCompleted
    std::uint64_t requestBytes = 0;
    std::uint64_t responseBytes = 0;
    const std::string* method = nullptr;
    const std::string* scheme = nullptr;
    const std::string* host = nullptr;
    const std::string* clientAddress = nullptr;
    const std::string* contentType = nullptr;     // null: the response had none
    const std::string* contentTypeName = nullptr; // the header's name as it came
    const std::string* ruleName = nullptr;
    const std::string* stateMessage = nullptr;
    const char* pathText = nullptr;
    std::uint32_t pathLength = 0;
    std::int32_t statusCode = 0;
    std::int64_t port = 0;
    HTTPTransactionKind::Type kind = HTTPTransactionKind::Type::live;
    HTTPTransactionState::Type state = HTTPTransactionState::Type::completed;
    bool hasCompleted = false;
    bool hasResponse = false;
    bool bodyTruncated = false;
    bool isFocused = false;

    std::string_view path() const noexcept { return {pathText, pathLength}; }
    std::optional<TimePoint::duration> duration() const noexcept
    {
        if (!hasCompleted)
            return std::nullopt;
        return completedAt - startedAt;
    }
    bool isTunnel() const noexcept { return kind == HTTPTransactionKind::Type::tunnel; }
};

// The summary rows of one store: appended on the main thread, read anywhere (see SummaryRow).
// Rows are never freed one by one (a removed row's bytes stay until the whole set goes, at a
// clear); chunks are allocated as rows come, so nothing already written moves.
class SummaryRows final
{
  public:
    SummaryRows() = default;
    SummaryRows(const SummaryRows&) = delete;
    SummaryRows& operator=(const SummaryRows&) = delete;

    // A row for the record, with the bodies' sizes it had (a released record's too). Main
    // thread only.
    const SummaryRow* add(const TransactionPtr& transaction);
    // The record a row stands for, as summaryKeptOnDisk() makes it (marked as kept on disk,
    // with the bodies' sizes): for whoever needs a record, such as the detail pane or a cell.
    static TransactionPtr record(const SummaryRow& row);

  private:
    const std::string* intern(const std::string& text);
    const char* keep(std::string_view text);

    static constexpr std::size_t kRowsPerChunk = 4096;
    static constexpr std::size_t kTextChunk = 256 * 1024;
    std::vector<std::unique_ptr<SummaryRow[]>> rowChunks_;
    std::size_t rowsInLast_ = kRowsPerChunk;
    std::vector<std::unique_ptr<char[]>> textChunks_;
    std::size_t textLeft_ = 0;
    char* textAt_ = nullptr;
    // Node-based: an element's address holds however the set grows.
    std::unordered_set<std::string> interned_;
};

} // namespace qg
