/*
 * Decides which entries a traffic list shows and the order they take. An entry carries either a
 * whole record or only a summary row, and both forms go through the same filter terms and reduce
 * to the same sort keys, so an entry can change form and still compare alike. matches() applies
 * the cheap switches first, then the filter, and with onDisk set splits the filter in two: the
 * text terms may be answered from remembered results, the other terms are tested on the record.
 * before() walks the sort order over the reduced keys and falls back on the arrival number.
 */
#include "Model/TrafficQuery.h"

#include "Model/ReleasedBodies.h"

#include <algorithm>

namespace qg {

namespace {

// Folds only A to Z, so "GET" and "get" are equivalent while other bytes keep their own values. A
// text that is a prefix of the other comes first: "api" before "API2".
std::weak_ordering caseInsensitive(std::string_view a, std::string_view b)
{
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::lexicographical_compare_three_way(
        a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
            // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is
            // signed.
            return static_cast<unsigned char>(lower(x)) <=> static_cast<unsigned char>(lower(y));
        });
}

std::weak_ordering byDuration(const HTTPTransaction& a, const HTTPTransaction& b)
{
    // When just one side has finished, that side is less. Past this test both have an end time or
    // neither has, which the subtraction below relies on.
    if (a.completedAt.has_value() != b.completedAt.has_value())
        return a.completedAt ? std::weak_ordering::less : std::weak_ordering::greater;
    if (!a.completedAt)
        return std::weak_ordering::equivalent;
    return (*a.completedAt - a.startedAt) <=> (*b.completedAt - b.startedAt);
}

std::weak_ordering bySize(const HTTPTransaction& a, const HTTPTransaction& b)
{
    if (a.response.has_value() != b.response.has_value())
        return a.response ? std::weak_ordering::greater : std::weak_ordering::less;
    if (!a.response)
        return std::weak_ordering::equivalent;
    return capturedBodySize(*a.response) <=> capturedBodySize(*b.response);
}

} // namespace

bool TrafficQuery::matches(const StoreEntry& entry) const
{
    // An entry without a transaction must have its summary set, as it is dereferenced unchecked.
    if (!entry.transaction) {
        // A summary row: the switches read the row; any search term reads the record it stands
        // for, made for the test (a rebuild's, on the pool for a large list).
        const SummaryRow& row = *entry.summary;
        if (hideTunnels && row.isTunnel())
            return false;
        if (focusedOnly && !row.isFocused)
            return false;
        if (filter.isEmpty())
            return true;
        // The copy is given a transaction, so the call below takes the whole-record path and
        // recurses only once. The search key is built from the record just made, not taken from
        // the entry.
        StoreEntry whole = entry;
        whole.transaction = SummaryRows::record(row);
        whole.searchKey = TrafficFilter::searchKeyOf(*whole.transaction);
        return matches(whole);
    }
    const HTTPTransaction& t = *entry.transaction;
    if (hideTunnels && t.kind.isTunnel())
        return false;
    if (focusedOnly && !t.isFocused)
        return false;
    if (filter.isEmpty())
        return true;
    const std::optional<ReleasedBodies> released = releasedBodies(entry.transaction);
    const auto releasedBytes = released ? std::optional(released->responseBytes) : std::nullopt;
    if (!onDisk)
        return filter.matches(t, entry.searchKey, entry.imported, releasedBytes);
    using Part = TrafficFilter::Part;
    // Tested before any text term, so a row that fails here leaves no answer in onDisk.
    if (!filter.matches(Part::otherTerms, t, entry.searchKey, entry.imported, releasedBytes))
        return false;
    if (isKeptOnDisk(entry.transaction))
        return onDisk->passes(t.id);
    // remember() overwrites, so testing a finished row again replaces its earlier answer. A row in
    // flight is tested afresh each time.
    const bool passes =
        filter.matches(Part::textTerms, t, entry.searchKey, entry.imported, releasedBytes);
    // Finished rows turn into summaries once durable, after the search has read the session.
    if (!t.state.isInFlight())
        onDisk->remember(t.id, passes);
    return passes;
}

void DiskMatches::found(const std::vector<Uuid>& ids)
{
    // An answer already held wins over the streamed one. With excludes_ false a found id is stored
    // as passing, with true as failing.
    for (const Uuid& id : ids)
        decided_.try_emplace(id, !excludes_);
}

void DiskMatches::adopt(const DiskMatches& copy)
{
    // The values are final answers, already turned by the copy's own excludes_, so they are taken
    // over unchanged.
    for (const auto& [id, passes] : copy.decided_)
        decided_.try_emplace(id, passes);
}

bool DiskMatches::passes(const Uuid& id) const
{
    const auto decided = decided_.find(id);
    return decided != decided_.end() ? decided->second : excludes_;
}

TrafficSortKeys TrafficSortKeys::of(const TransactionPtr& transaction)
{
    const HTTPTransaction& t = *transaction;
    TrafficSortKeys keys;
    keys.startedAt = t.startedAt;
    if (t.completedAt)
        keys.duration = *t.completedAt - t.startedAt;
    keys.method = t.request.method;
    keys.host = t.request.host;
    keys.path = t.request.path;
    if (t.response)
        keys.size = responseBodySize(transaction);
    return keys;
}

