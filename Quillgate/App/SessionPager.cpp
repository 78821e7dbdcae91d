#include "App/SessionPager.h"

#include <algorithm>
#include <iterator>

namespace qg {

SessionPager::SessionPager(SessionReader& reader, std::int64_t rowCount)
    : reader_(reader), rowCount_(rowCount)
{
    setOrder(SessionSortKey::startedAt, false);
}

void SessionPager::setOrder(SessionSortKey key, bool descending)
{
    key_ = key;
    descending_ = descending;
    forward_ = {{0, std::nullopt}};
    backward_ = {{0, std::nullopt}};
}

Result<SessionPager::Walked>
SessionPager::walk(Cursors& cursors, bool descending, std::int64_t from, std::int64_t to)
{
    // Reads pages from..to (the cursor of `from` is known) and keeps the rows of the last two:
    // a forward page seen backward straddles at most two reverse pages.
    Walked walked;
    std::vector<SessionRowSummary> last;
    std::int64_t lastPage = from;
    for (std::int64_t k = from; k <= to; ++k) {
        auto found = reader_.page(key_, descending, cursors.at(k), kPageRows);
        ++reads_;
        if (!found)
            return found.error();
        walked.rows = std::move(last);
        last = std::move(found->rows);
        lastPage = k;
        if (!found->next)
            break;
        cursors.emplace(k + 1, std::move(found->next));
    }
    walked.firstPage = walked.rows.empty() ? lastPage : lastPage - 1;
    walked.rows.insert(walked.rows.end(),
                       std::make_move_iterator(last.begin()),
                       std::make_move_iterator(last.end()));
    return walked;
}

Result<std::vector<SessionRowSummary>> SessionPager::page(std::int64_t index)
{
    const std::int64_t first = index * kPageRows;
    if (index < 0 || first >= rowCount_)
        return std::vector<SessionRowSummary>{};
    const std::int64_t end = std::min(first + kPageRows, rowCount_);

    // Forward: from the nearest known page at or before index.
    const std::int64_t forwardFrom = std::prev(forward_.upper_bound(index))->first;
    const std::int64_t forwardCost = index - forwardFrom + 1;
    // Backward: reverse position q is row rowCount_-1-q, so rows [first, end) are reverse
    // positions [rowCount_-end, rowCount_-first), on reverse pages lo..hi.
    const std::int64_t lo = (rowCount_ - end) / kPageRows;
    const std::int64_t hi = (rowCount_ - first - 1) / kPageRows;
    const std::int64_t backwardFrom = std::prev(backward_.upper_bound(lo))->first;
    const std::int64_t backwardCost = hi - backwardFrom + 1;

    const bool forward = forwardCost <= backwardCost;
    auto walked = forward ? walk(forward_, descending_, forwardFrom, index)
                          : walk(backward_, !descending_, backwardFrom, hi);
    if (!walked)
        return walked.error();
    std::vector<SessionRowSummary>& all = walked->rows;
    const std::int64_t base = walked->firstPage * kPageRows;
    std::vector<SessionRowSummary> out;
    out.reserve(static_cast<std::size_t>(end - first));
    for (std::int64_t row = first; row < end; ++row) {
        const std::int64_t at = (forward ? row : rowCount_ - 1 - row) - base;
        // The count and the pages disagree only if the file changed under a saved reader.
        if (at < 0 || at >= static_cast<std::int64_t>(all.size()))
            return Error{"The session's rows changed while it was being read", ErrorKind::file};
        out.push_back(std::move(all[static_cast<std::size_t>(at)]));
    }
    return out;
}

} // namespace qg
