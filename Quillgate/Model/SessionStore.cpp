#include "Model/SessionStore.h"

#include "Model/RetiredRecords.h"
#include "Model/SessionInbox.h"

#include <QTimer>
#include <algorithm>
#include <cassert>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qg {

namespace {

std::size_t bodyBytesOf(const HTTPTransaction& t) noexcept
{
    return t.request.body.size() + (t.response ? t.response->body.size() : 0);
}

// What the store's lookups hand out: the entry with a record, made for a summary row.
StoreEntry withRecord(const StoreEntry& entry)
{
    StoreEntry copy = entry;
    if (!copy.transaction)
        copy.transaction = SummaryRows::record(*copy.summary);
    return copy;
}

} // namespace

SessionStore::SessionStore(std::size_t bodyByteBound, QObject* parent)
    : QObject(parent), bodyByteBound_(bodyByteBound), summaries_(std::make_shared<SummaryRows>()),
      inbox_(std::make_unique<SessionInbox>(*this))
{
}

SessionStore::~SessionStore() = default;

void SessionStore::apply(const HTTPTransactionEvent& event)
{
    apply(HTTPTransactionEvent(event));
}

void SessionStore::apply(HTTPTransactionEvent&& event)
{
    std::vector<HTTPTransactionEvent> batch;
    batch.push_back(std::move(event));
    apply(std::move(batch));
}

void SessionStore::apply(std::vector<HTTPTransactionEvent>&& batch)
{
    std::vector<SharedEvent> shared;
    shared.reserve(batch.size());
    for (HTTPTransactionEvent& event : batch)
        shared.push_back(
            {event.type, std::make_shared<const HTTPTransaction>(std::move(event.transaction))});
    apply(std::move(shared));
}

void SessionStore::apply(std::vector<SharedEvent>&& batch)
{
    if (batch.empty())
        return;
    const std::size_t storedBefore = entries_.size();
    const std::uint64_t firstNew = nextSequence_;
    std::vector<std::uint64_t> replaced;
    for (SharedEvent& event : batch) {
        if (event.type == HTTPTransactionEvent::Type::messages)
            continue; // added below, after the starts they belong to
        const bool isNew = store(std::move(event.transaction), false, replaced);
        // Only a start trims: an update that brings back an evicted transaction may leave one
        // extra until the next start.
        if (isNew && event.type == HTTPTransactionEvent::Type::started)
            trim();
    }
    addMessages(batch, replaced);
    release(replaced);
    tell(storedBefore, firstNew, replaced);
}

void SessionStore::addMessages(const std::vector<SharedEvent>& batch,
                               std::vector<std::uint64_t>& replaced)
{
    // Each socket's batches gathered in order: one copy of the stored value per socket and
    // drain, however many loop turns the drain spans. No messages event of a socket follows its
    // final update, so gathering never moves messages past it.
    std::unordered_map<Uuid, std::vector<const HTTPTransaction*>> bySocket;
    std::vector<Uuid> order;
    for (const SharedEvent& event : batch) {
        if (event.type != HTTPTransactionEvent::Type::messages || !event.transaction ||
            !event.transaction->webSocket)
            continue;
        auto [at, isFirst] = bySocket.try_emplace(event.transaction->id);
        if (isFirst)
            order.push_back(event.transaction->id);
        at->second.push_back(event.transaction.get());
    }
    for (const Uuid& id : order) {
        const auto slot = index_.find(id);
        if (slot == index_.end())
            continue;
        const StoreEntry& entry = entries_[indexOf(slot->second)];
        if (entry.summary)
            continue; // kept on disk, so final
        const HTTPTransaction& stored = *entry.transaction;
        if (stored.completedAt)
            continue; // already final, with every message
        const auto& batches = bySocket.at(id);
        HTTPTransaction next = stored;
        if (!next.response)
            next.response = batches.front()->response;
        if (!next.webSocket) {
            next.webSocket = WebSocketTrace{};
            next.webSocket->perMessageDeflate = batches.front()->webSocket->perMessageDeflate;
        }
        for (const HTTPTransaction* more : batches)
            next.webSocket->messages.insert(next.webSocket->messages.end(),
                                            more->webSocket->messages.begin(),
                                            more->webSocket->messages.end());
        store(std::make_shared<const HTTPTransaction>(std::move(next)), false, replaced);
    }
}

