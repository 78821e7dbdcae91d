/*
 * Builds the window over one opened saved session and ties its parts together. Text typed in the
 * field waits out a pause, then goes to the table model, which resets and announces rows as they
 * arrive; the count label is rebuilt from the model at each of these points. Selecting a row asks
 * the session for the full record by id, and the answer comes back later as a signal, so wanted_
 * remembers which id the detail pane is waiting for. The detail stack shows either a record or the
 * placeholder.
 */
#include "Views/session/SavedSessionWindow.h"

#include "App/AppModel.h"
#include "App/SavedSession.h"
#include "App/SavedSessionSearch.h"
#include "Views/common/Theme.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/session/SavedSessionTableModel.h"
#include "Views/traffic/SearchDeeperControls.h"
#include "Views/traffic/TrafficCells.h"
#include "Views/traffic/TrafficFilterBar.h"
#include "Views/traffic/models/TrafficDelegates.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace qg {

namespace {

// The pause after the last keystroke before a search runs: a search reads every block of a
// session that matches rarely, so it waits for the word to be typed.
constexpr int kSearchPauseMs = 250;

} // namespace

// session is read right away, so it must be non-null and already opened. The table gets its model
// before the selection model is connected, since setModel() installs a new selection model and a
// connection to the old one would hear nothing.
SavedSessionWindow::SavedSessionWindow(AppModel& model,
                                       std::unique_ptr<SavedSession> session,
                                       QWidget* parent)
    : QWidget(parent, Qt::Window), app_(model), session_(std::move(session))
{
    // Closing deletes the window, and the session it owns goes with it; a caller that keeps the
    // pointer needs something like QPointer to notice.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(titleFor(session_->startedAt(),
                            QString::fromStdString(session_->folder().filename().string())));
    setAccessibleName(windowTitle());
    resize(1100, 700);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 8, 10, 8);
    // The live list's filter language and its "Search deeper", in a field of their own: the
    // controls lay their progress bar along the field's bottom edge.
    auto* field = new QWidget(bar);
    auto* fieldLayout = new QHBoxLayout(field);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    fieldLayout->setSpacing(4);
    search_ = new QLineEdit(field);
    search_->setPlaceholderText(QStringLiteral("Filter by URL, method or status"));
    search_->setAccessibleName(QStringLiteral("Search the saved session"));
    search_->setClearButtonEnabled(true);
    fieldLayout->addWidget(search_, 1);
    deeper_ = new SearchDeeperControls(field);
    fieldLayout->addWidget(deeper_);
    barLayout->addWidget(field, 1);
    count_ = new QLabel(bar);
    count_->setAccessibleName(QStringLiteral("Transactions shown"));
    barLayout->addWidget(count_);
    outer->addWidget(bar);

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setContentsMargins(10, 4, 10, 4);
    error_->setAccessibleName(QStringLiteral("Session error"));
    error_->hide();
    outer->addWidget(error_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    model_ = new SavedSessionTableModel(*session_, this);
    table_ = new QTableView(splitter);
    table_->setModel(model_);
    table_->setItemDelegate(new TrafficCellDelegate(table_));
    table_->setAccessibleName(QStringLiteral("Saved traffic"));
    table_->setFrameShape(QFrame::NoFrame);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(TrafficCellDelegate::rowHeight(table_->font()));
    QHeaderView* header = table_->horizontalHeader();
    trafficcells::setUpHeader(*header);
    // Start time, newest first, until a header is clicked; clicks on one column go ascending,
    // descending, then back to start time.
    header->setSortIndicator(-1, Qt::DescendingOrder);
    // The model's order, not the header's arrow, decides the next step. From start time, a click
    // on the host column is a different order and sorts ascending; the second click finds the same
    // order ascending and turns it descending; the third finds it descending and goes back to
    // column -1. firstShown_ is cleared before the sort, so the first rows to arrive in the new
    // order emit firstRowsShown() again.
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
        const bool same = model_->order() == SavedSessionTableModel::orderOf(column);
        firstShown_ = false;
        if (same && model_->descending()) {
            header->setSortIndicator(-1, Qt::DescendingOrder);
            model_->sort(-1, Qt::DescendingOrder);
            return;
        }
        const Qt::SortOrder order = same ? Qt::DescendingOrder : Qt::AscendingOrder;
        header->setSortIndicator(column, order);
        model_->sort(column, order);
    });

    detailStack_ = new QStackedWidget(splitter);
    detailStack_->setMinimumWidth(360);
    detail_ = new TransactionDetailView(app_, detailStack_);
    noSelection_ = new QLabel(QStringLiteral("Select a request to inspect it"), detailStack_);
    noSelection_->setAlignment(Qt::AlignCenter);
    noSelection_->setFont(theme::title(font(), 1.25));
    detailStack_->addWidget(detail_);
    detailStack_->addWidget(noSelection_);
    detailStack_->setCurrentWidget(noSelection_);
    splitter->addWidget(table_);
    splitter->addWidget(detailStack_);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({640, 460});
    outer->addWidget(splitter, 1);

    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(kSearchPauseMs);
    connect(&searchTimer_, &QTimer::timeout, this, &SavedSessionWindow::applySearch);
    // start() on a running timer begins the pause again, so keys typed less than 250 ms apart lead
    // to one search, after the last of them.
    connect(search_, &QLineEdit::textChanged, this, [this] { searchTimer_.start(); });
    connect(search_, &QLineEdit::returnPressed, this, &SavedSessionWindow::applySearch);

    connect(table_->selectionModel(),
            &QItemSelectionModel::currentRowChanged,
            this,
            [this](const QModelIndex& current) { select(current.isValid() ? current.row() : -1); });
    // A selection model resets with its model without emitting currentRowChanged, so the detail is
    // cleared by hand. Dropping wanted_ also makes a record still on its way for the old selection
    // be ignored.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        wanted_.reset();
        detailStack_->setCurrentWidget(noSelection_);
        showCount();
    });
    // With wanted_ set, a record was already requested for the current row, so later pages do not
    // request it again.
    connect(model_, &SavedSessionTableModel::rowsArrived, this, [this] {
        showCount();
        // The row the user selected before its page came (a keyboard jump to the end).
        if (!wanted_ && table_->currentIndex().isValid() &&
            detailStack_->currentWidget() == noSelection_)
            select(table_->currentIndex().row());
        if (!firstShown_) {
            firstShown_ = true;
            Q_EMIT firstRowsShown();
        }
    });
    connect(session_.get(),
            &SavedSession::recordReady,
            this,
            [this](const Uuid& id,
                   const std::shared_ptr<const HTTPTransaction>& transaction,
                   const std::shared_ptr<const SavedSession::StoredRecord>& stored) {
                // Answers come later than the selection: if row A and then row B are picked, A's
                // record no longer matches wanted_ and is dropped, so the pane cannot end up on A
                // while B is selected.
                if (!wanted_ || *wanted_ != id)
                    return;
                if (!transaction) {
                    showError(QStringLiteral("The session no longer holds this transaction."));
                    return;
                }
                // A body past what the pane takes whole is paged from the session instead.
                if (stored)
                    detail_->showStoredRecord(stored->record, stored->bodies);
                else
                    detail_->setTransaction(transaction);
                detailStack_->setCurrentWidget(detail_);
            });
    connect(session_.get(), &SavedSession::readFailed, this, &SavedSessionWindow::showError);
    SavedSessionSearch& running = model_->search();
    connect(&running, &SavedSessionSearch::started, deeper_, [this] { deeper_->showProgress(0); });
    connect(&running, &SavedSessionSearch::progress, deeper_, &SearchDeeperControls::showProgress);
    connect(&running, &SavedSessionSearch::finished, deeper_, &SearchDeeperControls::endProgress);
    connect(deeper_, &SearchDeeperControls::cancelRequested, &running, &SavedSessionSearch::cancel);
    connect(deeper_, &SearchDeeperControls::deepToggled, this, [this](bool on) {
        // The text goes first because a new text starts shallow again and would undo the deep
        // setting. Stopping the timer keeps a pending pause from applying the same text a second
        // time.
        searchTimer_.stop();
        model_->setSearchText(search_->text());
        model_->setDeepSearch(on);
        showFilterState();
        showCount();
    });
    showFilterState();
    showCount();
}

