#pragma once

#include "App/SavedSession.h"
#include "App/SavedSessionSearch.h"
#include "Model/TrafficFilter.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qg {

// The rows of a saved session's table, with the traffic table's columns and roles (so its
// delegate paints them): the whole session in the chosen order, paged from the session's worker
// as the view asks for rows, or the rows a search found.
//
// The row count is the session's exact count from the start; a row whose page has not arrived
// yet shows empty cells until it does (one dataChanged per page). Pages are requested once each
// and at most kKeptPages are kept, the ones farthest from the last one asked for dropped first,
// so a walk through a million rows holds a few thousand. Sorting (any column, either direction)
// and a search are user actions that reset the model; a search's rows are then inserted as they
// are found. Main thread only.
class SavedSessionTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SavedSessionTableModel)

  public:
    using Column = TrafficTableModel::Column;
    static constexpr int kKeptPages = 40;

    // session must have opened; it outlives the model.
    explicit SavedSessionTableModel(SavedSession& session, QObject* parent = nullptr);
    ~SavedSessionTableModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant
    headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // The reader's order for a column: status code, method, host, path, duration, size.
    static SavedSessionOrder orderOf(int column) noexcept;
    SavedSessionOrder order() const noexcept { return order_; }
    bool descending() const noexcept { return descending_; }

    // Shows only the rows that pass the text read as the traffic filter (TrafficFilter; empty:
    // the whole session again), as they are found. A new text starts shallow again.
    void setSearchText(const QString& text);
    const QString& searchText() const noexcept { return searchText_; }
    // "Search deeper": the text read by TrafficFilter::deeper().
    void setDeepSearch(bool on);
    const TrafficFilter& filter() const noexcept { return filter_; }
    // The search running, for its progress and cancel.
    SavedSessionSearch& search() noexcept { return search_; }
    // A search was asked for and has not finished (its rows so far are shown).
    bool isSearching() const noexcept { return searching_; }
    // More rows matched than a search shows.
    bool searchLimitReached() const noexcept { return limitReached_; }

    // The row's summary, or nothing while its page is on its way.
    const SessionRowSummary* summaryAt(int row) const;

  signals:
    // A page (or a search's rows) arrived and is shown.
    void rowsArrived();
    // A search finished (or was cancelled); rowCount() is its match count.
    void searchFinished();

  private:
    struct Row
    {
        SessionRowSummary summary;
        // What the delegate and the badge read, made from the summary (no heads, no bodies).
        std::shared_ptr<const HTTPTransaction> transaction;
        QString texts[TrafficTableModel::columnCount_];
    };
    static Row rowOf(SessionRowSummary summary);
    const Row* rowAt(int row) const;
    void request(std::int64_t page) const;
    void
    takePage(std::uint64_t generation, std::int64_t index, std::vector<SessionRowSummary> rows);
    void takeFound(std::vector<SessionRowSummary> rows);
    void restartSearch();
    bool comesBefore(const Row& a, const Row& b) const;

    SavedSession& session_;
    SavedSessionOrder order_ = SavedSessionOrder::startedAt;
    // Newest first, as the live list starts.
    bool descending_ = true;
    // Raised by every sort and search, so late answers for the old rows are dropped.
    std::uint64_t generation_ = 0;
    mutable std::map<std::int64_t, std::vector<Row>> pages_;
    mutable std::set<std::int64_t> requested_;
    mutable std::int64_t lastAsked_ = 0;

    QString searchText_;
    TrafficFilter filter_;
    SavedSessionSearch search_;
    bool searching_ = false;
    bool limitReached_ = false;
    // The rows a search found so far, in the order set (a search's rows are sorted here: there
    // are at most SavedSession::kSearchLimit of them).
    std::optional<std::vector<Row>> found_;
};

} // namespace qg