// A response with 0 bytes gets size 0, while a row without one keeps an empty size; the two sort
// apart.
TrafficSortKeys TrafficSortKeys::of(const SummaryRow& row)
{
    TrafficSortKeys keys;
    keys.startedAt = row.startedAt;
    keys.duration = row.duration();
    keys.method = *row.method;
    keys.host = *row.host;
    keys.path = row.path();
    if (row.hasResponse)
        keys.size = static_cast<std::size_t>(row.responseBytes);
    return keys;
}

TrafficSortKeys TrafficSortKeys::of(const StoreEntry& entry)
{
    return entry.transaction ? of(entry.transaction) : of(*entry.summary);
}

bool TrafficQuery::before(const StoreEntry& a, const StoreEntry& b) const
{
    const TrafficSortKeys ka = TrafficSortKeys::of(a);
    const TrafficSortKeys kb = TrafficSortKeys::of(b);
    // Descending flips the whole comparison, including the place of missing values: rows in flight
    // then come before finished ones, and rows without a response come last.
    for (const TrafficSortComparator& c : sortOrder) {
        const std::weak_ordering order = compareBy(c.key, ka, kb);
        if (order != 0)
            return c.order == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    // Not affected by any comparator's direction: of equal rows numbered 7 and 9, 9 is listed
    // first.
    return a.sequence > b.sequence;
}

std::weak_ordering
TrafficQuery::compareBy(TrafficSortKey key, const HTTPTransaction& a, const HTTPTransaction& b)
{
    switch (key) {
    case TrafficSortKey::startedAt:
        return a.startedAt <=> b.startedAt;
    case TrafficSortKey::method:
        return caseInsensitive(a.request.method, b.request.method);
    case TrafficSortKey::host:
        return caseInsensitive(a.request.host, b.request.host);
    case TrafficSortKey::path:
        return caseInsensitive(a.request.path, b.request.path);
    case TrafficSortKey::duration:
        return byDuration(a, b);
    case TrafficSortKey::size:
        return bySize(a, b);
    }
    // A key outside the enum decides nothing, so the next comparator is asked.
    return std::weak_ordering::equivalent;
}

std::weak_ordering
TrafficQuery::compareBy(TrafficSortKey key, const TransactionPtr& a, const TransactionPtr& b)
{
    // A size is looked up only when both sides have a response; otherwise its presence alone
    // settles the order in bySize().
    if (key != TrafficSortKey::size || !a->response || !b->response)
        return compareBy(key, *a, *b);
    return responseBodySize(a) <=> responseBodySize(b);
}

std::weak_ordering
TrafficQuery::compareBy(TrafficSortKey key, const TrafficSortKeys& a, const TrafficSortKeys& b)
{
    switch (key) {
    case TrafficSortKey::startedAt:
        return a.startedAt <=> b.startedAt;
    case TrafficSortKey::method:
        return caseInsensitive(a.method, b.method);
    case TrafficSortKey::host:
        return caseInsensitive(a.host, b.host);
    case TrafficSortKey::path:
        return caseInsensitive(a.path, b.path);
    case TrafficSortKey::duration:
        // Finished rows before those in flight, which compare equal among themselves.
        if (a.duration.has_value() != b.duration.has_value())
            return a.duration ? std::weak_ordering::less : std::weak_ordering::greater;
        return a.duration ? *a.duration <=> *b.duration : std::weak_ordering::equivalent;
    case TrafficSortKey::size:
        // No response before any response, as an empty body is still one.
        if (a.size.has_value() != b.size.has_value())
            return a.size ? std::weak_ordering::greater : std::weak_ordering::less;
        return a.size ? *a.size <=> *b.size : std::weak_ordering::equivalent;
    }
    return std::weak_ordering::equivalent;
}

bool TrafficQuery::sameSortKeys(const TrafficSortKeys& a, const TrafficSortKeys& b) const
{
    // Direction plays no part in equality. An empty sort order gives true, since the arrival
    // number alone then places the rows.
    return std::all_of(sortOrder.begin(), sortOrder.end(), [&](const TrafficSortComparator& c) {
        return compareBy(c.key, a, b) == 0;
    });
}

bool TrafficQuery::sameSortKeys(const TransactionPtr& a, const TransactionPtr& b) const
{
    // Picks the pointer overload, so sizes are compared through responseBodySize().
    return std::all_of(sortOrder.begin(), sortOrder.end(), [&](const TrafficSortComparator& c) {
        return compareBy(c.key, a, b) == 0;
    });
}

bool TrafficQuery::sameSortKeys(const HTTPTransaction& a, const HTTPTransaction& b) const
{
    // Picks the record overload, which takes sizes from capturedBodySize() instead.
    return std::all_of(sortOrder.begin(), sortOrder.end(), [&](const TrafficSortComparator& c) {
        return compareBy(c.key, a, b) == 0;
    });
}

} // namespace qg