// Reads the filter back from the model, so it has to be called after the text or depth has changed
// there.
void SavedSessionWindow::showFilterState()
{
    const TrafficFilter& filter = model_->filter();
    deeper_->setState(filter.canSearchDeeper(), filter.isDeep());
    search_->setToolTip(filter.problems().empty() ? TrafficFilterBar::searchToolTip()
                                                  : filter.problemText());
}

SavedSessionWindow::~SavedSessionWindow() = default;

QString
SavedSessionWindow::titleFor(const std::optional<std::chrono::system_clock::time_point>& startedAt,
                             const QString& folderName)
{
    if (!startedAt)
        return QStringLiteral("Saved Session: %1").arg(folderName);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(startedAt->time_since_epoch());
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count()).toLocalTime();
    // The fixed US English locale keeps month names the same whatever the system language; only
    // the time zone is local.
    return QStringLiteral("Saved Session: %1")
        .arg(QLocale(QLocale::English, QLocale::UnitedStates)
                 .toString(local, QStringLiteral("MMM d, yyyy, HH:mm:ss")));
}

// A running search hides the number, as it is still growing. rows counts transactions when
// searched is false and matches otherwise; limited is looked at only for matches. For example, 0
// rows after a finished search give "0 matches", and 1 gives the singular.
QString
SavedSessionWindow::countText(std::int64_t rows, bool searching, bool searched, bool limited)
{
    if (searching)
        return QStringLiteral("Searching…");
    const QString number = QLocale(QLocale::English, QLocale::UnitedStates).toString(rows);
    if (!searched)
        return rows == 1 ? QStringLiteral("1 transaction")
                         : QStringLiteral("%1 transactions").arg(number);
    QString text = rows == 1 ? QStringLiteral("1 match") : QStringLiteral("%1 matches").arg(number);
    if (limited)
        text += QStringLiteral(" (more match: narrow the search)");
    return text;
}

