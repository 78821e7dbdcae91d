#pragma once

#include "Model/ReleasedBodies.h"
#include "Model/TrafficFilter.h"
#include "Model/TrafficQuery.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qg {

class SessionInbox;

// A request host seen in this run, for the focus view.
struct SeenHost
{
    std::string host;
    std::int64_t count = 0;
    bool encrypted = false; // some transaction to it was an undecrypted tunnel

    friend bool operator==(const SeenHost&, const SeenHost&) = default;
};

// What one apply(), import or clear did to the stored list, with the rows themselves.
struct SessionChange
{
    // New entries, oldest first: each at position 0 as it came, so the last one is the newest.
    std::vector<StoreEntry> inserted;
    // Entries stored before the change whose value changed in place (position unchanged), in
    // arrival order; an entry both inserted and changed is only in inserted.
    std::vector<StoreEntry> replaced;
    // Entries stored before the change dropped from the end to keep the limit: every arrival
    // number below oldestSequence is gone.
    std::size_t evicted = 0;
    std::uint64_t oldestSequence = 0;
    // Entries now stored.
    std::size_t stored = 0;
    // Everything went (clear()); arrival numbers start again at 0.
    bool cleared = false;
    // Arrival numbers of the entries remove() took out.
    std::vector<std::uint64_t> removed;
};

