#include "Views/traffic/models/TrafficTableModel.h"

#include "Model/RetiredRecords.h"
#include "Views/common/DisplayText.h"
#include "Views/traffic/TrafficCells.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cassert>
#include <compare>
#include <utility>

namespace qg {

TrafficTableModel::TrafficTableModel(TrafficList& list, TrafficSortOrder sortOrder, QObject* parent)
    : QAbstractTableModel(parent), list_(list), store_(list.store())
{
    query_.sortOrder = std::move(sortOrder);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(0);
    connect(&flushTimer_, &QTimer::timeout, this, &TrafficTableModel::applyPending);

    connect(&store_, &SessionStore::changed, this, &TrafficTableModel::take);
    // Rows the search of the session on disk found since: tested again like updated ones.
    connect(&list_, &TrafficList::matchesFound, this, [this](const std::vector<Uuid>& ids) {
        for (const Uuid& id : ids)
            if (auto entry = store_.entry(id))
                pendingReplaced_.insert_or_assign(entry->sequence, std::move(*entry));
        schedule();
    });
    auto filterChanged = [this] {
        needsRebuild_ = true;
        schedule();
    };
    connect(&list_, &TrafficList::searchTextChanged, this, filterChanged);
    connect(&list_, &TrafficList::focusedOnlyChanged, this, filterChanged);
    connect(&list_, &TrafficList::hideTunnelsChanged, this, filterChanged);

    rebuild();
}

TrafficTableModel::~TrafficTableModel()
{
    // The pool reads rows this object owns.
    if (sorting_.isValid())
        sorting_.waitForFinished();
    if (filtering_.isValid())
        filtering_.waitForFinished();
}

int TrafficTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

const TrafficTableModel::Cells& TrafficTableModel::cellsOf(Sequence row) const
{
    auto found = cells_.find(row);
    if (found != cells_.end())
        return found->second;
    // A screen shows a few dozen rows; dropping every kept text at once when full is cheaper
    // than keeping them in order of use, and only costs one redraw's texts.
    if (cells_.size() >= kCellsKept)
        cells_.clear();
    const Slot& slot = valueOf(row);
    Cells& cells = cells_[row];
    cells.record = slot.whole ? slot.whole : SummaryRows::record(*slot.summary);
    const HTTPTransaction& t = *cells.record;
    const std::optional<std::uint64_t> size =
        t.response ? std::optional<std::uint64_t>(responseBodySize(cells.record)) : std::nullopt;
    for (int column = 0; column < columnCount_; ++column)
        cells.texts[column] = trafficcells::text(t, column, size);
    return cells;
}

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Sequence row = rows_[static_cast<std::size_t>(index.row())];
    const Cells& cells = cellsOf(row);
    const TransactionPtr& transaction = cells.record;
    const HTTPTransaction& t = *transaction;
    switch (role) {
    case Qt::DisplayRole:
        return cells.texts[index.column()];
    case Qt::ToolTipRole:
        // Host and path are cut in the middle when they do not fit.
        if (index.column() == hostColumn || index.column() == pathColumn)
            return cells.texts[index.column()];
        return {};
    case TransactionRole:
        return QVariant::fromValue(transaction);
    case BadgeColorRole:
        return static_cast<int>(StatusBadge::color(t));
    case FocusedRole:
        return t.isFocused;
    case MockedRole:
        return t.kind.isMocked();
    case TunnelRole:
        return t.kind.isTunnel();
    case WebSocketRole:
        return t.webSocket.has_value();
    case ReplayedRole:
        return replayMarks_ ? replayMarks_(t.id) : QString();
    default:
        return {};
    }
}

void TrafficTableModel::replayMarked(const Uuid& id)
{
    if (const auto row = rowOf(id)) {
        const QModelIndex cell = index(*row, pathColumn);
        Q_EMIT dataChanged(cell, cell, {ReplayedRole});
    }
}

QVariant TrafficTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    return trafficcells::title(section, role);
}

Qt::ItemFlags TrafficTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

TrafficSortKey TrafficTableModel::keyOf(int column) noexcept
{
    switch (column) {
    case methodColumn:
        return TrafficSortKey::method;
    case hostColumn:
        return TrafficSortKey::host;
    case pathColumn:
        return TrafficSortKey::path;
    case timeColumn:
        return TrafficSortKey::duration;
    case sizeColumn:
        return TrafficSortKey::size;
    default:
        return TrafficSortKey::startedAt;
    }
}

void TrafficTableModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= columnCount_)
        return;
    const TrafficSortKey key = keyOf(column);
    TrafficSortOrder next = sortOrder();
    std::erase_if(next, [key](const TrafficSortComparator& c) { return c.key == key; });
    next.insert(next.begin(), TrafficSortComparator{key, order});
    resortTo(std::move(next));
}

void TrafficTableModel::chooseColumn(int column)
{
    if (column < 0 || column >= columnCount_)
        return;
    const TrafficSortKey key = keyOf(column);
    const TrafficSortOrder& current = sortOrder();
    if (!current.empty() && current.front().key == key) {
        TrafficSortOrder next = current;
        Qt::SortOrder& order = next.front().order;
        order = order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
        resortTo(std::move(next));
    } else {
        sort(column, Qt::AscendingOrder);
    }
}

void TrafficTableModel::resortTo(TrafficSortOrder order)
{
    if (sortingTo_ || awaitingFilter_) {
        sortAgain_ = std::move(order);
        return;
    }
    if (rows_.size() < kSortOffThreadFrom) {
        query_.sortOrder = std::move(order);
        resort();
        return;
    }
    sortingTo_ = std::move(order);
    sortOnPool();
}

void TrafficTableModel::sortOnPool()
{
    // Neither the rows nor their values change while the pool reads them: applyPending() waits
    // for the sort, and only it writes slots_.
    sorting_ = QtConcurrent::run([this,
                                  rows = std::vector<Sequence>(rows_.begin(), rows_.end()),
                                  order = *sortingTo_,
                                  keep = summaryRows_]() mutable {
        std::sort(rows.begin(), rows.end(), [this, &order](Sequence a, Sequence b) {
            return before(order, valueOf(a), a, valueOf(b), b);
        });
        return rows;
    });
    sorting_.then(this, [this](std::vector<Sequence> rows) { sorted(std::move(rows)); });
}

void TrafficTableModel::sorted(std::vector<Sequence> rows)
{
    if (sortAgain_) {
        // Asked for another order meanwhile: that one is what the list should show.
        sortingTo_ = std::move(sortAgain_);
        sortAgain_.reset();
        sortOnPool();
        return;
    }
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList from = persistentIndexList();
    const std::vector<Sequence> held = persistentRows();
    rows_.assign(rows.begin(), rows.end());
    query_.sortOrder = std::move(*sortingTo_);
    sortingTo_.reset();
    movePersistentRows(from, held);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT sortOrderChanged();
    Q_EMIT applied();
    // What was told meanwhile.
    applyPending();
}

std::vector<TrafficTableModel::Sequence> TrafficTableModel::persistentRows() const
{
    const QModelIndexList from = persistentIndexList();
    std::vector<Sequence> held;
    held.reserve(static_cast<std::size_t>(from.size()));
    for (const QModelIndex& index : from)
        held.push_back(rows_[static_cast<std::size_t>(index.row())]);
    return held;
}

void TrafficTableModel::movePersistentRows(const QModelIndexList& from,
                                           const std::vector<Sequence>& rows)
{
    QModelIndexList to;
    to.reserve(from.size());
    for (qsizetype i = 0; i < from.size(); ++i)
        to.push_back(index(indexOfRow(rows[static_cast<std::size_t>(i)]), from[i].column()));
    changePersistentIndexList(from, to);
}

TransactionPtr TrafficTableModel::transactionAt(int row) const
{
    assert(row >= 0 && static_cast<std::size_t>(row) < rows_.size());
    return recordOf(rows_[static_cast<std::size_t>(row)]);
}

TransactionPtr TrafficTableModel::recordOf(Sequence row) const
{
    const Slot& slot = valueOf(row);
    return slot.whole ? slot.whole : cellsOf(row).record;
}

std::optional<int> TrafficTableModel::rowOf(const Uuid& id) const
{
    // The store knows the id's number; a number the table does not show (yet, or any more
    // within this turn) has no row.
    const std::optional<Sequence> sequence = store_.sequenceOf(id);
    if (!sequence || !valueOf(*sequence) || valueOf(*sequence).id() != id)
        return std::nullopt;
    return indexOfRow(*sequence);
}

const TrafficTableModel::Slot& TrafficTableModel::valueOf(Sequence sequence) const noexcept
{
    static const Slot none;
    if (sequence < slotsFrom_ || sequence - slotsFrom_ >= slots_.size())
        return none;
    return slots_[static_cast<std::size_t>(sequence - slotsFrom_)];
}

