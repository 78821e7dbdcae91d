/*
 * Translates a transaction to the values of its database row and a row back to the summary the
 * list shows. The writing side binds by parameter number, while the reading side takes columns by
 * their position in the SELECT list built here; the two numberings differ. Kinds and states travel
 * as small integers, so the encoding and decoding switches have to agree.
 */
#include "QuillgateCore/session/SessionRow.h"

#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <algorithm>

namespace qg::sessionRow {

namespace {

// Stored numbers of the kinds and states; never renumber them (saved sessions keep them).
std::int64_t kindCode(HTTPTransactionKind::Type type)
{
    // A new kind needs its own number here and a case in readSummary(), which reads unknown
    // numbers as live.
    switch (type) {
    case HTTPTransactionKind::Type::live:
        return 0;
    case HTTPTransactionKind::Type::mocked:
        return 1;
    case HTTPTransactionKind::Type::tunnel:
        return 2;
    }
    return 0;
}

// readSummary() maps 1 and 2 back and takes any other number as in flight.
std::int64_t stateCode(HTTPTransactionState::Type type)
{
    switch (type) {
    case HTTPTransactionState::Type::inFlight:
        return 0;
    case HTTPTransactionState::Type::completed:
        return 1;
    case HTTPTransactionState::Type::failed:
        return 2;
    }
    return 0;
}

} // namespace

// Leaves parameters 24 to 27 untouched, so the caller binds those itself.
void bindSummary(SqlStatement& s, const HTTPTransaction& t)
{
    using namespace sessionFormat;
    const auto& id = t.id.octets();
    s.bindBlob(1, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    s.bind(2, toNanoseconds(t.startedAt));
    if (t.completedAt)
        s.bind(3, toNanoseconds(*t.completedAt));
    else
        s.bindNull(3);
    // Start 1000 and completion 4500 give 3500. An unfinished transaction gets -1 and not null,
    // because a null fails every comparison in the page query's cursor bounds and its row would
    // drop out of later pages.
    s.bind(4, t.completedAt ? toNanoseconds(*t.completedAt) - toNanoseconds(t.startedAt) : -1);
    s.bind(5, t.request.method);
    s.bind(6, t.request.scheme);
    s.bind(7, t.request.host);
    s.bind(8, t.request.port);
    s.bind(9, t.request.path);
    // A separate flag, because the status below is 0 when there is no response and could not tell
    // the two apart.
    s.bind(10, std::int64_t{t.response.has_value()});
    s.bind(11, t.response ? t.response->statusCode : 0);
    s.bind(12, t.response ? std::string_view(t.response->reasonPhrase) : std::string_view());
    s.bind(13, kindCode(t.kind.type));
    s.bind(14, t.kind.ruleName);
    s.bind(15, stateCode(t.state.type));
    s.bind(16, t.state.message);
    // Sizes are stored as numbers so that listing and sorting need not touch the bodies.
    s.bind(17, static_cast<std::int64_t>(t.request.body.size()));
    s.bind(18, static_cast<std::int64_t>(t.response ? capturedBodySize(*t.response) : 0));
    s.bind(19, std::int64_t{t.response && t.response->bodyTruncated});
    s.bind(20, std::int64_t{t.isFocused});
    s.bind(21, t.clientAddress);
    s.bindBlob(22, encodeHeaders(t.request.headers));
    s.bindBlob(23, t.response ? encodeHeaders(t.response->headers) : std::string());
    s.bind(kProtocolParameter, t.protocol);
    // No trailers is an empty blob, not an encoded empty list: the default of migrated rows.
    s.bindBlob(kProtocolParameter + 1,
               t.response && !t.response->trailers.empty() ? encodeHeaders(t.response->trailers)
                                                           : std::string());
}

std::string summaryColumns(std::int64_t formatVersion)
{
    std::string columns =
        "t.seq, t.id, t.started_at, t.completed_at, t.method, t.scheme, t.host, t.port, t.path, "
        "t.has_response, t.status, t.kind, t.mock_rule, t.state, t.state_message, "
        "t.request_size, t.response_size, t.focused, t.client_address, ";
    // The literal stands in for the column format 1 lacks, keeping the count at
    // kSummaryColumnCount. Queries append their own columns after these and find them by that
    // count.
    columns += formatVersion >= 2 ? "t.protocol" : "'HTTP/1.1'";
    return columns;
}

SessionRowSummary readSummary(const SqlStatement& s)
{
    using namespace sessionFormat;
    SessionRowSummary row;
    row.seq = s.int64(0);
    Uuid::Octets octets{};
    auto id = s.blob(1);
    // Copies no more than the array holds; a shorter blob leaves the remaining octets zero.
    std::copy_n(id.begin(), std::min(id.size(), octets.size()), octets.begin());
    row.id = Uuid(octets);
    row.startedAt = fromNanoseconds(s.int64(2));
    if (!s.isNull(3))
        row.completedAt = fromNanoseconds(s.int64(3));
    row.method = s.text(4);
    row.scheme = s.text(5);
    row.host = s.text(6);
    row.port = s.int64(7);
    row.path = s.text(8);
    // Without the flag the stored 0 is ignored and the status stays empty, which record() takes as
    // having no response.
    if (s.int64(9))
        row.statusCode = s.int64(10);
    switch (s.int64(11)) {
    case 1:
        row.kind = HTTPTransactionKind::mocked(s.text(12));
        break;
    case 2:
        row.kind = HTTPTransactionKind::tunnel();
        break;
    default:
        row.kind = HTTPTransactionKind::live();
    }
    // The message column is read for failed rows alone, as the rule name is for mocked ones.
    switch (s.int64(13)) {
    case 1:
        row.state = HTTPTransactionState::completed();
        break;
    case 2:
        row.state = HTTPTransactionState::failed(s.text(14));
        break;
    default:
        row.state = HTTPTransactionState::inFlight();
    }
    row.requestBodySize = static_cast<std::uint64_t>(s.int64(15));
    row.responseBodySize = static_cast<std::uint64_t>(s.int64(16));
    row.isFocused = s.int64(17) != 0;
    row.clientAddress = s.text(18);
    row.protocol = s.text(19);
    return row;
}

} // namespace qg::sessionRow