bool SessionStore::store(TransactionPtr transaction,
                         bool imported,
                         std::vector<std::uint64_t>& replaced)
{
    // One hash per value: the slot is claimed for a new entry and kept for a stored one.
    const std::uint64_t next = nextSequence_;
    auto [slot, isNew] = index_.try_emplace(transaction->id, next);
    std::string key = TrafficFilter::searchKeyOf(*transaction);
    if (!isNew) {
        // An update keeps its place; so does a repeated start, which keeps ids unique.
        StoreEntry& entry = entries_[indexOf(slot->second)];
        uncount(entry);
        entry.searchKey = std::move(key);
        entry.transaction = std::move(transaction);
        entry.summary = nullptr;
        entry.imported = imported;
        count(entry);
        // New bodies behind the release walk's start: the next walk begins at them.
        if (entry.sequence < releaseFrom_ && bodyBytesOf(*entry.transaction) > 0)
            releaseFrom_ = entry.sequence;
        replaced.push_back(slot->second);
        return false;
    }
    entries_.push_back(StoreEntry{std::move(transaction), std::move(key), next, imported});
    count(entries_.back());
    if (entries_.size() == 1)
        firstSequence_ = next;
    ++nextSequence_;
    return true;
}

void SessionStore::trim()
{
    if (unlimited_)
        return;
    while (entries_.size() > kLimit) {
        index_.erase(entries_.front().id());
        uncount(entries_.front());
        entries_.pop_front();
        firstSequence_ = entries_.front().sequence;
        ++evictedSinceClear_;
    }
}

void SessionStore::release(std::vector<std::uint64_t>& replaced)
{
    std::size_t i = countBelow(releaseFrom_);
    for (; bodyBytes_ > bodyByteBound_ && i < entries_.size(); ++i) {
        StoreEntry& entry = entries_[i];
        if (!entry.transaction || bodyBytesOf(*entry.transaction) == 0)
            continue;
        uncount(entry);
        entry.transaction = withBodiesReleased(*entry.transaction);
        ++releasedSinceClear_;
        replaced.push_back(entry.sequence);
    }
    // Every entry the walk passed holds no body any more.
    releaseFrom_ = i < entries_.size() ? entries_[i].sequence : nextSequence_;
}

void SessionStore::setUnlimited(bool on)
{
    unlimited_ = on;
    if (on)
        index_.reserve(kIndexReserved);
}

void SessionStore::keepOnDisk(const std::vector<Uuid>& ids)
{
    toKeep_.insert(toKeep_.end(), ids.begin(), ids.end());
    if (!keepQueued_)
        keepSome();
}

void SessionStore::keepSome()
{
    keepQueued_ = false;
    const std::size_t n = std::min(toKeep_.size(), kKeepPerTurn);
    std::vector<Uuid> ids(toKeep_.begin(), toKeep_.begin() + static_cast<std::ptrdiff_t>(n));
    toKeep_.erase(toKeep_.begin(), toKeep_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!toKeep_.empty()) {
        keepQueued_ = true;
        QTimer::singleShot(0, this, &SessionStore::keepSome);
    }
    std::vector<std::uint64_t> replaced;
    // Where the store held the last reference, the heads and bodies go here: freed on the pool.
    std::vector<TransactionPtr> retired;
    retired.reserve(ids.size());
    for (const Uuid& id : ids) {
        auto found = index_.find(id);
        if (found == index_.end())
            continue;
        StoreEntry& entry = entries_[indexOf(found->second)];
        if (entry.imported || entry.summary || entry.transaction->state.isInFlight())
            continue;
        uncount(entry);
        entry.summary = summaries_->add(entry.transaction);
        retired.push_back(std::move(entry.transaction));
        entry.transaction = nullptr;
        std::string().swap(entry.searchKey);
        replaced.push_back(entry.sequence);
    }
    retireOnPool(std::move(retired));
    if (replaced.empty())
        return;
    tell(entries_.size(), nextSequence_, replaced);
}

void SessionStore::count(const StoreEntry& entry)
{
    if (entry.transaction)
        bodyBytes_ += bodyBytesOf(*entry.transaction);
}

void SessionStore::uncount(const StoreEntry& entry)
{
    if (entry.transaction)
        bodyBytes_ -= bodyBytesOf(*entry.transaction);
}

std::size_t SessionStore::indexOf(std::uint64_t sequence) const noexcept
{
    const auto guess = static_cast<std::size_t>(sequence - firstSequence_);
    if (guess < entries_.size() && entries_[guess].sequence == sequence)
        return guess;
    return countBelow(sequence);
}

std::size_t SessionStore::countBelow(std::uint64_t sequence) const noexcept
{
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), sequence, [](const StoreEntry& entry, std::uint64_t s) {
            return entry.sequence < s;
        });
    return static_cast<std::size_t>(found - entries_.begin());
}