TrafficTableModel::Slot& TrafficTableModel::slotOf(Sequence sequence)
{
    if (slots_.empty())
        slotsFrom_ = sequence;
    // Numbers below the first slot come only from a replaced entry brought into the filter
    // after the front was popped to the oldest stored one; they are rare and few.
    while (sequence < slotsFrom_) {
        slots_.emplace_front();
        --slotsFrom_;
    }
    if (sequence - slotsFrom_ >= slots_.size())
        slots_.resize(static_cast<std::size_t>(sequence - slotsFrom_) + 1);
    return slots_[static_cast<std::size_t>(sequence - slotsFrom_)];
}

bool TrafficTableModel::before(Sequence a, Sequence b) const
{
    return before(query_.sortOrder, valueOf(a), a, valueOf(b), b);
}

bool TrafficTableModel::before(
    const TrafficSortOrder& sortOrder, const Slot& a, Sequence sa, const Slot& b, Sequence sb)
{
    const TrafficSortKeys ka = a.keys();
    const TrafficSortKeys kb = b.keys();
    for (const TrafficSortComparator& c : sortOrder) {
        const std::weak_ordering order = TrafficQuery::compareBy(c.key, ka, kb);
        if (order != 0)
            return c.order == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    return sa > sb;
}

int TrafficTableModel::indexOfRow(Sequence row) const
{
    auto found = std::lower_bound(
        rows_.begin(), rows_.end(), row, [this](Sequence a, Sequence b) { return before(a, b); });
    assert(found != rows_.end() && *found == row);
    return static_cast<int>(found - rows_.begin());
}

void TrafficTableModel::schedule()
{
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

void TrafficTableModel::take(const SessionChange& change)
{
    if (change.cleared) {
        needsRebuild_ = true;
        schedule();
        return;
    }
    oldestStored_ = change.oldestSequence;
    for (const StoreEntry& entry : change.inserted)
        pendingInserted_.insert_or_assign(entry.sequence, entry);
    for (const StoreEntry& entry : change.replaced) {
        // Inserted earlier in this turn: the insert takes the newest value.
        if (auto inserted = pendingInserted_.find(entry.sequence);
            inserted != pendingInserted_.end())
            inserted->second = entry;
        else
            pendingReplaced_.insert_or_assign(entry.sequence, entry);
    }
    for (std::uint64_t sequence : change.removed) {
        pendingInserted_.erase(sequence);
        pendingReplaced_.erase(sequence);
        pendingRemoved_.push_back(sequence);
    }
    schedule();
}

void TrafficTableModel::applyPending()
{
    flushTimer_.stop();
    // The pool is reading the rows; sorted() and filtered() come back here.
    if (sortingTo_ || awaitingFilter_)
        return;
    if (needsRebuild_) {
        rebuild();
        return;
    }
    if (pendingInserted_.empty() && pendingReplaced_.empty() && pendingRemoved_.empty() &&
        (slots_.empty() || slotsFrom_ >= oldestStored_))
        return;
    applyBatch();
}

void TrafficTableModel::rebuild()
{
    // Pages of this size keep a read of a large list from holding whatever answers it for long.
    constexpr std::size_t kPage = 2048;
    const TrafficQuery& current = list_.query();
    if (store_.size() >= kSortOffThreadFrom) {
        filterOnPool();
        return;
    }
    beginResetModel();
    query_.filter = current.filter;
    query_.focusedOnly = current.focusedOnly;
    query_.hideTunnels = current.hideTunnels;
    query_.onDisk = current.onDisk;
    rows_.clear();
    slots_.clear();
    slotsFrom_ = 0;
    summaryRows_ = store_.summaryRows();
    cells_.clear();
    oldestStored_ = 0;
    for (std::size_t from = 0;; from += kPage) {
        std::vector<StoreEntry> page = store_.rows(query_, from, kPage);
        for (StoreEntry& entry : page) {
            slotOf(entry.sequence) = Slot::of(std::move(entry));
            rows_.push_back(entry.sequence);
        }
        if (page.size() < kPage)
            break;
    }
    pendingInserted_.clear();
    pendingReplaced_.clear();
    pendingRemoved_.clear();
    needsRebuild_ = false;
    endResetModel();
    Q_EMIT applied();
}

void TrafficTableModel::filterOnPool()
{
    const TrafficQuery& current = list_.query();
    query_.filter = current.filter;
    query_.focusedOnly = current.focusedOnly;
    query_.hideTunnels = current.hideTunnels;
    query_.onDisk = current.onDisk;
    // The pool answers with a copy of the search's findings: the search adds to its own on this
    // thread meanwhile.
    TrafficQuery onPool = query_;
    if (onPool.onDisk)
        onPool.onDisk = std::make_shared<DiskMatches>(*onPool.onDisk);
    // The snapshot has everything told so far; what is told from now on waits for the result.
    pendingInserted_.clear();
    pendingReplaced_.clear();
    pendingRemoved_.clear();
    needsRebuild_ = false;
    awaitingFilter_ = true;
    filtering_ = QtConcurrent::run([query = std::move(onPool),
                                    rows = store_.snapshot(),
                                    keep = store_.summaryRows()]() mutable {
        Filtered result;
        result.remembered = query.onDisk;
        // Oldest first, so the values fill slots in rising arrival numbers.
        for (SessionStore::SnapshotRow& row : rows) {
            StoreEntry entry;
            entry.transaction = std::move(row.transaction);
            entry.summary = row.summary;
            entry.sequence = row.sequence;
            entry.imported = row.imported;
            // A summary row's key is made by the test itself, with its record.
            if (entry.transaction && !query.filter.isEmpty())
                entry.searchKey = TrafficFilter::searchKeyOf(*entry.transaction);
            if (!query.matches(entry))
                continue;
            if (result.rows.empty())
                result.valuesFrom = entry.sequence;
            result.values.resize(static_cast<std::size_t>(entry.sequence - result.valuesFrom));
            result.rows.push_back(entry.sequence);
            result.values.push_back(Slot::of(std::move(entry)));
        }
        rows = {};
        const Sequence from = result.valuesFrom;
        auto valueAt = [&result, from](Sequence s) -> const Slot& {
            return result.values[static_cast<std::size_t>(s - from)];
        };
        std::sort(result.rows.begin(), result.rows.end(), [&](Sequence a, Sequence b) {
            return before(query.sortOrder, valueAt(a), a, valueAt(b), b);
        });
        return result;
    });
    filtering_.then(this, [this](Filtered result) { filtered(std::move(result)); });
}

void TrafficTableModel::filtered(Filtered result)
{
    awaitingFilter_ = false;
    if (needsRebuild_) {
        // The search text or a switch changed again meanwhile (or the store was cleared).
        rebuild();
        return;
    }
    if (result.remembered && query_.onDisk)
        query_.onDisk->adopt(*result.remembered);
    beginResetModel();
    rows_.assign(result.rows.begin(), result.rows.end());
    // The values let go of: records freed on the pool, as the table may be their last holder.
    std::vector<TransactionPtr> retired;
    for (Slot& slot : slots_) {
        if (slot.whole)
            retired.push_back(std::move(slot.whole));
    }
    retireOnPool(std::move(retired));
    slots_ = std::move(result.values);
    slotsFrom_ = result.valuesFrom;
    summaryRows_ = store_.summaryRows();
    cells_.clear();
    endResetModel();
    Q_EMIT applied();
    if (sortAgain_) {
        // Asked for another order meanwhile.
        TrafficSortOrder order = std::move(*sortAgain_);
        sortAgain_.reset();
        resortTo(std::move(order));
    }
    // What was told meanwhile.
    applyPending();
}

void TrafficTableModel::resort()
{
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList from = persistentIndexList();
    const std::vector<Sequence> held = persistentRows();
    std::sort(rows_.begin(), rows_.end(), [this](Sequence a, Sequence b) { return before(a, b); });
    movePersistentRows(from, held);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT sortOrderChanged();
    Q_EMIT applied();
}

void TrafficTableModel::applyBatch()
{
    std::vector<int> removals;
    // A forgotten row keeps its value until the removals below take it out of the list, which
    // is searched by value meanwhile; new values go in after that.
    std::vector<Sequence> forgotten;
    std::vector<std::pair<Sequence, Slot>> additions;
    std::vector<Sequence> changed;
    // The values let go of: the last holders of the records the store just swapped for
    // summaries, freed on the pool.
    std::vector<TransactionPtr> retired;
    auto forget = [this, &removals, &forgotten](Sequence sequence) {
        removals.push_back(indexOfRow(sequence));
        forgotten.push_back(sequence);
    };

    // Evicted rows are the oldest ones, below the arrival number of the oldest stored entry.
    const Sequence slotsEnd = slotsFrom_ + slots_.size();
    for (Sequence s = slotsFrom_; s < std::min(oldestStored_, slotsEnd); ++s) {
        if (valueOf(s))
            forget(s);
    }
    for (Sequence sequence : pendingRemoved_) {
        if (sequence >= oldestStored_ && valueOf(sequence))
            forget(sequence);
    }
    pendingRemoved_.clear();

    for (auto& [sequence, entry] : pendingReplaced_) {
        if (sequence < oldestStored_)
            continue; // evicted again within this turn
        const bool show = query_.matches(entry);
        if (const Slot& shown = valueOf(sequence)) {
            if (show && query_.sameSortKeys(shown.keys(), TrafficSortKeys::of(entry))) {
                // Same keys: the row stays where it is, searches meanwhile still find it.
                retired.push_back(
                    std::exchange(slotOf(sequence), Slot::of(std::move(entry))).whole);
                cells_.erase(sequence);
                changed.push_back(sequence);
                continue;
            }
            forget(sequence);
        }
        // An update can bring a row into the filter (a search for a status code).
        if (show)
            additions.emplace_back(sequence, Slot::of(std::move(entry)));
    }
    for (auto& [sequence, entry] : pendingInserted_) {
        if (sequence < oldestStored_)
            continue; // evicted within this turn
        if (valueOf(sequence))
            forget(sequence);
        if (query_.matches(entry))
            additions.emplace_back(sequence, Slot::of(std::move(entry)));
    }
    pendingInserted_.clear();
    pendingReplaced_.clear();

    removeIndices(std::move(removals));
    for (Sequence sequence : forgotten) {
        retired.push_back(std::exchange(slotOf(sequence), Slot{}).whole);
        cells_.erase(sequence);
    }
    retireOnPool(std::move(retired));
    while (!slots_.empty() && slotsFrom_ < oldestStored_) {
        slots_.pop_front();
        ++slotsFrom_;
    }
    std::vector<Sequence> added;
    added.reserve(additions.size());
    for (auto& [sequence, value] : additions) {
        slotOf(sequence) = std::move(value);
        added.push_back(sequence);
    }
    insertSorted(std::move(added));
    // One change per run of neighbouring rows, so a row far from the others does not make the
    // view repaint everything between them.
    std::vector<int> changedRows;
    changedRows.reserve(changed.size());
    for (Sequence sequence : changed)
        changedRows.push_back(indexOfRow(sequence));
    std::sort(changedRows.begin(), changedRows.end());
    for (std::size_t i = 0; i < changedRows.size();) {
        std::size_t j = i + 1;
        while (j < changedRows.size() && changedRows[j] <= changedRows[j - 1] + 1)
            ++j;
        Q_EMIT dataChanged(index(changedRows[i], 0), index(changedRows[j - 1], columnCount_ - 1));
        i = j;
    }
    Q_EMIT applied();
}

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

void TrafficTableModel::insertSorted(std::vector<Sequence> added)
{
    if (added.empty())
        return;
    auto less = [this](Sequence a, Sequence b) { return before(a, b); };
    std::sort(added.begin(), added.end(), less);
    // The new rows land between the old ones from the first point to the last. They go in as
    // one block at the first point, then the old rows up to the last point are merged with them:
    // one insert per batch, whose cost to the views (every insert shifts their per-row state)
    // does not grow with how the batch interleaves with the rows told before (two event loops'
    // transactions cross in time); inserting each run apart cost a million-row list 1-2 ms per
    // run.
    const auto first = static_cast<std::size_t>(
        std::lower_bound(rows_.begin(), rows_.end(), added.front(), less) - rows_.begin());
    const auto last = static_cast<std::size_t>(
        std::lower_bound(
            rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.end(), added.back(), less) -
        rows_.begin());
    const std::size_t count = added.size();
    beginInsertRows({}, static_cast<int>(first), static_cast<int>(first + count) - 1);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(first), added.begin(), added.end());
    endInsertRows();
    if (last == first)
        return;
    // The merged stretch is told as changed; indexes held into it follow their rows.
    const std::size_t end = last + count;
    QModelIndexList from;
    std::vector<Sequence> held;
    for (const QModelIndex& index : persistentIndexList()) {
        const auto row = static_cast<std::size_t>(index.row());
        if (row >= first && row < end) {
            from.push_back(index);
            held.push_back(rows_[row]);
        }
    }
    const auto begin = rows_.begin() + static_cast<std::ptrdiff_t>(first);
    std::inplace_merge(begin,
                       begin + static_cast<std::ptrdiff_t>(count),
                       rows_.begin() + static_cast<std::ptrdiff_t>(end),
                       less);
    if (!from.isEmpty())
        movePersistentRows(from, held);
    Q_EMIT dataChanged(index(static_cast<int>(first), 0),
                       index(static_cast<int>(end) - 1, columnCount_ - 1));
}

} // namespace qg
