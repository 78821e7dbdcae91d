#include "Model/TrafficList.h"

#include "Model/SessionStore.h"

#include <limits>

namespace qg {

TrafficList::TrafficList(SessionStore& store, QObject* parent) : QObject(parent), store_(store)
{
    connect(&runner_, &SessionSearchRunner::rowsFound, this, [this](const QList<qint64>& seqs) {
        if (!resolve_ || !query_.onDisk || searching_ >= folders_.size())
            return;
        // An answer that comes back after a newer search started belongs to no list.
        std::weak_ptr<DiskMatches> matches = query_.onDisk;
        resolve_(folders_[searching_],
                 std::vector<std::int64_t>(seqs.begin(), seqs.end()),
                 [this, matches](std::vector<Uuid> ids) {
                     auto current = matches.lock();
                     if (!current || current != query_.onDisk || ids.empty())
                         return;
                     current->found(ids);
                     Q_EMIT matchesFound(ids);
                 });
    });
    connect(&runner_,
            &SessionSearchRunner::finished,
            this,
            [this](bool cancelled, const QString& error) {
                if (!cancelled && error.isEmpty() && query_.onDisk && searching_ > 0 &&
                    searching_ < folders_.size())
                    searchFolder(searching_ - 1);
            });
}

TrafficList::~TrafficList() = default;

std::vector<TransactionPtr> TrafficList::filtered() const
{
    std::vector<TransactionPtr> result;
    for (StoreEntry& row : store_.rows(query_, 0, std::numeric_limits<std::size_t>::max()))
        result.push_back(std::move(row.transaction));
    return result;
}

bool TrafficList::isShown(const Uuid& id) const
{
    return store_.matches(query_, id);
}

void TrafficList::setSearchText(const QString& text)
{
    if (searchText_ == text)
        return;
    searchText_ = text;
    // Parsed once per text, not per read of filtered().
    query_.filter = TrafficFilter::parse(text);
    searchOnDisk();
    Q_EMIT searchTextChanged();
}

void TrafficList::setDeepSearch(bool on)
{
    if (deepSearch() == on)
        return;
    const TrafficFilter shallow = TrafficFilter::parse(searchText_);
    query_.filter = on ? shallow.deeper() : shallow;
    searchOnDisk();
    Q_EMIT searchTextChanged();
}

void TrafficList::setFocusedOnly(bool on)
{
    if (query_.focusedOnly == on)
        return;
    query_.focusedOnly = on;
    Q_EMIT focusedOnlyChanged();
}

void TrafficList::setHideTunnels(bool on)
{
    if (query_.hideTunnels == on)
        return;
    query_.hideTunnels = on;
    Q_EMIT hideTunnelsChanged();
}

void TrafficList::setSessionFolders(std::vector<std::filesystem::path> folders)
{
    if (folders_ == folders)
        return;
    folders_ = std::move(folders);
    // A folder added later holds rows finished since, which the list has tested whole; one gone
    // (a Clear) took its rows with it. Only a search that had nowhere to run starts now.
    if (!query_.onDisk && !folders_.empty() && !query_.filter.textTerms().empty()) {
        searchOnDisk();
        Q_EMIT searchTextChanged();
    } else if (folders_.empty() && query_.onDisk) {
        runner_.cancel();
        query_.onDisk = nullptr;
        Q_EMIT searchTextChanged();
    }
}

void TrafficList::searchOnDisk()
{
    runner_.cancel();
    query_.onDisk = nullptr;
    if (folders_.empty() || query_.filter.textTerms().empty())
        return;
    searchFolder(folders_.size() - 1);
}

void TrafficList::searchFolder(std::size_t index)
{
    searching_ = index;
    runner_.start(query_.filter,
                  QString::fromStdString(folders_[index].string()),
                  SessionSearchRunner::Session::live);
    // A search of the next folder goes on with the same answer.
    if (!query_.onDisk)
        query_.onDisk = std::make_shared<DiskMatches>(runner_.excludes());
}

} // namespace qg
