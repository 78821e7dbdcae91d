#include "Model/SessionStore.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

namespace qg {

SessionStore::SessionStore(QObject* parent) : QObject(parent) {}

SessionStore::~SessionStore() = default;

void SessionStore::apply(const HTTPTransactionEvent& event)
{
    apply(HTTPTransactionEvent(event));
}

void SessionStore::apply(HTTPTransactionEvent&& event)
{
    auto transaction = std::make_shared<const HTTPTransaction>(std::move(event.transaction));
    const Uuid id = transaction->id;
    // One hash per event: the slot is claimed for a new entry and kept for a stored one.
    auto [slot, isNew] = index_.try_emplace(id, firstSequence_ + entries_.size());
    std::string key = TrafficFilter::searchKeyOf(*transaction);
    if (!isNew) {
        // An update keeps its place; so does a repeated start, which keeps ids unique.
        Entry& entry = entries_[indexOf(slot->second)];
        entry.searchKey = std::move(key);
        entry.transaction = std::move(transaction);
        entry.imported = false;
        Q_EMIT transactionReplaced(id);
    } else {
        entries_.push_back(Entry{std::move(transaction), std::move(key)});
        Q_EMIT transactionInserted(id);
        // Only a start trims: an update that brings back an evicted transaction may leave one
        // extra until the next start.
        if (event.type == HTTPTransactionEvent::Type::started) {
            if (const int surplus = trim())
                Q_EMIT transactionsEvicted(surplus);
        }
    }
    Q_EMIT transactionsChanged();
}

int SessionStore::trim()
{
    int surplus = 0;
    while (entries_.size() > kLimit) {
        index_.erase(entries_.front().transaction->id);
        entries_.pop_front();
        ++firstSequence_;
        ++surplus;
    }
    return surplus;
}

std::size_t SessionStore::importTransactions(std::vector<HTTPTransaction> transactions)
{
    std::size_t stored = 0;
    for (HTTPTransaction& value : transactions) {
        if (value.state.isInFlight())
            continue;
        auto transaction = std::make_shared<const HTTPTransaction>(std::move(value));
        const Uuid id = transaction->id;
        std::string key = TrafficFilter::searchKeyOf(*transaction);
        auto [slot, isNew] = index_.try_emplace(id, firstSequence_ + entries_.size());
        if (!isNew) {
            Entry& entry = entries_[indexOf(slot->second)];
            entry = Entry{std::move(transaction), std::move(key), true};
            Q_EMIT transactionReplaced(id);
        } else {
            entries_.push_back(Entry{std::move(transaction), std::move(key), true});
            Q_EMIT transactionInserted(id);
        }
        ++stored;
    }
    if (stored == 0)
        return 0;
    // A file larger than the limit keeps its newest entries, like a long capture.
    if (const int surplus = trim())
        Q_EMIT transactionsEvicted(surplus);
    Q_EMIT transactionsChanged();
    return stored;
}

bool SessionStore::isImported(const Uuid& id) const
{
    auto found = index_.find(id);
    return found != index_.end() && entries_[indexOf(found->second)].imported;
}

TransactionPtr SessionStore::transaction(const std::optional<Uuid>& id) const
{
    if (!id)
        return nullptr;
    auto found = index_.find(*id);
    return found == index_.end() ? nullptr : entries_[indexOf(found->second)].transaction;
}

std::optional<std::size_t> SessionStore::position(const Uuid& id) const
{
    auto found = index_.find(id);
    if (found == index_.end())
        return std::nullopt;
    return entries_.size() - 1 - indexOf(found->second);
}

void SessionStore::clear()
{
    entries_.clear();
    index_.clear();
    firstSequence_ = 0;
    Q_EMIT transactionsChanged();
    setSelectedID(std::nullopt);
}

const TransactionPtr& SessionStore::at(std::size_t position) const
{
    assert(position < entries_.size());
    return entries_[entries_.size() - 1 - position].transaction;
}

std::vector<TransactionPtr> SessionStore::transactions() const
{
    std::vector<TransactionPtr> result;
    result.reserve(entries_.size());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        result.push_back(it->transaction);
    return result;
}

std::vector<TransactionPtr> SessionStore::filtered() const
{
    std::vector<TransactionPtr> result;
    result.reserve(entries_.size());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (passes(*it))
            result.push_back(it->transaction);
    }
    return result;
}

bool SessionStore::isShown(const Uuid& id) const
{
    auto found = index_.find(id);
    return found != index_.end() && passes(entries_[indexOf(found->second)]);
}

bool SessionStore::passes(const Entry& entry) const
{
    const HTTPTransaction& t = *entry.transaction;
    if (hideTunnels_ && t.kind.isTunnel())
        return false;
    if (focusedOnly_ && !t.isFocused)
        return false;
    return searchFilter_.isEmpty() || searchFilter_.matches(t, entry.searchKey, entry.imported);
}

TrafficFilter::Completion SessionStore::searchCompletions(const QString& text) const
{
    return TrafficFilter::completions(text, transactions());
}

std::vector<SeenHost> SessionStore::seenHosts() const
{
    std::vector<SeenHost> hosts;
    std::unordered_map<std::string_view, std::size_t> byHost;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const HTTPTransaction& t = *it->transaction;
        auto [found, inserted] = byHost.try_emplace(t.request.host, hosts.size());
        if (inserted)
            hosts.push_back(SeenHost{t.request.host, 1, t.kind.isTunnel()});
        else {
            SeenHost& seen = hosts[found->second];
            ++seen.count;
            seen.encrypted = seen.encrypted || t.kind.isTunnel();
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

void SessionStore::setSearchText(const QString& text)
{
    if (searchText_ == text)
        return;
    searchText_ = text;
    // Parsed once per text, not per read of filtered().
    searchFilter_ = TrafficFilter::parse(text);
    Q_EMIT searchTextChanged();
}

void SessionStore::setFocusedOnly(bool on)
{
    if (focusedOnly_ == on)
        return;
    focusedOnly_ = on;
    Q_EMIT focusedOnlyChanged();
}

void SessionStore::setHideTunnels(bool on)
{
    if (hideTunnels_ == on)
        return;
    hideTunnels_ = on;
    Q_EMIT hideTunnelsChanged();
}

} // namespace qg
