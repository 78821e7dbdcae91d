#include "Views/traffic/models/TrafficTableModel.h"

#include "Views/common/DisplayText.h"
#include "Views/traffic/TrafficCells.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cassert>
#include <compare>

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
}

int TrafficTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrafficTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

const TrafficTableModel::Cells& TrafficTableModel::cellsOf(const Row& row) const
{
    if (!row.cells) {
        const HTTPTransaction& t = *row.transaction;
        auto cells = std::make_shared<Cells>();
        const std::optional<std::uint64_t> size =
            t.response ? std::optional<std::uint64_t>(responseBodySize(row.transaction))
                       : std::nullopt;
        for (int column = 0; column < columnCount_; ++column)
            cells->texts[column] = trafficcells::text(t, column, size);
        row.cells = std::move(cells);
    }
    return *row.cells;
}

QVariant TrafficTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = *rows_[static_cast<std::size_t>(index.row())];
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
    if (sortingTo_) {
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
    // The rows do not change while the pool reads them: applyPending() waits for the sort.
    sorting_ = QtConcurrent::run([rows = rows_, order = *sortingTo_]() mutable {
        std::sort(rows.begin(), rows.end(), [&order](const Row* a, const Row* b) {
            return before(order, *a, *b);
        });
        return rows;
    });
    sorting_.then(this, [this](std::vector<const Row*> rows) { sorted(std::move(rows)); });
}

void TrafficTableModel::sorted(std::vector<const Row*> rows)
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
    std::vector<Uuid> ids;
    ids.reserve(static_cast<std::size_t>(from.size()));
    for (const QModelIndex& index : from)
        ids.push_back(rows_[static_cast<std::size_t>(index.row())]->transaction->id);
    rows_ = std::move(rows);
    query_.sortOrder = std::move(*sortingTo_);
    sortingTo_.reset();
    QModelIndexList to;
    to.reserve(from.size());
    for (qsizetype i = 0; i < from.size(); ++i)
        to.push_back(index(*rowOf(ids[static_cast<std::size_t>(i)]), from[i].column()));
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT sortOrderChanged();
    Q_EMIT applied();
    // What was told meanwhile.
    applyPending();
}

const TransactionPtr& TrafficTableModel::transactionAt(int row) const
{
    assert(row >= 0 && static_cast<std::size_t>(row) < rows_.size());
    return rows_[static_cast<std::size_t>(row)]->transaction;
}

std::optional<int> TrafficTableModel::rowOf(const Uuid& id) const
{
    auto found = shown_.find(id);
    if (found == shown_.end())
        return std::nullopt;
    return indexOfRow(found->second);
}

bool TrafficTableModel::before(const Row& a, const Row& b) const
{
    return before(query_.sortOrder, a, b);
}

