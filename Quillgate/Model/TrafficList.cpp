#include "Model/TrafficList.h"

#include "Model/SessionStore.h"

#include <limits>

namespace qg {

TrafficList::TrafficList(SessionStore& store, QObject* parent) : QObject(parent), store_(store) {}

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
    Q_EMIT searchTextChanged();
}

void TrafficList::setDeepSearch(bool on)
{
    if (deepSearch() == on)
        return;
    const TrafficFilter shallow = TrafficFilter::parse(searchText_);
    query_.filter = on ? shallow.deeper() : shallow;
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

} // namespace qg
