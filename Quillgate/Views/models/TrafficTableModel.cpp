/*
 * Keeps the store's filtered transactions in sort order for a table view and turns store signals
 * into row inserts, removals and updates. The signal handlers only queue work and start a timer;
 * applyPending then either rebuilds the table or applies the queue as one batch. rows_ is the
 * table in display order, shown_ finds a row by id and shownBySequence_ by arrival number. Rows
 * are located by binary search, so the copy in shown_ must carry the same sort keys and sequence
 * as its row in rows_, and rows_ must be sorted by the current sortOrder_.
 */
#include "Views/models/TrafficTableModel.h"

#include "Views/DisplayText.h"

#include <algorithm>
#include <cassert>
#include <compare>

namespace qg {

namespace {

// Folds A to Z only, so "Example.com" and "example.com" rank equal. That makes it a weak ordering:
// equal rank does not mean equal text. A text that is a prefix of the other comes first.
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

std::weak_ordering compareBy(TrafficSortKey key, const HTTPTransaction& a, const HTTPTransaction& b)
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
    }
    // Reached only by a value outside the cases above; it counts as a tie, so before() goes on to
    // the next key.
    return std::weak_ordering::equivalent;
}

// An update normally leaves every sort key as it was; then its row stays where it is.
bool sameSortKeys(const HTTPTransaction& a, const HTTPTransaction& b)
{
    // Exact comparison, stricter than the sort: a method going from "get" to "GET" counts as
    // changed, and its row is taken out and put back in the same place. A new sort key must be
    // added here too, or an update in place could leave rows_ out of order.
    return a.startedAt == b.startedAt && a.request.method == b.request.method &&
           a.request.host == b.request.host && a.request.path == b.request.path;
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

TrafficTableModel::TrafficTableModel(SessionStore& store,
                                     TrafficSortOrder sortOrder,
                                     QObject* parent)
    : QAbstractTableModel(parent), store_(store), sortOrder_(std::move(sortOrder))
{
    flushTimer_.setSingleShot(true);
    // With no delay the timer fires once control is back in the event loop, so a burst of store
    // signals ends in one flush.
    flushTimer_.setInterval(0);
    connect(&flushTimer_, &QTimer::timeout, this, &TrafficTableModel::applyPending);

    // Counts arrivals the filter hides as well, because sequenceOf subtracts a position among all
    // stored transactions.
    connect(&store_, &SessionStore::transactionInserted, this, [this](const Uuid& id) {
        ++inserts_;
        pendingInserted_.push_back(id);
        explained_ = true;
        schedule();
    });
    // A set, so several updates of one transaction before the flush cost one row update.
    connect(&store_, &SessionStore::transactionReplaced, this, [this](const Uuid& id) {
        pendingReplaced_.insert(id);
        explained_ = true;
        schedule();
    });
    connect(&store_, &SessionStore::transactionsEvicted, this, [this](int) {
        pendingEvictions_ = true;
        explained_ = true;
        schedule();
    });
    // A change that follows one of the three signals above is already queued in detail. One that
    // comes without them, such as a clear, can only be met by a rebuild. This relies on the store
    // sending the detailed signal before this one.
    connect(&store_, &SessionStore::transactionsChanged, this, [this] {
        if (!explained_) {
            needsRebuild_ = true;
            schedule();
        }
        explained_ = false;
    });
    // A filter change can show or hide any row, so no list of ids would describe it.
    auto filterChanged = [this] {
        needsRebuild_ = true;
        schedule();
    };
    connect(&store_, &SessionStore::searchTextChanged, this, filterChanged);
    connect(&store_, &SessionStore::focusedOnlyChanged, this, filterChanged);
    connect(&store_, &SessionStore::hideTunnelsChanged, this, filterChanged);

    rebuild();
}

TrafficTableModel::~TrafficTableModel() = default;

int TrafficTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

// Builds a row's texts the first time one is asked for and keeps them with the row, so rows that
// are not drawn cost nothing. Whoever changes row.transaction must reset row.cells, or the old
// texts stay. Without a response the size text stays empty.
const TrafficTableModel::Cells& TrafficTableModel::cellsOf(const Row& row) const
{
    if (!row.cells) {
        const HTTPTransaction& t = *row.transaction;
        auto cells = std::make_shared<Cells>();
        cells->texts[statusColumn] = StatusBadge::label(t);
        cells->texts[methodColumn] = text(t.request.method);
        cells->texts[hostColumn] = text(t.request.host);
        cells->texts[pathColumn] = t.kind.isTunnel()
                                       ? QStringLiteral("HTTPS tunnel (not decrypted)")
                                       : text(t.request.path);
        cells->texts[timeColumn] = durationText(t);
        if (t.response)
            cells->texts[sizeColumn] =
                ByteText::format(static_cast<std::int64_t>(t.response->body.size()));
        row.cells = std::move(cells);
    }
    return *row.cells;
}

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const
{
    // Rejects an index that is out of range, has a parent or belongs to another model, so the
    // lookups below need no checks of their own.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const HTTPTransaction& t = *row.transaction;
    switch (role) {
    case Qt::DisplayRole:
        return cellsOf(row).texts[index.column()];
    case Qt::ToolTipRole:
        // Host and path are cut in the middle when they do not fit.
        if (index.column() == hostColumn || index.column() == pathColumn)
            return cellsOf(row).texts[index.column()];
        return {};
    case TransactionRole:
        return QVariant::fromValue(row.transaction);
    case BadgeColorRole:
        return static_cast<int>(StatusBadge::color(t));
    case FocusedRole:
        return t.isFocused;
    case MockedRole:
        return t.kind.isMocked();
    case TunnelRole:
        return t.kind.isTunnel();
    default:
        return {};
    }
}

QVariant TrafficTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount_)
        return {};
    if (role == Qt::DisplayRole) {
        // Indexed by column number, so the order must match the column constants.
        static const char* const kTitles[] = {"", "Method", "Host", "Path", "Time", "Size"};
        return QString::fromLatin1(kTitles[section]);
    }
    // The badge column has no title; assistive technology still gets a name for it.
    if (role == Qt::AccessibleTextRole && section == statusColumn)
        return QStringLiteral("Status");
    return {};
}