bool TrafficTableModel::before(const TrafficSortOrder& sortOrder, const Row& a, const Row& b)
{
    for (const TrafficSortComparator& c : sortOrder) {
        const std::weak_ordering order =
            TrafficQuery::compareBy(c.key, a.transaction, b.transaction);
        if (order != 0)
            return c.order == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    return a.sequence > b.sequence;
}

int TrafficTableModel::indexOfRow(const Row& row) const
{
    auto found =
        std::lower_bound(rows_.begin(), rows_.end(), &row, [this](const Row* a, const Row* b) {
            return before(*a, *b);
        });
    assert(found != rows_.end() && (*found)->sequence == row.sequence);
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
    // The pool is reading the rows; sorted() comes back here.
    if (sortingTo_)
        return;
    if (needsRebuild_) {
        rebuild();
        return;
    }
    if (pendingInserted_.empty() && pendingReplaced_.empty() && pendingRemoved_.empty() &&
        (shownBySequence_.empty() || shownBySequence_.begin()->first >= oldestStored_))
        return;
    applyBatch();
}

void TrafficTableModel::rebuild()
{
    // Pages of this size keep a read of a large list from holding whatever answers it for long.
    constexpr std::size_t kPage = 2048;
    beginResetModel();
    const TrafficQuery& current = list_.query();
    query_.filter = current.filter;
    query_.focusedOnly = current.focusedOnly;
    query_.hideTunnels = current.hideTunnels;
    query_.onDisk = current.onDisk;
    rows_.clear();
    shown_.clear();
    shownBySequence_.clear();
    oldestStored_ = 0;
    for (std::size_t from = 0;; from += kPage) {
        std::vector<StoreEntry> page = store_.rows(query_, from, kPage);
        for (StoreEntry& entry : page) {
            const Uuid id = entry.transaction->id;
            auto [shown, added] =
                shown_.emplace(id, Row{std::move(entry.transaction), entry.sequence, {}});
            shownBySequence_.emplace(entry.sequence, id);
            rows_.push_back(&shown->second);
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

void TrafficTableModel::resort()
{
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList from = persistentIndexList();
    std::vector<Uuid> ids;
    ids.reserve(static_cast<std::size_t>(from.size()));
    for (const QModelIndex& index : from)
        ids.push_back(rows_[static_cast<std::size_t>(index.row())]->transaction->id);
    std::sort(
        rows_.begin(), rows_.end(), [this](const Row* a, const Row* b) { return before(*a, *b); });
    QModelIndexList to;
    to.reserve(from.size());
    for (qsizetype i = 0; i < from.size(); ++i)
        to.push_back(index(*rowOf(ids[static_cast<std::size_t>(i)]), from[i].column()));
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT sortOrderChanged();
    Q_EMIT applied();
}

void TrafficTableModel::applyBatch()
{
    std::vector<int> removals;
    std::vector<Row> additions;
    std::vector<Uuid> changed;
    // A forgotten row leaves the map at once but lives on (its node held here) until the
    // removals below take its pointer out of the list, which is searched meanwhile.
    std::vector<std::unordered_map<Uuid, Row>::node_type> dropped;
    auto forget = [this, &removals, &dropped](std::unordered_map<Uuid, Row>::iterator shown) {
        removals.push_back(indexOfRow(shown->second));
        shownBySequence_.erase(shown->second.sequence);
        dropped.push_back(shown_.extract(shown));
    };

    // Evicted rows are the oldest ones, below the arrival number of the oldest stored entry.
    while (!shownBySequence_.empty() && shownBySequence_.begin()->first < oldestStored_)
        forget(shown_.find(shownBySequence_.begin()->second));
    for (std::uint64_t sequence : pendingRemoved_) {
        if (auto shown = shownBySequence_.find(sequence); shown != shownBySequence_.end())
            forget(shown_.find(shown->second));
    }
    pendingRemoved_.clear();

    for (auto& [sequence, entry] : pendingReplaced_) {
        if (sequence < oldestStored_)
            continue; // evicted again within this turn
        const bool show = query_.matches(entry);
        const Uuid id = entry.transaction->id;
        auto found = shown_.find(id);
        if (found != shown_.end()) {
            if (show && query_.sameSortKeys(found->second.transaction, entry.transaction)) {
                // The row the table lists is this one: the list holds pointers to it.
                found->second.transaction = std::move(entry.transaction);
                found->second.cells.reset();
                changed.push_back(id);
                continue;
            }
            forget(found);
        }
        // An update can bring a row into the filter (a search for a status code).
        if (show)
            additions.push_back(Row{std::move(entry.transaction), sequence, {}});
    }
    for (auto& [sequence, entry] : pendingInserted_) {
        if (sequence < oldestStored_)
            continue; // evicted within this turn
        if (auto found = shown_.find(entry.transaction->id); found != shown_.end())
            forget(found);
        if (query_.matches(entry))
            additions.push_back(Row{std::move(entry.transaction), sequence, {}});
    }
    pendingInserted_.clear();
    pendingReplaced_.clear();

    removeIndices(std::move(removals));
    insertSorted(std::move(additions));
    // One change per run of neighbouring rows, so a row far from the others does not make the
    // view repaint everything between them.
    std::vector<int> changedRows;
    changedRows.reserve(changed.size());
    for (const Uuid& id : changed)
        changedRows.push_back(*rowOf(id));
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

void TrafficTableModel::insertSorted(std::vector<Row> rows)
{
    if (rows.empty())
        return;
    auto less = [this](const Row* a, const Row* b) { return before(*a, *b); };
    // The rows go to their one home first (node addresses hold while the map grows); the list
    // holds pointers to them, so an insert moves 8 bytes per row behind it, not the rows.
    std::vector<const Row*> added;
    added.reserve(rows.size());
    for (Row& row : rows) {
        const Uuid id = row.transaction->id;
        const std::uint64_t sequence = row.sequence;
        auto [shown, inserted] = shown_.emplace(id, std::move(row));
        assert(inserted);
        shownBySequence_.emplace(sequence, id);
        added.push_back(&shown->second);
    }
    std::sort(added.begin(), added.end(), less);
    std::vector<std::size_t> points;
    points.reserve(added.size());
    for (const Row* row : added)
        points.push_back(static_cast<std::size_t>(
            std::lower_bound(rows_.begin(), rows_.end(), row, less) - rows_.begin()));
    // New rows that land between the same two old rows go in one insert; the groups are
    // inserted from the bottom up so the earlier insertion points hold.
    for (std::size_t end = added.size(); end > 0;) {
        std::size_t begin = end - 1;
        while (begin > 0 && points[begin - 1] == points[end - 1])
            --begin;
        const auto point = static_cast<int>(points[end - 1]);
        beginInsertRows({}, point, point + static_cast<int>(end - begin) - 1);
        rows_.insert(rows_.begin() + point,
                     added.begin() + static_cast<std::ptrdiff_t>(begin),
                     added.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        end = begin;
    }
}

} // namespace qg
