/*
 * Shows a saved session as a table in one of two modes: pages fetched from the session as rows are
 * drawn, or, while found_ is set, the rows a search has found so far. Drawing a row whose page is
 * absent gives empty cells and requests the page; takePage stores the reply and has those rows
 * repainted. Sorting or changing the search raises generation_, which makes replies to earlier
 * page requests recognisable as stale. Pages are requested in the chosen order, while found rows
 * are kept in order here, so compare must agree with the session's own ordering.
 */
#include "Views/session/SavedSessionTableModel.h"

#include "Views/common/DisplayText.h"
#include "Views/traffic/TrafficCells.h"

#include <algorithm>
#include <cstdlib>

namespace qg {

namespace {

constexpr int kPageRows = SavedSession::kPageRows;

// "Ab" against "aC" ties on the first letter, and then b - c gives -1. When one text is the start
// of the other, the shorter comes first, as "api" before "api/v1".
int compareText(const std::string& a, const std::string& b)
{
    // As the reader's COLLATE NOCASE: ASCII letters without case.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (int d =
                lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
            d != 0)
            return d;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Needs only operator<, so it also takes std::optional, where an empty value is less than any
// present one.
template <typename T> int compareValue(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The reader's order for a search's rows: the sort value, then start time, then seq. A missing
// status or duration sorts as SQL's NULL does, first.
int compare(const SessionRowSummary& a, const SessionRowSummary& b, SavedSessionOrder order)
{
    int c = 0;
    switch (order) {
    case SavedSessionOrder::method:
        c = compareText(a.method, b.method);
        break;
    case SavedSessionOrder::host:
        c = compareText(a.host, b.host);
        break;
    case SavedSessionOrder::path:
        c = compareText(a.path, b.path);
        break;
    case SavedSessionOrder::statusCode:
        c = compareValue(a.statusCode, b.statusCode);
        break;
    case SavedSessionOrder::duration: {
        auto duration = [](const SessionRowSummary& r) {
            // A row not completed has no duration, so in ascending order it comes before even a
            // duration of zero.
            return r.completedAt ? std::optional(*r.completedAt - r.startedAt) : std::nullopt;
        };
        c = compareValue(duration(a), duration(b));
        break;
    }
    case SavedSessionOrder::responseSize:
        c = compareValue(a.responseBodySize, b.responseBodySize);
        break;
    // Leaves c at 0, so the start time comparison below decides.
    case SavedSessionOrder::startedAt:
        break;
    }
    if (c == 0)
        c = compareValue(a.startedAt, b.startedAt);
    if (c == 0)
        c = compareValue(a.seq, b.seq);
    return c;
}

} // namespace

SavedSessionTableModel::SavedSessionTableModel(SavedSession& session, QObject* parent)
    : QAbstractTableModel(parent), session_(session), search_(session)
{
    connect(
        &session_,
        &SavedSession::pageReady,
        this,
        [this](std::uint64_t generation,
               std::int64_t index,
               const std::vector<SessionRowSummary>& rows) { takePage(generation, index, rows); });
    connect(&search_,
            &SavedSessionSearch::rowsFound,
            this,
            [this](const std::vector<SessionRowSummary>& rows) { takeFound(rows); });
    // The state is updated before the signals go out, so a receiver that reads it sees a search
    // that has ended.
    connect(&search_, &SavedSessionSearch::finished, this, [this](bool limited, const QString&) {
        // A read error is the window's to show (the session's readFailed); the rows found stay.
        searching_ = false;
        limitReached_ = limited;
        Q_EMIT rowsArrived();
        Q_EMIT searchFinished();
    });
}

SavedSessionTableModel::~SavedSessionTableModel() = default;

// Builds all the cell texts once, when the row arrives, so drawing only reads them. The size comes
// from the summary and is passed only if there is a response, which keeps no response apart from
// an empty one. The summary is moved last because the lines before it read it.
SavedSessionTableModel::Row SavedSessionTableModel::rowOf(SessionRowSummary summary)
{
    Row row;
    std::shared_ptr<HTTPTransaction> t = SavedSession::transactionOf(summary);
    const std::optional<std::uint64_t> size =
        t->response ? std::optional(summary.responseBodySize) : std::nullopt;
    for (int column = 0; column < TrafficTableModel::columnCount_; ++column)
        row.texts[column] = trafficcells::text(*t, column, size);
    row.summary = std::move(summary);
    row.transaction = std::move(t);
    return row;
}

// An engaged but empty found_ means a search without results yet, and gives 0 rows. Otherwise the
// session's full count is given, including rows whose pages are not loaded.
int SavedSessionTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    if (found_)
        return static_cast<int>(found_->size());
    return static_cast<int>(session_.rowCount());
}

int SavedSessionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : TrafficTableModel::columnCount_;
}