Qt::ItemFlags TrafficTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// Status, time and size have no key of their own and sort by start time.
TrafficSortKey TrafficTableModel::keyOf(int column) noexcept
{
    switch (column) {
    case methodColumn:
        return TrafficSortKey::method;
    case hostColumn:
        return TrafficSortKey::host;
    case pathColumn:
        return TrafficSortKey::path;
    default:
        return TrafficSortKey::startedAt;
    }
}

// Puts the column's key in front and keeps the earlier keys as tie-breakers. With host then
// startedAt in force, sorting by method gives method, host, startedAt.
void TrafficTableModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= columnCount_)
        return;
    const TrafficSortKey key = keyOf(column);
    // Drops the key's old entry first, so a key does not pile up in the list with each sort.
    std::erase_if(sortOrder_, [key](const TrafficSortComparator& c) { return c.key == key; });
    sortOrder_.insert(sortOrder_.begin(), TrafficSortComparator{key, order});
    resort();
}

// Flips the direction if the column's key already leads, else sorts ascending by it. Keys are
// compared, not columns: choosing the size column while sorted through the time column flips the
// order, as both stand for startedAt.
void TrafficTableModel::chooseColumn(int column)
{
    if (column < 0 || column >= columnCount_)
        return;
    const TrafficSortKey key = keyOf(column);
    if (!sortOrder_.empty() && sortOrder_.front().key == key) {
        Qt::SortOrder& order = sortOrder_.front().order;
        order = order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
        resort();
    } else {
        sort(column, Qt::AscendingOrder);
    }
}

// The reference points into rows_ and holds only until the rows next change.
const TransactionPtr& TrafficTableModel::transactionAt(int row) const
{
    assert(row >= 0 && static_cast<std::size_t>(row) < rows_.size());
    return rows_[static_cast<std::size_t>(row)].transaction;
}

std::optional<int> TrafficTableModel::rowOf(const Uuid& id) const
{
    auto found = shown_.find(id);
    if (found == shown_.end())
        return std::nullopt;
    return indexOfRow(found->second);
}

