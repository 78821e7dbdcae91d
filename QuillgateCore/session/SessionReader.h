#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/HTTPTransaction.h"
#include "QuillgateCore/session/BodySegments.h"
#include "QuillgateCore/session/SessionRow.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qg {

// The orders the row list pages in. Every order breaks ties by start time, then by arrival
// (seq), so a page boundary never skips or repeats a row; text columns compare ASCII letters
// without case, as the list's own sort does.
enum class SessionSortKey {
    startedAt,
    method,
    host,
    path,
    statusCode,
    duration,
    responseSize,
};

// Where the next page starts: the sort values of the last row of the page before.
struct SessionPageCursor
{
    std::variant<std::int64_t, std::string> value;
    std::int64_t startedAt = 0;
    std::int64_t seq = 0;

    friend bool operator==(const SessionPageCursor&, const SessionPageCursor&) = default;
};

struct SessionPage
{
    std::vector<SessionRowSummary> rows;
    std::optional<SessionPageCursor> next; // nothing after the last page
};

// A transaction as stored, with where its bodies are. The transaction's bodies are filled in
// when they are no larger than the cap the caller gave; larger ones are read by window. (Not
// named after the application store's StoredTransaction: the window links both, and two
// classes of one name in one program share whichever inline destructor the linker keeps.)
struct SessionRecord
{
    HTTPTransaction transaction;
    BodyRef requestBody;
    BodyRef responseBody; // none without a response
};

// Reads one session folder: the live one beside its writer, or a saved one read-only. Saved
// sessions are opened so that nothing in their folder changes (immutable when their WAL is
// empty, read-only with the writer's WAL otherwise; never checkpointed). One thread at a time;
// open a second reader for a second thread.
class SessionReader
{
  public:
    enum class Mode {
        live,  // this process's session, while its writer runs
        saved, // any other session folder
    };

    // Fails with a text naming the file for a folder that is not a session, a damaged one, one
    // of a newer format or one whose segments are shorter than its records.
    static Result<std::unique_ptr<SessionReader>> open(const std::filesystem::path& folder,
                                                       Mode mode);
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    Result<std::int64_t> count();

    // Up to limit rows after `after` (from the first row without it), by keyset: the cost of a
    // page does not grow with how deep in the list it is.
    Result<SessionPage> page(SessionSortKey key,
                             bool descending,
                             const std::optional<SessionPageCursor>& after,
                             int limit);

    // The whole record, bodies up to wholeBodyCap bytes each filled in; nothing for an id the
    // session does not hold.
    Result<std::optional<SessionRecord>> record(const Uuid& id, std::uint64_t wholeBodyCap);

    // The rows with these seqs (a search's results), in the order given; seqs the session does
    // not hold are left out.
    Result<std::vector<SessionRowSummary>> rowsBySeq(const std::vector<std::int64_t>& seqs);

    // A window of a stored body: up to length bytes from offset.
    Result<Bytes> readBody(const BodyRef& body, std::uint64_t offset, std::uint64_t length);

  private:
    struct Impl;
    explicit SessionReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qg
