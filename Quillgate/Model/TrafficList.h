#pragma once

#include "Model/SessionSearchRunner.h"
#include "Model/TrafficQuery.h"

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <vector>

namespace qg {

class SessionStore;

// What the traffic list shows of a session store: the search text (read as the filter language
// of TrafficFilter) and the two switches, kept apart from the store so the store holds only what
// was captured. Lives as long as the store it reads, beyond any one traffic section, so the
// search and the switches survive leaving the section and clearing the store.
//
// Main thread only.
class TrafficList final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficList)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool focusedOnly READ focusedOnly WRITE setFocusedOnly NOTIFY focusedOnlyChanged)
    Q_PROPERTY(bool hideTunnels READ hideTunnels WRITE setHideTunnels NOTIFY hideTunnelsChanged)

  public:
    explicit TrafficList(SessionStore& store, QObject* parent = nullptr);
    ~TrafficList() override;

    SessionStore& store() const noexcept { return store_; }

    // The switches and the parsed search text, in the store's order (newest first).
    const TrafficQuery& query() const noexcept { return query_; }
    // The stored transactions that pass the switches and the search text, newest first.
    std::vector<TransactionPtr> filtered() const;
    // The stored transaction with that id passes, by the same test as filtered(); false for an
    // id not stored.
    bool isShown(const Uuid& id) const;
    // The search text as parsed, with the terms it ignores and why (the field's tooltip).
    const TrafficFilter& searchFilter() const noexcept { return query_.filter; }

    QString searchText() const { return searchText_; }
    // A new text starts shallow again (deepSearch() false).
    void setSearchText(const QString& text);
    // "Search deeper": the search text read by TrafficFilter::deeper(). Changes the filter, so
    // it is told as searchTextChanged.
    bool deepSearch() const noexcept { return query_.filter.isDeep(); }
    void setDeepSearch(bool on);
    bool focusedOnly() const noexcept { return query_.focusedOnly; }
    void setFocusedOnly(bool on);
    bool hideTunnels() const noexcept { return query_.hideTunnels; }
    void setHideTunnels(bool on);

    // The session on disk behind the store's summaries: this run's folders, oldest first. While
    // there are any, the text terms of the search (header:, body:, the plain words of a deep
    // one) are answered for summaries by a session search over each folder in turn, newest
    // folder first; its rows stream in as matchesFound(). Rows whole in memory match there.
    void setSessionFolders(std::vector<std::filesystem::path> folders);
    // Maps a folder's row numbers (the search's answer) to transaction ids, off the main
    // thread, and gives them to done on the main thread. Set once, by the application model.
    using ResolveRows = std::function<void(const std::filesystem::path& folder,
                                           std::vector<std::int64_t> seqs,
                                           std::function<void(std::vector<Uuid>)> done)>;
    void setRowResolver(ResolveRows resolve) { resolve_ = std::move(resolve); }
    // The search of the session on disk, for its progress and cancel.
    SessionSearchRunner& diskSearch() noexcept { return runner_; }

  signals:
    void searchTextChanged();
    void focusedOnlyChanged();
    void hideTunnelsChanged();
    // These stored rows now pass the text terms (or, for an excluding search, fail them): a
    // list tests them against query() again.
    void matchesFound(const std::vector<qg::Uuid>& ids);

  private:
    // A new answer for the text terms: over the session folders when the filter has any.
    void searchOnDisk();
    void searchFolder(std::size_t index);

    SessionStore& store_;
    QString searchText_;
    // The search text parsed once per text, with the switches; no sort order, so rows come in
    // the store's own order.
    TrafficQuery query_{{}, false, true, {}, nullptr};
    std::vector<std::filesystem::path> folders_;
    ResolveRows resolve_;
    SessionSearchRunner runner_;
    // The folder being searched, from the newest (folders_.size() - 1) down.
    std::size_t searching_ = 0;
};

} // namespace qg