void SavedSessionWindow::showCount()
{
    count_->setText(countText(model_->rowCount(),
                              model_->isSearching(),
                              !model_->searchText().isEmpty(),
                              model_->searchLimitReached()));
}

void SavedSessionWindow::applySearch()
{
    // Enter may come during the pause; without this the timer would apply the same text again.
    searchTimer_.stop();
    model_->setSearchText(search_->text());
    showFilterState();
    showCount();
}

// Asks for the record of a row, or shows the placeholder for -1 and for a row whose page has not
// arrived; the rowsArrived handler calls it again in the second case. The pane keeps its former
// content until recordReady brings the new record.
void SavedSessionWindow::select(int row)
{
    const SessionRowSummary* summary = row >= 0 ? model_->summaryAt(row) : nullptr;
    if (!summary) {
        wanted_.reset();
        detailStack_->setCurrentWidget(noSelection_);
        return;
    }
    wanted_ = summary->id;
    session_->requestRecord(summary->id);
}

void SavedSessionWindow::showError(const QString& message)
{
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, theme::color(ColorRole::red, this->palette()));
    error_->setPalette(palette);
    error_->setText(message);
    error_->show();
}

bool SavedSessionWindow::showsDetail() const
{
    return detailStack_->currentWidget() == detail_;
}

QString SavedSessionWindow::errorText() const
{
    // isHidden() reflects the explicit hide() and show() on the label, so the text is reported
    // even when the window itself is not on screen.
    return error_->isHidden() ? QString() : error_->text();
}

} // namespace qg
