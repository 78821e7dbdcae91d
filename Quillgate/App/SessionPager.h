#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/SessionReader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qg {

// Turns "the rows of page k" into keyset reads of a saved session, which cannot jump: the
// reader only continues after a cursor. The cursor at the start of every page walked so far is
// kept (a few dozen bytes each, 5,000 of them for a million rows), in both directions: a page
// is read by walking forward from the nearest known page before it, or backward (the reverse
// order, which the reader's tie-breaks make the exact mirror) from the nearest one after it,
// whichever takes fewer reads. So the first and last screens cost one read each, and a jump
// into the middle of a never-visited list costs at most half the pages once.
//
// Not thread-safe: it lives on the thread that uses its reader.
class SessionPager
{
  public:
    static constexpr int kPageRows = 200;

    // rowCount is the session's count: a saved session does not change under its reader.
    SessionPager(SessionReader& reader, std::int64_t rowCount);

    // Forgets every cursor and pages in the new order from now on.
    void setOrder(SessionSortKey key, bool descending);

    // The rows of page index (rows index*kPageRows on, kPageRows of them or fewer at the end),
    // in the order set. An index past the end gives no rows.
    Result<std::vector<SessionRowSummary>> page(std::int64_t index);

    // Reads made so far (tests: a late page must not cost a walk from the front).
    std::int64_t reads() const noexcept { return reads_; }

  private:
    using Cursors = std::map<std::int64_t, std::optional<SessionPageCursor>>;
    // The rows of pages firstPage and firstPage+1 (if read), in the direction walked.
    struct Walked
    {
        std::int64_t firstPage = 0;
        std::vector<SessionRowSummary> rows;
    };
    Result<Walked> walk(Cursors& cursors, bool descending, std::int64_t from, std::int64_t to);

    SessionReader& reader_;
    std::int64_t rowCount_ = 0;
    SessionSortKey key_ = SessionSortKey::startedAt;
    bool descending_ = false;
    // Page number -> the cursor its rows follow (nothing: from the first row). forward_ in the
    // order set, backward_ in its reverse.
    Cursors forward_;
    Cursors backward_;
    std::int64_t reads_ = 0;
};

} // namespace qg