// The first key that differs decides, in its own direction.
bool TrafficTableModel::before(const Row& a, const Row& b) const
{
    for (const TrafficSortComparator& c : sortOrder_) {
        const std::weak_ordering order = compareBy(c.key, *a.transaction, *b.transaction);
        if (order != 0)
            return c.order == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    // Full ties put the newer arrival first. Sequences are distinct, so no two rows compare equal,
    // and indexOfRow can find one exact row by binary search.
    return a.sequence > b.sequence;
}

// With 5 arrivals and 3 still stored, the newest is at position 0 and gets 5 - 1 - 0 = 4, and the
// oldest is at position 2 and gets 2. The number stays the same as later arrivals raise both
// terms. The id must still be in the store.
std::uint64_t TrafficTableModel::sequenceOf(const Uuid& id) const
{
    // The store only ever adds at the newest end and drops at the oldest end (a clear
    // rebuilds), so an entry's distance from the newest one gives its arrival number.
    const std::optional<std::size_t> position = store_.position(id);
    assert(position);
    return inserts_ - 1 - *position;
}

// The row passed in must have the sort keys its entry in rows_ was placed by, so look it up before
// storing a new transaction whose keys differ.
int TrafficTableModel::indexOfRow(const Row& row) const
{
    auto found =
        std::lower_bound(rows_.begin(), rows_.end(), row, [this](const Row& a, const Row& b) {
            return before(a, b);
        });
    assert(found != rows_.end() && found->sequence == row.sequence);
    return static_cast<int>(found - rows_.begin());
}

void TrafficTableModel::schedule()
{
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

// Stops the timer first, so a direct call leaves no second flush waiting. A rebuild reads the
// whole store and therefore replaces any queued batch.
void TrafficTableModel::applyPending()
{
    flushTimer_.stop();
    if (needsRebuild_) {
        rebuild();
        return;
    }
    if (pendingInserted_.empty() && pendingReplaced_.empty() && !pendingEvictions_)
        return;
    applyBatch();
}

// Reads everything anew from the store. Sequences restart from the store's size, so numbers from
// before a rebuild must not be mixed with later ones.
void TrafficTableModel::rebuild()
{
    applying_ = true;
    beginResetModel();
    const std::vector<TransactionPtr> shown = store_.filtered();
    // Must come before the loop, since sequenceOf counts back from inserts_.
    inserts_ = store_.size();
    rows_.clear();
    rows_.reserve(shown.size());
    shown_.clear();
    shown_.reserve(shown.size());
    shownBySequence_.clear();
    for (const TransactionPtr& t : shown) {
        Row row{t, sequenceOf(t->id), {}};
        // Copied before the row is moved into rows_ below.
        shown_.emplace(t->id, row);
        // The hint makes this cheap when filtered() gives newest first, as each number is then the
        // lowest so far; another order would only be slower.
        shownBySequence_.emplace_hint(shownBySequence_.begin(), row.sequence, t->id);
        rows_.push_back(std::move(row));
    }
    std::sort(
        rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) { return before(a, b); });
    pendingInserted_.clear();
    pendingReplaced_.clear();
    pendingEvictions_ = false;
    needsRebuild_ = false;
    endResetModel();
    applying_ = false;
    Q_EMIT applied();
}

// Sorts in place as a layout change, not a reset, so selections and other persistent indexes
// follow their transactions.
void TrafficTableModel::resort()
{
    applying_ = true;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Read after the signal above, because views may create persistent indexes while handling it.
    const QModelIndexList from = persistentIndexList();
    std::vector<Uuid> ids;
    ids.reserve(static_cast<std::size_t>(from.size()));
    // Ids are taken by row number, not through rowOf: sortOrder_ is already new while rows_ is
    // still in the old order, so a binary search would not work yet.
    for (const QModelIndex& index : from)
        ids.push_back(rows_[static_cast<std::size_t>(index.row())].transaction->id);
    std::sort(
        rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) { return before(a, b); });
    QModelIndexList to;
    to.reserve(from.size());
    // Valid only after the sort, when rows_ agrees with sortOrder_ again.
    for (qsizetype i = 0; i < from.size(); ++i)
        to.push_back(index(*rowOf(ids[static_cast<std::size_t>(i)]), from[i].column()));
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    applying_ = false;
    Q_EMIT sortOrderChanged();
    Q_EMIT applied();
}