// The transactions captured in this run, newest first, at most kLimit of them (every one while
// the session is kept on disk: setUnlimited()), the traffic list's selection and the hosts seen
// so far. The store itself never touches the disk; the session on disk tells it which finished
// records are durable (keepOnDisk()), and it then holds only their summaries.
//
// The request and response bodies the entries hold are bounded too (bodyByteBound()): past it,
// the oldest entries' bodies are released, first come first released, until the total is back
// under it. Such an entry keeps its row, heads, status and the sizes its bodies had; its record
// carries the mark (releasedBodies()) and is told as a replaced row like any other change.
//
// Main thread only (other threads reach it through inbox()): proxy events come in batches, in the
// order the proxy reported them. Each batch, import and clear is told to lists as one SessionChange
// that carries the rows themselves, so a list follows the store without asking it back.
//
// Storage is in arrival order (oldest at the front of a deque) with a running sequence number
// per entry, so a new transaction is a push at the back and an eviction a pop at the front, and
// an id's position (0 = newest) is derived from its sequence number: no per-event rebuild of an
// id-to-position table.
class SessionStore final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionStore)
    Q_PROPERTY(int count READ count NOTIFY transactionsChanged)
    Q_PROPERTY(std::optional<qg::Uuid> selectedID READ selectedID WRITE setSelectedID NOTIFY
                   selectedIDChanged)

  public:
    static constexpr std::size_t kLimit = 5000;
    static constexpr std::size_t kDefaultBodyByteBound = std::size_t(1) << 30;

    explicit SessionStore(std::size_t bodyByteBound = kDefaultBodyByteBound,
                          QObject* parent = nullptr);
    ~SessionStore() override;

    // Applies the events in order, then tells one change for all of them.
    // started: the transaction goes to position 0 and the oldest beyond kLimit are dropped.
    // updated: replaces the stored value in place; one that is no longer stored (evicted,
    // cleared, start never seen) comes back at position 0 without trimming.
    // A repeated started for a stored id replaces it in place, so ids stay unique.
    // messages: a WebSocket's new messages (and its 101) added to the stored value, in place;
    // the batch's messages of one socket are added together, with one copy of the value.
    void apply(std::vector<HTTPTransactionEvent>&& batch);
    // The same over records already shared: the inbox makes each record once and hands the
    // same immutable value to the session on disk and to the store.
    struct SharedEvent
    {
        HTTPTransactionEvent::Type type = HTTPTransactionEvent::Type::started;
        TransactionPtr transaction;
    };
    void apply(std::vector<SharedEvent>&& batch);
    // A batch of one.
    void apply(const HTTPTransactionEvent& event);
    void apply(HTTPTransactionEvent&& event);

    // Adds finished transactions read from a file (a HAR) as history: in the given order, the
    // last one ending up newest, marked as imported, then the oldest beyond kLimit are dropped.
    // In-flight values are skipped. Returns how many were stored.
    std::size_t importTransactions(std::vector<HTTPTransaction> transactions);
    // The stored transaction came from importTransactions().
    bool isImported(const Uuid& id) const;

    // The stored transaction with that id, or null.
    TransactionPtr transaction(const std::optional<Uuid>& id) const;
    // The stored entry with that id, as a change would carry it.
    std::optional<StoreEntry> entry(const Uuid& id) const;
    // Position of a stored id, 0 being the newest.
    std::optional<std::size_t> position(const Uuid& id) const;
    // The arrival number of a stored id (StoreEntry::sequence).
    std::optional<std::uint64_t> sequenceOf(const Uuid& id) const;

    // Where other threads leave events for this store.
    SessionInbox& inbox() noexcept { return *inbox_; }

    // Empties the list and the selection.
    void clear();
    // How many transactions the limit pushed out since the store was last empty: the list then
    // holds only the latest kLimit of this run.
    std::uint64_t evictedCount() const noexcept { return evictedSinceClear_; }
    // The request and response body bytes the stored entries hold, each entry's bodies counted
    // once with its latest value; never above bodyByteBound() once a change has been told.
    std::size_t bodyBytes() const noexcept { return bodyBytes_; }
    std::size_t bodyByteBound() const noexcept { return bodyByteBound_; }
    // How many entries had their bodies released since the store was last empty.
    std::uint64_t releasedCount() const noexcept { return releasedSinceClear_; }
    // No limit on the count while the session is kept on disk; off again, the next start trims
    // the list back to kLimit.
    // On, the id index is made room for kIndexReserved entries at once: growing it rehashes
    // every id in one go, 20 ms at 200,000 and several times that near a million, on the main
    // thread; the room costs 8 bytes per reserved entry.
    void setUnlimited(bool on);
    static constexpr std::size_t kIndexReserved = std::size_t(1) << 20;
    bool isUnlimited() const noexcept { return unlimited_; }
    // These records are durable in the session on disk with their final value: each stored,
    // finished one is replaced by its summary (summaryKeptOnDisk()), told as a replaced row, so
    // that its heads and bodies are held by the disk alone. Ids not stored, in flight or
    // imported are left as they are. At most kKeepPerTurn ids are taken now and as many in each
    // later event-loop turn: a commit makes tens of thousands durable at once, and swapping them
    // all (and the lists' following) in one turn held the main thread for 80 ms and more.
    void keepOnDisk(const std::vector<Uuid>& ids);
    static constexpr std::size_t kKeepPerTurn = 1024;
    // Takes one finished transaction out of the list (and out of the selection), told as a
    // change of its own. Refused (false) for an id not stored and for one in flight, whose next
    // event would only bring it back.
    bool remove(const Uuid& id);

    int count() const noexcept
    {
        ++reads_;
        return static_cast<int>(entries_.size());
    }
    std::size_t size() const noexcept
    {
        ++reads_;
        return entries_.size();
    }
    // The transaction at a position, 0 being the newest; position < size(). A summary row's
    // record is made for the call.
    TransactionPtr at(std::size_t position) const;
    // Every stored transaction, newest first.
    std::vector<TransactionPtr> transactions() const;

    // One stored entry as a list filters it away from the main thread: a summary row or the
    // shared record, without its search key.
    struct SnapshotRow
    {
        TransactionPtr transaction; // null for a summary row
        const SummaryRow* summary = nullptr;
        std::uint64_t sequence = 0;
        bool imported = false;
    };
    // Every stored entry, oldest first (40 bytes each; the summary rows point into
    // summaryRows(), which the reader keeps).
    std::vector<SnapshotRow> snapshot() const;

    // The stored transactions the query matches, in its sort order, from the from-th on, at most
    // count of them: a list reads its rows page by page.
    std::vector<StoreEntry>
    rows(const TrafficQuery& query, std::size_t from, std::size_t count) const;
    // The stored transaction with that id is one the query matches; false for an id not stored.
    bool matches(const TrafficQuery& query, const Uuid& id) const;
    // Completions of the term typed at the end of the search text, from the stored traffic.
    TrafficFilter::Completion searchCompletions(const QString& text) const;
    // One entry per distinct request host (exact text), largest count first.
    std::vector<SeenHost> seenHosts() const;

    std::optional<Uuid> selectedID() const { return selectedID_; }
    void setSelectedID(const std::optional<Uuid>& id);

    // The set the summary rows of changes and lookups point into; a list holding such rows keeps
    // it, since a clear() starts a new one.
    std::shared_ptr<const SummaryRows> summaryRows() const noexcept { return summaries_; }

    // How many times the stored entries were read through the methods above (the count, a
    // lookup, a list): lets a test show that a list follows changes without asking back.
    std::uint64_t reads() const noexcept { return reads_; }

  signals:
    // Once per apply(), importTransactions() that stored something, and clear(), followed by
    // transactionsChanged(). Only for direct connections: the change is not copied.
    void changed(const qg::SessionChange& change);
    // After every apply(), import and clear().
    void transactionsChanged();
    void selectedIDChanged();

  private:
    // Stores one value; a stored id keeps its place, and its sequence number goes to replaced.
    // Returns true for a new entry.
    bool store(TransactionPtr transaction, bool imported, std::vector<std::uint64_t>& replaced);
    // The batch's messages events added to their stored transactions; nothing for one no longer
    // (or not yet) stored, whose final update brings every message anyway.
    void addMessages(const std::vector<SharedEvent>& batch, std::vector<std::uint64_t>& replaced);
    // Swaps up to kKeepPerTurn of the waiting ids for summaries and tells it; the rest wait for
    // the next turn.
    void keepSome();
    // Drops the oldest entries beyond kLimit.
    void trim();
    // Releases the oldest entries' bodies until bodyBytes_ is within the bound; their sequence
    // numbers go to replaced.
    void release(std::vector<std::uint64_t>& replaced);
    // Takes an entry's bodies into the total, or out of it.
    void count(const StoreEntry& entry);
    void uncount(const StoreEntry& entry);
    // Tells what changed since the store held storedBefore entries and its first new sequence
    // number was firstNew.
    void
    tell(std::size_t storedBefore, std::uint64_t firstNew, std::vector<std::uint64_t>& replaced);

    // Where the stored entry with that sequence number sits. Numbers run on without gaps until a
    // remove(); past one, the entries behind it sit one place lower, found by a binary search.
    std::size_t indexOf(std::uint64_t sequence) const noexcept;
    // How many stored entries have sequence numbers below sequence.
    std::size_t countBelow(std::uint64_t sequence) const noexcept;

    std::deque<StoreEntry> entries_;  // oldest first, sequence numbers rising
    std::uint64_t firstSequence_ = 0; // sequence number of entries_.front()
    std::uint64_t evictedSinceClear_ = 0;
    std::uint64_t nextSequence_ = 0; // the number the next new entry gets
    const std::size_t bodyByteBound_;
    std::size_t bodyBytes_ = 0;
    bool unlimited_ = false;
    std::uint64_t releasedSinceClear_ = 0;
    // No entry with a lower sequence number holds a body: a release starts its walk here.
    std::uint64_t releaseFrom_ = 0;
    // Ids are random (version 4): folding the two halves is hash enough, and still spreads
    // ids that differ only at one end.
    struct IdHash
    {
        std::size_t operator()(const Uuid& id) const noexcept
        {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            std::memcpy(&low, id.octets().data(), sizeof low);
            std::memcpy(&high, id.octets().data() + sizeof low, sizeof high);
            return static_cast<std::size_t>(low ^ high);
        }
    };
    std::unordered_map<Uuid, std::uint64_t, IdHash> index_;
    // The rows of the entries kept on disk (StoreEntry::summary), which hold no record.
    std::shared_ptr<SummaryRows> summaries_;

    // Durable ids keepOnDisk() has not taken yet, oldest first.
    std::deque<Uuid> toKeep_;
    bool keepQueued_ = false;

    std::optional<Uuid> selectedID_;
    mutable std::uint64_t reads_ = 0;
    std::unique_ptr<SessionInbox> inbox_;
};

} // namespace qg
