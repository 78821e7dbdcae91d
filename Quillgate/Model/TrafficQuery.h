#pragma once

#include "Model/SummaryRows.h"
#include "Model/TrafficFilter.h"
#include "QuillgateCore/model/Models.h"

#include <QtGlobal>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qg {

// One stored transaction with what a list reads of it besides the record: copied into change
// descriptions and query answers, so a list never asks the store about a row it was given.
struct StoreEntry
{
    TransactionPtr transaction;
    // Lower-cased "url method status", kept so a search does no text building per entry.
    std::string searchKey;
    // Arrival number in the store (larger is newer); the newest stored entry is at position 0.
    std::uint64_t sequence = 0;
    // Read from a file, not seen by the proxy: kept beside the record, not in it.
    bool imported = false;
    // Set for a record the session on disk holds whole: the row stands for it, and a change
    // carries no record (transaction is null there; the store's lookups make one on demand).
    const SummaryRow* summary = nullptr;

    const Uuid& id() const noexcept { return summary ? summary->id : transaction->id; }
    // The record, made from the summary row when the entry carries none.
    TransactionPtr record() const
    {
        return transaction ? transaction : SummaryRows::record(*summary);
    }
};

// The keys the traffic list sorts by, one per column (the status column sorts by startedAt).
// The duration and the size have a natural place for what they lack: a transaction in flight
// has taken at least as long as any finished one (after them, ascending), and no response is
// less than an empty body (before them, ascending).
enum class TrafficSortKey {
    startedAt,
    method,
    host,
    path,
    duration,
    size,
};

struct TrafficSortComparator
{
    TrafficSortKey key = TrafficSortKey::startedAt;
    Qt::SortOrder order = Qt::AscendingOrder;

    friend bool operator==(const TrafficSortComparator&, const TrafficSortComparator&) = default;
};

// What a sort reads of a row, from a record or from a summary row alike: the texts point into
// the row, which must outlive the keys.
struct TrafficSortKeys
{
    TimePoint startedAt;
    std::optional<TimePoint::duration> duration; // nothing in flight
    std::string_view method;
    std::string_view host;
    std::string_view path;
    std::optional<std::size_t> size; // the response body's captured size; nothing without one

    static TrafficSortKeys of(const TransactionPtr& transaction);
    static TrafficSortKeys of(const SummaryRow& row);
    static TrafficSortKeys of(const StoreEntry& entry);
};

// The list's sort order: the first comparator decides, later ones break its ties; rows equal
// under all of them keep the store's order (newest first).
using TrafficSortOrder = std::vector<TrafficSortComparator>;

// The answer to a filter's text terms (TrafficFilter::textTerms()) for rows whose heads and
// bodies are only on disk: what a session search found, as it streams in, and what rows still
// whole in memory were found to be when the query tested them, remembered so that a row keeps
// its answer once it becomes a summary. One per search; main thread only.
class DiskMatches
{
  public:
    // excludes: the search streams the rows that fail (SessionSearchRunner::excludes()).
    explicit DiskMatches(bool excludes) : excludes_(excludes) {}

    // The search found these rows (passing, or failing when it excludes).
    void found(const std::vector<Uuid>& ids);
    void remember(const Uuid& id, bool passes) { decided_[id] = passes; }
    // What a copy decided, where this one has not decided yet.
    void adopt(const DiskMatches& copy);
    // Undecided rows pass exactly when the search excludes: it has not (yet) found them.
    bool passes(const Uuid& id) const;

  private:
    bool excludes_;
    std::unordered_map<Uuid, bool> decided_;
};

// Which stored transactions the traffic list shows and in what order: the parsed search text,
// the two switches and the sort order. A plain value with no Qt object behind it; one with
// onDisk set is answered on one thread at a time (its answers are remembered in it).
struct TrafficQuery
{
    static constexpr TrafficSortComparator kNewestFirst{TrafficSortKey::startedAt,
                                                        Qt::DescendingOrder};

    TrafficFilter filter;
    bool focusedOnly = false;
    bool hideTunnels = true;
    TrafficSortOrder sortOrder{kNewestFirst};
    // Set while a session on disk answers the text terms: a summary row passes them by it, a
    // whole row in memory as before (and its answer is remembered there).
    std::shared_ptr<DiskMatches> onDisk;

    bool matches(const StoreEntry& entry) const;
    // a is listed above b.
    bool before(const StoreEntry& a, const StoreEntry& b) const;

    static std::weak_ordering
    compareBy(TrafficSortKey key, const HTTPTransaction& a, const HTTPTransaction& b);
    // The same, with the size a released body had (responseBodySize()) in place of its bytes:
    // a release leaves the row where it is.
    static std::weak_ordering
    compareBy(TrafficSortKey key, const TransactionPtr& a, const TransactionPtr& b);
    static std::weak_ordering
    compareBy(TrafficSortKey key, const TrafficSortKeys& a, const TrafficSortKeys& b);
    // Every key this sort order reads is equal: an update then leaves its row where it is.
    bool sameSortKeys(const HTTPTransaction& a, const HTTPTransaction& b) const;
    bool sameSortKeys(const TransactionPtr& a, const TransactionPtr& b) const;
    bool sameSortKeys(const TrafficSortKeys& a, const TrafficSortKeys& b) const;
};

} // namespace qg