// Const because drawing leads here through data(). A page number stays in requested_ while its
// reply is awaited and after it has arrived, so the many cells of a page cause one request. It
// leaves when the page is dropped or the generation changes.
void SavedSessionTableModel::request(std::int64_t page) const
{
    if (requested_.count(page))
        return;
    requested_.insert(page);
    session_.requestPage(generation_, order_, descending_, page);
}

// The caller must have checked the range. Returns null while the page is not loaded, and asks for
// it. If a page held 100 rows, row 250 would be entry 50 of page 2. The pointer holds only until
// the pages or found rows change.
const SavedSessionTableModel::Row* SavedSessionTableModel::rowAt(int row) const
{
    if (found_)
        return &(*found_)[static_cast<std::size_t>(row)];
    const std::int64_t page = row / kPageRows;
    // Recorded for loaded pages too, because takePage keeps the pages around the place last looked
    // at.
    lastAsked_ = page;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        request(page);
        return nullptr;
    }
    const std::size_t at = static_cast<std::size_t>(row % kPageRows);
    return at < it->second.size() ? &it->second[at] : nullptr;
}

// Null means either out of range or not loaded yet; in the second case the call also requests the
// page, and rowsArrived tells when to try again.
const SessionRowSummary* SavedSessionTableModel::summaryAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    const Row* r = rowAt(row);
    return r ? &r->summary : nullptr;
}

QVariant SavedSessionTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row* row = rowAt(index.row());
    // Not loaded yet: the cell stays empty until takePage reports the row as changed.
    if (!row)
        return {};
    const HTTPTransaction& t = *row->transaction;
    switch (role) {
    case Qt::DisplayRole:
        return row->texts[index.column()];
    case Qt::ToolTipRole:
        if (index.column() == TrafficTableModel::hostColumn ||
            index.column() == TrafficTableModel::pathColumn)
            return row->texts[index.column()];
        return {};
    case TrafficTableModel::TransactionRole:
        return QVariant::fromValue(TransactionPtr(row->transaction));
    case TrafficTableModel::BadgeColorRole:
        return static_cast<int>(StatusBadge::color(t));
    case TrafficTableModel::FocusedRole:
        return t.isFocused;
    case TrafficTableModel::MockedRole:
        return t.kind.isMocked();
    case TrafficTableModel::TunnelRole:
        return t.kind.isTunnel();
    default:
        return {};
    }
}

QVariant
SavedSessionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    return trafficcells::title(section, role);
}

Qt::ItemFlags SavedSessionTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

SavedSessionOrder SavedSessionTableModel::orderOf(int column) noexcept
{
    switch (column) {
    case TrafficTableModel::statusColumn:
        return SavedSessionOrder::statusCode;
    case TrafficTableModel::methodColumn:
        return SavedSessionOrder::method;
    case TrafficTableModel::hostColumn:
        return SavedSessionOrder::host;
    case TrafficTableModel::pathColumn:
        return SavedSessionOrder::path;
    case TrafficTableModel::timeColumn:
        return SavedSessionOrder::duration;
    case TrafficTableModel::sizeColumn:
        return SavedSessionOrder::responseSize;
    default:
        return SavedSessionOrder::startedAt;
    }
}

// Descending reverses the whole comparison, tie-breakers included. Equal rows come before each
// other in neither direction, as the sorting algorithms require.
bool SavedSessionTableModel::comesBefore(const Row& a, const Row& b) const
{
    const int c = compare(a.summary, b.summary, order_);
    return descending_ ? c > 0 : c < 0;
}

void SavedSessionTableModel::sort(int column, Qt::SortOrder order)
{
    // A column outside the table (the view's "no indicator", -1) goes back to session order.
    order_ = column >= 0 && column < TrafficTableModel::columnCount_ ? orderOf(column)
                                                                     : SavedSessionOrder::startedAt;
    descending_ = order == Qt::DescendingOrder;
    beginResetModel();
    // Pages already on their way are in the old order; the new number makes takePage ignore them.
    ++generation_;
    pages_.clear();
    requested_.clear();
    // Found rows are all in memory and are sorted here. Pages are just dropped and fetched again
    // in the new order.
    if (found_)
        std::stable_sort(found_->begin(), found_->end(), [this](const Row& a, const Row& b) {
            return comesBefore(a, b);
        });
    endResetModel();
}

// Text that differs only in outer spaces leaves the current search running. New text is parsed
// afresh, so an earlier deeper() is not carried over.
void SavedSessionTableModel::setSearchText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == searchText_)
        return;
    searchText_ = trimmed;
    filter_ = TrafficFilter::parse(searchText_);
    restartSearch();
}

