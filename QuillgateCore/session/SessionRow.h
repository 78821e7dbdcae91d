#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/HTTPTransaction.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qg {

class SqlStatement;

// What the row list shows of one transaction, without heads or bodies.
struct SessionRowSummary
{
    std::int64_t seq = 0; // insertion order in the session: the last tie-breaker of every sort
    Uuid id;
    std::chrono::system_clock::time_point startedAt;
    std::optional<std::chrono::system_clock::time_point> completedAt;
    std::string method;
    std::string scheme;
    std::string host;
    std::int64_t port = 0;
    std::string path;
    std::optional<std::int64_t> statusCode; // nothing until there is a response
    HTTPTransactionKind kind;
    HTTPTransactionState state;
    std::uint64_t requestBodySize = 0;
    std::uint64_t responseBodySize = 0;
    bool isFocused = false;
    std::string clientAddress;
    std::string protocol{kHttp11Protocol};

    friend bool operator==(const SessionRowSummary&, const SessionRowSummary&) = default;
};

// The columns of a transaction row as the writer binds them and the reader reads them back.
namespace sessionRow {

// Binds parameters 1 to 23 of the writer's upsert (every column before the bodies), and
// kProtocolParameter and the one after it (the protocol and the response trailers, the columns
// format 2 added after the bodies).
inline constexpr int kProtocolParameter = 28;
void bindSummary(SqlStatement& statement, const HTTPTransaction& t);

// The SELECT list that readSummary() reads, from column 0 on, for a session of that format
// version; names are of the transactions table, so a query may join others. A format 1 row
// has no protocol column: it reads as HTTP/1.1.
std::string summaryColumns(std::int64_t formatVersion);
inline constexpr int kSummaryColumnCount = 20;
SessionRowSummary readSummary(const SqlStatement& statement);

} // namespace sessionRow
} // namespace qg
