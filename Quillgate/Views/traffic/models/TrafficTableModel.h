#pragma once

#include "Model/SessionStore.h"
#include "Model/TrafficList.h"

#include <QAbstractTableModel>
#include <QFuture>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qg {

// The rows of the traffic table: the stored transactions its query matches, in the sort order.
//
// Main thread only. The store's changes carry the rows they touch; they are gathered over one
// event-loop turn (a zero-interval single-shot timer) and applied together as row removals,
// inserts at the sorted position and data changes, testing each row against the query here, so
// a burst of events costs the view one update, per-turn work follows the batch, not the number
// of rows, and the store is never asked about a change it told. Only a change of the search
// text or the switches (a user action) and a clear rebuild the rows, read from the store page by
// page, with a reset.
class TrafficTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficTableModel)

  public:
    enum Column {
        statusColumn,
        methodColumn,
        hostColumn,
        pathColumn,
        timeColumn,
        sizeColumn,
        columnCount_,
    };

    enum Role {
        // The row's TransactionPtr.
        TransactionRole = Qt::UserRole + 1,
        // The badge's ColorRole, as an int (status column).
        BadgeColorRole,
        // The request host is in the focus list (host column shows the scope symbol).
        FocusedRole,
        // Served by a mock rule (path column shows the masks symbol).
        MockedRole,
        // An undecrypted tunnel (path column shows its explanation in the secondary style).
        TunnelRole,
        // Became a WebSocket (path column shows the two-way arrows).
        WebSocketRole,
        // "Replayed from {time} {method} {path}" for a replay, empty for any other (path column
        // shows the play symbol with this text as its tooltip).
        ReplayedRole,
    };
    // The replay mark of a transaction, empty when it is none; set by the owner of the marks.
    using ReplayMarks = std::function<QString(const Uuid&)>;

    static constexpr TrafficSortComparator kInitialComparator = TrafficQuery::kNewestFirst;

    explicit TrafficTableModel(TrafficList& list,
                               TrafficSortOrder sortOrder = {kInitialComparator},
                               QObject* parent = nullptr);
    ~TrafficTableModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant
    headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Makes the column's key the first comparator in the given direction. A list of
    // kSortOffThreadFrom rows or more is sorted on the pool, over the rows as they are; until the
    // sorted list comes back (applied in one step), the changes told meanwhile wait, and are
    // merged right after.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    static constexpr std::size_t kSortOffThreadFrom = 20000;
    // A sort runs on the pool.
    bool isSorting() const noexcept { return sortingTo_.has_value(); }
    // A new search text or switch over a store of kSortOffThreadFrom entries or more is tested
    // on the pool, over a snapshot of the store, and applied in one reset; the changes told
    // meanwhile wait, and are merged right after. A query the session on disk answers is tested
    // there too, against a copy of what that search has found so far; the answers the test
    // remembers join the search's own when the result comes back, and what the search finds
    // meanwhile is tested again here after it.
    bool isFiltering() const noexcept { return awaitingFilter_; }

    // A click on a column header: its key becomes the first comparator (ascending), or, when it
    // already is, its direction reverses.
    void chooseColumn(int column);
    // The order asked for last (the rows follow once a sort on the pool is back).
    const TrafficSortOrder& sortOrder() const noexcept
    {
        return sortAgain_ ? *sortAgain_ : sortingTo_ ? *sortingTo_ : query_.sortOrder;
    }
    static TrafficSortKey keyOf(int column) noexcept;

    // The transaction shown in a row (0 <= row < rowCount()); for a row kept on disk, its
    // summary's record, made when the row is first drawn or asked for.
    TransactionPtr transactionAt(int row) const;
    // The row showing that id, if it is shown (logarithmic).
    std::optional<int> rowOf(const Uuid& id) const;

    // Applies what is pending now instead of at the end of the turn (tests, the bench).
    void applyPending();

    void setReplayMarks(ReplayMarks marks) { replayMarks_ = std::move(marks); }
    // A transaction became known as a replay: its path cell is drawn again, if it is shown.
    void replayMarked(const Uuid& id);

  signals:
    // After every batch, rebuild and re-sort; the rows match the store again.
    void applied();
    void sortOrderChanged();

  private:
    // A row's texts, made when the row is first drawn and dropped when its transaction changes:
    // a repaint of a streaming table then draws what is already made. Kept for the rows drawn
    // lately only (at most kCellsKept), not per row.
    struct Cells
    {
        QString texts[columnCount_];
        // The record drawn: the row's own, or the one made from its summary.
        TransactionPtr record;
    };
    static constexpr std::size_t kCellsKept = 2048;
    // A row is its arrival number in the store; the value it was sorted by sits in slots_.
    using Sequence = std::uint64_t;
    // The value a row was sorted by: its record while the store holds one, else its summary
    // row (8 bytes, in the store's SummaryRows, which summaryRows_ keeps).
    struct Slot
    {
        TransactionPtr whole;
        const SummaryRow* summary = nullptr;

        explicit operator bool() const noexcept { return whole || summary; }
        const Uuid& id() const noexcept { return whole ? whole->id : summary->id; }
        TrafficSortKeys keys() const
        {
            return whole ? TrafficSortKeys::of(whole) : TrafficSortKeys::of(*summary);
        }
        static Slot of(StoreEntry&& entry)
        {
            // A summary row is what the table keeps: the record a lookup made for it goes.
            if (entry.summary)
                return Slot{nullptr, entry.summary};
            return Slot{std::move(entry.transaction), nullptr};
        }
    };
    const Cells& cellsOf(Sequence row) const;
    TransactionPtr recordOf(Sequence row) const;
    // The value a shown row was last sorted and drawn with (empty for a number not shown).
    const Slot& valueOf(Sequence sequence) const noexcept;
    Slot& slotOf(Sequence sequence);
    bool before(Sequence a, Sequence b) const;
    static bool before(
        const TrafficSortOrder& sortOrder, const Slot& a, Sequence sa, const Slot& b, Sequence sb);
    int indexOfRow(Sequence row) const;
    // The persistent indexes' rows as arrival numbers, then back to rows once rows_ is reordered.
    std::vector<Sequence> persistentRows() const;
    void movePersistentRows(const QModelIndexList& from, const std::vector<Sequence>& rows);
    void schedule();
    void take(const SessionChange& change);
    void rebuild();
    // What a filter on the pool hands back: the rows in order, and their values by number.
    struct Filtered
    {
        std::vector<Sequence> rows;
        std::deque<Slot> values;
        Sequence valuesFrom = 0;
        std::shared_ptr<DiskMatches> remembered; // the copy the pool answered with, if any
    };
    void filterOnPool();
    void filtered(Filtered result);
    void resort();
    void resortTo(TrafficSortOrder order);
    void sortOnPool();
    void sorted(std::vector<Sequence> rows);
    void applyBatch();
    void removeIndices(std::vector<int> indices);
    void insertSorted(std::vector<Sequence> rows);

    TrafficList& list_;
    SessionStore& store_;
    ReplayMarks replayMarks_;
    // The list's switches and search text as of the last rebuild, with this table's order.
    TrafficQuery query_;
    // The shown rows in order, as arrival numbers: 8 bytes a row. A deque, so an insert near
    // the top (where new rows land) moves only the rows above it, not the whole list.
    std::deque<Sequence> rows_;
    // The values of the shown rows by arrival number (slots_[s - slotsFrom_]; null where the
    // entry is not shown). Arrival numbers are dense, so this replaces a map from id and one
    // from number with 16 bytes per stored entry that share the store's record. The table
    // applies a change one turn after the store made it, so it holds the value it sorted by
    // until then instead of reading the store's newer one. Evictions pop the front.
    std::deque<Slot> slots_;
    Sequence slotsFrom_ = 0;
    // The store's summary rows that slots_ point into, kept past a clear() until the rebuild.
    std::shared_ptr<const SummaryRows> summaryRows_;
    // Cells of the rows drawn lately, by arrival number.
    mutable std::unordered_map<Sequence, Cells> cells_;

    // Told but not applied yet, by arrival number; a later value of the same entry replaces an
    // earlier one.
    std::map<std::uint64_t, StoreEntry> pendingInserted_;
    std::map<std::uint64_t, StoreEntry> pendingReplaced_;
    // Arrival numbers of entries the store took out one by one (a row the user deleted).
    std::vector<std::uint64_t> pendingRemoved_;
    // Every arrival number below it has left the store.
    std::uint64_t oldestStored_ = 0;
    bool needsRebuild_ = false;
    QTimer flushTimer_;
    // The order a sort on the pool is making, and a newer one asked for meanwhile (which starts
    // over once it is back). The pool reads the rows (their records and numbers), so nothing
    // changes them until it is back; the destructor waits for it.
    std::optional<TrafficSortOrder> sortingTo_;
    std::optional<TrafficSortOrder> sortAgain_;
    QFuture<std::vector<Sequence>> sorting_;
    // A rebuild running on the pool (filterOnPool()); the rows shown stay as they are until it
    // is back.
    QFuture<Filtered> filtering_;
    bool awaitingFilter_ = false;
};

} // namespace qg

Q_DECLARE_METATYPE(qg::TransactionPtr)