void SessionStore::tell(std::size_t storedBefore,
                        std::uint64_t firstNew,
                        std::vector<std::uint64_t>& replaced)
{
    SessionChange change;
    change.oldestSequence = entries_.empty() ? nextSequence_ : firstSequence_;
    // New entries have the numbers from firstNew on, so the ones below it are the entries that
    // were stored before; those missing now were evicted.
    const std::size_t oldKept = countBelow(firstNew);
    change.evicted = storedBefore - oldKept;
    change.stored = entries_.size();
    for (std::size_t i = oldKept; i < entries_.size(); ++i)
        change.inserted.push_back(entries_[i]);
    // Entries made in this change are told once, with their last value, as inserted.
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    for (std::uint64_t s : replaced) {
        if (s >= firstSequence_ && s < firstNew)
            change.replaced.push_back(entries_[indexOf(s)]);
    }
    Q_EMIT changed(change);
    Q_EMIT transactionsChanged();
}

std::size_t SessionStore::importTransactions(std::vector<HTTPTransaction> transactions)
{
    const std::size_t storedBefore = entries_.size();
    const std::uint64_t firstNew = nextSequence_;
    std::vector<std::uint64_t> replaced;
    std::size_t stored = 0;
    for (HTTPTransaction& value : transactions) {
        if (value.state.isInFlight())
            continue;
        store(std::make_shared<const HTTPTransaction>(std::move(value)), true, replaced);
        ++stored;
    }
    if (stored == 0)
        return 0;
    // A file larger than the limit keeps its newest entries, like a long capture.
    trim();
    release(replaced);
    tell(storedBefore, firstNew, replaced);
    return stored;
}

bool SessionStore::isImported(const Uuid& id) const
{
    ++reads_;
    auto found = index_.find(id);
    return found != index_.end() && entries_[indexOf(found->second)].imported;
}

TransactionPtr SessionStore::transaction(const std::optional<Uuid>& id) const
{
    ++reads_;
    if (!id)
        return nullptr;
    auto found = index_.find(*id);
    return found == index_.end() ? nullptr : entries_[indexOf(found->second)].record();
}

std::optional<StoreEntry> SessionStore::entry(const Uuid& id) const
{
    ++reads_;
    auto found = index_.find(id);
    if (found == index_.end())
        return std::nullopt;
    return withRecord(entries_[indexOf(found->second)]);
}

std::optional<std::size_t> SessionStore::position(const Uuid& id) const
{
    ++reads_;
    auto found = index_.find(id);
    if (found == index_.end())
        return std::nullopt;
    return entries_.size() - 1 - indexOf(found->second);
}

std::optional<std::uint64_t> SessionStore::sequenceOf(const Uuid& id) const
{
    ++reads_;
    auto found = index_.find(id);
    if (found == index_.end())
        return std::nullopt;
    return found->second;
}

void SessionStore::clear()
{
    // Ids of this session's past: none is stored any more.
    toKeep_.clear();
    entries_.clear();
    // Lists still holding rows of the old set keep it until they rebuild.
    summaries_ = std::make_shared<SummaryRows>();
    index_.clear();
    firstSequence_ = 0;
    evictedSinceClear_ = 0;
    nextSequence_ = 0;
    bodyBytes_ = 0;
    releasedSinceClear_ = 0;
    releaseFrom_ = 0;
    SessionChange change;
    change.cleared = true;
    Q_EMIT changed(change);
    Q_EMIT transactionsChanged();
    setSelectedID(std::nullopt);
}

bool SessionStore::remove(const Uuid& id)
{
    const auto found = index_.find(id);
    if (found == index_.end())
        return false;
    const std::size_t at = indexOf(found->second);
    if (!entries_[at].summary && entries_[at].transaction->state.isInFlight())
        return false;
    SessionChange change;
    change.removed.push_back(found->second);
    uncount(entries_[at]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    index_.erase(found);
    if (!entries_.empty())
        firstSequence_ = entries_.front().sequence;
    change.oldestSequence = entries_.empty() ? nextSequence_ : firstSequence_;
    change.stored = entries_.size();
    Q_EMIT changed(change);
    Q_EMIT transactionsChanged();
    if (selectedID_ == id)
        setSelectedID(std::nullopt);
    return true;
}

TransactionPtr SessionStore::at(std::size_t position) const
{
    ++reads_;
    assert(position < entries_.size());
    return entries_[entries_.size() - 1 - position].record();
}

std::vector<TransactionPtr> SessionStore::transactions() const
{
    ++reads_;
    std::vector<TransactionPtr> result;
    result.reserve(entries_.size());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        result.push_back(it->record());
    return result;
}

std::vector<StoreEntry>
SessionStore::rows(const TrafficQuery& query, std::size_t from, std::size_t count) const
{
    ++reads_;
    std::vector<const StoreEntry*> matching;
    matching.reserve(entries_.size());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (query.matches(*it))
            matching.push_back(&*it);
    }
    if (from >= matching.size())
        return {};
    // Arrival numbers break every tie, so each page is cut from the same total order; without
    // comparators that order is the store's own, which matching already has.
    const std::size_t end = std::min(matching.size(), from + std::min(count, matching.size()));
    if (!query.sortOrder.empty())
        std::partial_sort(
            matching.begin(),
            matching.begin() + static_cast<std::ptrdiff_t>(end),
            matching.end(),
            [&query](const StoreEntry* a, const StoreEntry* b) { return query.before(*a, *b); });
    std::vector<StoreEntry> page;
    page.reserve(end - from);
    for (std::size_t i = from; i < end; ++i)
        page.push_back(withRecord(*matching[i]));
    return page;
}