// Works in two phases. First it collects removals, additions and updates in place while the row
// positions stand still; then it removes, inserts and reports changes, in that order.
void TrafficTableModel::applyBatch()
{
    applying_ = true;
    std::vector<int> removals;
    std::vector<Row> additions;
    std::vector<Uuid> changed;
    // Notes the row's index while it can still be found, then drops it from both lookups; the row
    // itself stays in rows_ until removeIndices. The map entry goes last because the lines before
    // it read from it.
    auto forget = [this, &removals](std::unordered_map<Uuid, Row>::iterator shown) {
        removals.push_back(indexOfRow(shown->second));
        shownBySequence_.erase(shown->second.sequence);
        shown_.erase(shown);
    };

    // Evicted rows are the oldest ones, below the arrival number of the oldest stored entry.
    const std::uint64_t oldestStored = inserts_ - store_.size();
    // With 1005 arrivals and 1000 stored, oldestStored is 5, so shown rows numbered 0 to 4 go. The
    // map is ordered by number, so the loop ends at the first row still stored.
    while (!shownBySequence_.empty() && shownBySequence_.begin()->first < oldestStored)
        forget(shown_.find(shownBySequence_.begin()->second));

    std::unordered_set<Uuid> inserted(pendingInserted_.begin(), pendingInserted_.end());
    for (const Uuid& id : pendingReplaced_) {
        if (inserted.contains(id))
            continue; // the insert below takes its newest value
        TransactionPtr current = store_.transaction(id);
        if (!current)
            continue; // evicted again within this turn
        const bool show = store_.isShown(id);
        auto found = shown_.find(id);
        if (found != shown_.end()) {
            // Same place in the order: swap the transaction in both copies and drop the cached
            // texts. Position and sequence stay.
            if (show && sameSortKeys(*found->second.transaction, *current)) {
                Row& shown = rows_[static_cast<std::size_t>(indexOfRow(found->second))];
                shown.transaction = current;
                shown.cells.reset();
                found->second.transaction = std::move(current);
                changed.push_back(id);
                continue;
            }
            // Saved before forget erases the entry. The row moves or leaves the filter, but its
            // arrival number does not change.
            const std::uint64_t sequence = found->second.sequence;
            forget(found);
            if (show)
                additions.push_back(Row{std::move(current), sequence, {}});
        } else if (show) {
            // An update can bring a row into the filter (a search for a status code).
            additions.push_back(Row{std::move(current), sequenceOf(id), {}});
        }
    }
    for (const Uuid& id : inserted) {
        TransactionPtr current = store_.transaction(id);
        if (!current)
            continue; // evicted within this turn
        // An id that is already shown gives up its old row, so it cannot appear twice.
        if (auto found = shown_.find(id); found != shown_.end())
            forget(found);
        if (store_.isShown(id))
            additions.push_back(Row{std::move(current), sequenceOf(id), {}});
    }
    // Cleared before the first model signal, so a store change made by a receiver is queued for
    // the next flush and not lost.
    pendingInserted_.clear();
    pendingReplaced_.clear();
    pendingEvictions_ = false;

    // Removals go first: their indices refer to rows_ as it was, and insertSorted needs the rows
    // that remain.
    removeIndices(std::move(removals));
    insertSorted(std::move(additions));
    // One change per run of neighbouring rows, so a row far from the others does not make the
    // view repaint everything between them.
    std::vector<int> changedRows;
    changedRows.reserve(changed.size());
    // Looked up only now, since removals and inserts may have shifted these rows.
    for (const Uuid& id : changed)
        changedRows.push_back(*rowOf(id));
    std::sort(changedRows.begin(), changedRows.end());
    // Changed rows 2, 3, 4 and 9 give two signals, 2 to 4 and 9 to 9.
    for (std::size_t i = 0; i < changedRows.size();) {
        std::size_t j = i + 1;
        while (j < changedRows.size() && changedRows[j] <= changedRows[j - 1] + 1)
            ++j;
        Q_EMIT dataChanged(index(changedRows[i], 0), index(changedRows[j - 1], columnCount_ - 1));
        i = j;
    }
    applying_ = false;
    Q_EMIT applied();
}

// Takes indices in any order, with duplicates. From 3, 7 and 6 it removes 6 to 7 first and then 3.
void TrafficTableModel::removeIndices(std::vector<int> indices)
{
    std::sort(indices.begin(), indices.end(), std::greater<>());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    // Runs of neighbouring rows go in one removal, the highest first so lower indices hold.
    for (std::size_t i = 0; i < indices.size();) {
        std::size_t j = i + 1;
        while (j < indices.size() && indices[j] == indices[j - 1] - 1)
            ++j;
        const int last = indices[i];
        const int first = indices[j - 1];
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        i = j;
    }
}

// Adds rows in any order. The insertion points are taken against the old rows_ and rise with the
// sorted rows. With points 1, 1 and 3, one row goes in at 3 first, then two at 1.
void TrafficTableModel::insertSorted(std::vector<Row> rows)
{
    if (rows.empty())
        return;
    auto less = [this](const Row& a, const Row& b) { return before(a, b); };
    std::sort(rows.begin(), rows.end(), less);
    std::vector<std::size_t> points;
    points.reserve(rows.size());
    for (const Row& row : rows)
        points.push_back(static_cast<std::size_t>(
            std::lower_bound(rows_.begin(), rows_.end(), row, less) - rows_.begin()));
    // Must run before the loop below, which moves the rows out.
    for (const Row& row : rows) {
        shown_.emplace(row.transaction->id, row);
        shownBySequence_.emplace(row.sequence, row.transaction->id);
    }
    // New rows that land between the same two old rows go in one insert; the groups are
    // inserted from the bottom up so the earlier insertion points hold.
    for (std::size_t end = rows.size(); end > 0;) {
        std::size_t begin = end - 1;
        while (begin > 0 && points[begin - 1] == points[end - 1])
            --begin;
        const auto point = static_cast<int>(points[end - 1]);
        beginInsertRows({}, point, point + static_cast<int>(end - begin) - 1);
        rows_.insert(rows_.begin() + point,
                     std::make_move_iterator(rows.begin() + begin),
                     std::make_move_iterator(rows.begin() + end));
        endInsertRows();
        end = begin;
    }
}

} // namespace qg