// Builds the filter again from the text in both cases, so switching off needs no way to undo
// deeper().
void SavedSessionTableModel::setDeepSearch(bool on)
{
    if (filter_.isDeep() == on)
        return;
    const TrafficFilter shallow = TrafficFilter::parse(searchText_);
    filter_ = on ? shallow.deeper() : shallow;
    restartSearch();
}

// Switches between the two modes. All state changes inside the reset, so a view never sees the row
// count of one mode with the rows of the other.
void SavedSessionTableModel::restartSearch()
{
    beginResetModel();
    ++generation_;
    pages_.clear();
    requested_.clear();
    limitReached_ = false;
    searching_ = !filter_.isEmpty();
    // Rows come as they are found, into an empty table.
    found_ = searching_ ? std::optional(std::vector<Row>()) : std::nullopt;
    endResetModel();
    // Started after the reset has ended, so rows found at once are inserted into a table that is
    // ready for them.
    if (searching_)
        search_.start(filter_);
    else
        search_.cancel();
}

void SavedSessionTableModel::takePage(std::uint64_t generation,
                                      std::int64_t index,
                                      std::vector<SessionRowSummary> rows)
{
    // A reply from before a sort or a search change, or one that comes while found rows are shown,
    // must not be stored.
    if (generation != generation_ || found_)
        return;
    std::vector<Row> shown;
    shown.reserve(rows.size());
    for (auto& summary : rows)
        shown.push_back(rowOf(std::move(summary)));
    pages_[index] = std::move(shown);
    // Keeps the pages nearest the last one asked for. A page dropped is asked for again when
    // it is drawn again.
    while (pages_.size() > static_cast<std::size_t>(kKeptPages)) {
        // Keys are ordered, so the page farthest from lastAsked_ is at one of the two ends. With
        // pages 3, 4, 5 and 9 and page 5 asked for last, the distances are 2 and 4, so 9 goes. On
        // a tie the lower page goes.
        auto first = pages_.begin();
        auto last = std::prev(pages_.end());
        auto drop = std::abs(first->first - lastAsked_) >= std::abs(last->first - lastAsked_)
                        ? first
                        : last;
        // Without this, request would take the page as already asked for and its rows would stay
        // empty.
        requested_.erase(drop->first);
        pages_.erase(drop);
    }
    const int firstRow = static_cast<int>(index * kPageRows);
    // The page that just arrived may be the one dropped; the range is then empty and no change is
    // reported. The row count caps a short last page: with 250 rows and pages of 100, page 2 would
    // cover 200 to 249.
    const int lastRow =
        std::min(rowCount(), firstRow + static_cast<int>(pages_.count(index) ? kPageRows : 0)) - 1;
    if (lastRow >= firstRow)
        Q_EMIT dataChanged(this->index(firstRow, 0),
                           this->index(lastRow, TrafficTableModel::columnCount_ - 1));
    Q_EMIT rowsArrived();
}

void SavedSessionTableModel::takeFound(std::vector<SessionRowSummary> rows)
{
    // The search was ended in the meantime and the table shows pages again.
    if (!found_)
        return;
    std::vector<Row> shown;
    shown.reserve(rows.size());
    for (auto& summary : rows)
        shown.push_back(rowOf(std::move(summary)));
    // The search gives newest first; the table's order may be another.
    std::stable_sort(shown.begin(), shown.end(), [this](const Row& a, const Row& b) {
        return comesBefore(a, b);
    });
    std::vector<Row>& found = *found_;
    // Both lists are sorted, so comparing the last row shown with the first new one is enough to
    // know that the whole batch belongs at the end.
    if (found.empty() || comesBefore(found.back(), shown.front())) {
        // After every row shown (the common case: newest first as the table starts): one insert.
        const int first = static_cast<int>(found.size());
        beginInsertRows({}, first, first + static_cast<int>(shown.size()) - 1);
        found.insert(found.end(),
                     std::make_move_iterator(shown.begin()),
                     std::make_move_iterator(shown.end()));
        endInsertRows();
    } else {
        // Each where the order puts it, at most SavedSession::kSearchLimit of them in all.
        for (Row& row : shown) {
            // Searched anew for each row, as the insert before it shifted the positions.
            // upper_bound puts a row after its equals, which keeps their order of arrival.
            auto at = std::upper_bound(
                found.begin(), found.end(), row, [this](const Row& a, const Row& b) {
                    return comesBefore(a, b);
                });
            const int position = static_cast<int>(at - found.begin());
            beginInsertRows({}, position, position);
            found.insert(at, std::move(row));
            endInsertRows();
        }
    }
    Q_EMIT rowsArrived();
}

} // namespace qg