std::vector<SessionStore::SnapshotRow> SessionStore::snapshot() const
{
    ++reads_;
    std::vector<SnapshotRow> rows;
    rows.reserve(entries_.size());
    for (const StoreEntry& entry : entries_)
        rows.push_back({entry.transaction, entry.summary, entry.sequence, entry.imported});
    return rows;
}

bool SessionStore::matches(const TrafficQuery& query, const Uuid& id) const
{
    ++reads_;
    auto found = index_.find(id);
    return found != index_.end() && query.matches(entries_[indexOf(found->second)]);
}

TrafficFilter::Completion SessionStore::searchCompletions(const QString& text) const
{
    ++reads_;
    // A summary row's record holds, of what is completed, its host, method, scheme, status
    // and Content-Type, each shared across the rows: rows alike in those pointers make one
    // record counted as many times. Making a record per row took 130 ms of the main thread at
    // 200,000 rows.
    struct Alike
    {
        const std::string* host;
        const std::string* method;
        const std::string* scheme;
        const std::string* contentType;
        const std::string* contentTypeName;
        std::int32_t statusCode;
        bool hasResponse;
        bool operator==(const Alike&) const = default;
    };
    struct AlikeHash
    {
        std::size_t operator()(const Alike& a) const noexcept
        {
            std::size_t h = std::hash<std::int64_t>()(a.statusCode * 2 + a.hasResponse);
            for (const void* p : {static_cast<const void*>(a.host),
                                  static_cast<const void*>(a.method),
                                  static_cast<const void*>(a.scheme),
                                  static_cast<const void*>(a.contentType),
                                  static_cast<const void*>(a.contentTypeName)})
                h = h * 1000003u ^ std::hash<const void*>()(p);
            return h;
        }
    };
    std::vector<TrafficFilter::CountedTransaction> counted;
    std::unordered_map<Alike, std::size_t, AlikeHash> groupOf;
    for (const StoreEntry& entry : entries_) {
        if (!entry.summary) {
            counted.push_back({entry.transaction, 1});
            continue;
        }
        const SummaryRow& row = *entry.summary;
        const Alike alike{row.host,
                          row.method,
                          row.scheme,
                          row.hasResponse ? row.contentType : nullptr,
                          row.hasResponse && row.contentType ? row.contentTypeName : nullptr,
                          row.hasResponse ? row.statusCode : 0,
                          row.hasResponse};
        const auto [group, isNew] = groupOf.try_emplace(alike, counted.size());
        if (isNew)
            counted.push_back({SummaryRows::record(row), 1});
        else
            ++counted[group->second].count;
    }
    return TrafficFilter::completions(text, counted);
}

std::vector<SeenHost> SessionStore::seenHosts() const
{
    ++reads_;
    std::vector<SeenHost> hosts;
    std::unordered_map<std::string_view, std::size_t> byHost;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const std::string& host = it->summary ? *it->summary->host : it->transaction->request.host;
        const bool tunnel =
            it->summary ? it->summary->isTunnel() : it->transaction->kind.isTunnel();
        auto [found, inserted] = byHost.try_emplace(host, hosts.size());
        if (inserted)
            hosts.push_back(SeenHost{host, 1, tunnel});
        else {
            SeenHost& seen = hosts[found->second];
            ++seen.count;
            seen.encrypted = seen.encrypted || tunnel;
        }
    }
    std::stable_sort(hosts.begin(), hosts.end(), [](const SeenHost& a, const SeenHost& b) {
        return a.count > b.count;
    });
    return hosts;
}

void SessionStore::setSelectedID(const std::optional<Uuid>& id)
{
    if (selectedID_ == id)
        return;
    selectedID_ = id;
    Q_EMIT selectedIDChanged();
}

} // namespace qg
