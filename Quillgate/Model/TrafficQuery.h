#pragma once

#include "Model/TrafficFilter.h"
#include "QuillgateCore/model/Models.h"

#include <QtGlobal>
#include <compare>
#include <cstdint>
#include <string>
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

// The list's sort order: the first comparator decides, later ones break its ties; rows equal
// under all of them keep the store's order (newest first).
using TrafficSortOrder = std::vector<TrafficSortComparator>;

// Which stored transactions the traffic list shows and in what order: the parsed search text,
// the two switches and the sort order. A plain value with no Qt object behind it, so a store can
// answer it on any thread.
struct TrafficQuery
{
    static constexpr TrafficSortComparator kNewestFirst{TrafficSortKey::startedAt,
                                                        Qt::DescendingOrder};

    TrafficFilter filter;
    bool focusedOnly = false;
    bool hideTunnels = true;
    TrafficSortOrder sortOrder{kNewestFirst};

    bool matches(const StoreEntry& entry) const;
    // a is listed above b.
    bool before(const StoreEntry& a, const StoreEntry& b) const;

    static std::weak_ordering
    compareBy(TrafficSortKey key, const HTTPTransaction& a, const HTTPTransaction& b);
    // The same, with the size a released body had (responseBodySize()) in place of its bytes:
    // a release leaves the row where it is.
    static std::weak_ordering
    compareBy(TrafficSortKey key, const TransactionPtr& a, const TransactionPtr& b);
    // Every key this sort order reads is equal: an update then leaves its row where it is.
    bool sameSortKeys(const HTTPTransaction& a, const HTTPTransaction& b) const;
    bool sameSortKeys(const TransactionPtr& a, const TransactionPtr& b) const;
};

} // namespace qg
