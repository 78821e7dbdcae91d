#include "Views/traffic/TrafficContent.h"

#include "App/AppModel.h"
#include "QuillgateCore/inspect/CurlExporter.h"
#include "Views/common/LayoutMemory.h"
#include "Views/detail/ResendEditor.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/traffic/EmptyFilterResult.h"
#include "Views/traffic/EmptyTrafficHint.h"
#include "Views/traffic/HarFiles.h"
#include "Views/traffic/SearchDeeperControls.h"
#include "Views/traffic/TrafficCells.h"
#include "Views/traffic/TrafficColumns.h"
#include "Views/traffic/TrafficFilterBar.h"
#include "Views/traffic/models/TrafficDelegates.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <functional>

namespace qg {

namespace {

constexpr int kLeftMinimumWidth = 460;
constexpr int kLeftIdealWidth = 640;
constexpr int kRightMinimumWidth = 360;
// The detail pane's width until the user moves the divider: in the window's first size (1280
// wide) the table then has its ideal width, and it keeps whatever a larger window adds.
constexpr int kRightIdealWidth = 460;
// The divider is written this long after the user last moved it, not at every step of a drag.
constexpr int kRememberDelayMs = 400;

void copyText(const std::string& text)
{
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

// The table: keyboard access to the row menu, and rows that stay where the user looks while
// others arrive above them. When every row a batch adds or removes lies outside the visible
// ones (above them, with the scroll position moved by the same height, or below them), the
// screen already shows the right rows and nothing is repainted.
class TrafficTable final : public QTableView
{
  public:
    std::function<void(const QModelIndex&, const QPoint&)> onMenuRequest;

    explicit TrafficTable(QWidget* parent) : QTableView(parent) {}

    void setModel(QAbstractItemModel* model) override
    {
        QTableView::setModel(model);
        // Changes that move every row redraw everything.
        auto redraw = [this] { offScreenOnly_ = false; };
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, redraw);
        connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, redraw);
    }

    // After a batch: applies the scroll shift gathered over it, once the rows and the header
    // agree.
    void settle()
    {
        const bool quiet = offScreenOnly_ && changed_;
        changed_ = false;
        offScreenOnly_ = true;
        skipLayoutRepaint_ = quiet;
        if (shift_ == 0)
            return;
        updateGeometries();
        QScrollBar* bar = verticalScrollBar();
        const int value = bar->value() + shift_;
        shift_ = 0;
        if (quiet) {
            // The rows on screen are the rows that were there: move the offset without the
            // scroll's blit and repaint.
            const QSignalBlocker blocker(bar);
            bar->setValue(value);
            verticalHeader()->setOffset(bar->value());
        } else {
            bar->setValue(value);
        }
    }

    void doItemsLayout() override
    {
        if (skipLayoutRepaint_) {
            skipLayoutRepaint_ = false;
            updateGeometries();
            verticalHeader()->setUpdatesEnabled(true);
            return;
        }
        QTableView::doItemsLayout();
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool menuKey =
            event->key() == Qt::Key_Menu ||
            (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
        if (menuKey) {
            // Some platforms follow the menu key with a context-menu event of their own; the
            // menu opened here is already showing by then and takes it.
            if (!QApplication::activePopupWidget())
                requestMenuAtCurrent();
            event->accept();
            return;
        }
        // The first arrow press picks the row the cursor is on rather than the next one.
        const bool vertical = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down;
        if (vertical && event->modifiers() == Qt::NoModifier && selectionModel() &&
            !selectionModel()->hasSelection() && model() && model()->rowCount() > 0) {
            const QModelIndex current =
                currentIndex().isValid() ? currentIndex() : model()->index(0, 0);
            selectionModel()->setCurrentIndex(
                current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            event->accept();
            return;
        }
        QTableView::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override
    {
        if (event->reason() == QContextMenuEvent::Keyboard) {
            requestMenuAtCurrent();
        } else if (onMenuRequest) {
            const QModelIndex index = indexAt(event->pos());
            if (index.isValid())
                onMenuRequest(index, viewport()->mapToGlobal(event->pos()));
        }
        event->accept();
    }

    void rowsInserted(const QModelIndex& parent, int start, int end) override
    {
        QTableView::rowsInserted(parent, start, end);
        changed_ = true;
        // At the very top the newest rows come into view; anywhere else the rows the user
        // is reading stay on screen.
        const int value = verticalScrollBar()->value() + shift_;
        const int height = verticalHeader()->defaultSectionSize();
        if (height <= 0) {
            offScreenOnly_ = false;
            return;
        }
        if (value > 0 && start <= value / height)
            shift_ += (end - start + 1) * height;
        else if (touchesScreen(start, start))
            offScreenOnly_ = false;
    }

    void dataChanged(const QModelIndex& topLeft,
                     const QModelIndex& bottomRight,
                     const QList<int>& roles) override
    {
        QTableView::dataChanged(topLeft, bottomRight, roles);
        // While a layout is pending the base class leaves the repaint to it; when that layout
        // turns out to move nothing on screen it repaints nothing, so changed rows on screen
        // must make it repaint.
        if (changed_ && touchesScreen(topLeft.row(), bottomRight.row()))
            offScreenOnly_ = false;
    }

    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override
    {
        changed_ = true;
        const int value = verticalScrollBar()->value() + shift_;
        const int height = verticalHeader()->defaultSectionSize();
        if (height > 0 && value > 0 && start < value / height)
            shift_ -= (std::min(end, value / height - 1) - start + 1) * height;
        if (touchesScreen(start, end))
            offScreenOnly_ = false;
        // A row that goes takes the selection with it: the cursor moves to its neighbour, as
        // the base class would move it, but nothing is selected in its place.
        if (QItemSelectionModel* selection = selectionModel(); selection && model()) {
            const QModelIndex current = selection->currentIndex();
            if (current.isValid() && !parent.isValid() && current.row() >= start &&
                current.row() <= end) {
                selection->clearSelection();
                const int next = end + 1 < model()->rowCount() ? end + 1 : start - 1;
                selection->setCurrentIndex(next >= 0 ? model()->index(next, current.column())
                                                     : QModelIndex(),
                                           QItemSelectionModel::NoUpdate);
            }
        }
        QTableView::rowsAboutToBeRemoved(parent, start, end);
    }

  private:
    // Rows first..last intersect the rows on screen once the pending shift is applied.
    bool touchesScreen(int first, int last) const
    {
        const int height = verticalHeader()->defaultSectionSize();
        if (height <= 0)
            return true;
        const int value = verticalScrollBar()->value() + shift_;
        return last >= value / height && first <= (value + viewport()->height()) / height;
    }

    void requestMenuAtCurrent()
    {
        QModelIndex index = currentIndex();
        if (!index.isValid() && selectionModel() && selectionModel()->hasSelection())
            index = selectionModel()->selectedRows().constFirst();
        if (!index.isValid() || !onMenuRequest)
            return;
        const QRect cell = visualRect(index);
        onMenuRequest(index, viewport()->mapToGlobal(QPoint(cell.left(), cell.bottom())));
    }

    int shift_ = 0;
    bool changed_ = false;      // rows came or went since the last settle()
    bool offScreenOnly_ = true; // and none of them on screen
    bool skipLayoutRepaint_ = false;
};

} // namespace

TrafficContent::TrafficContent(AppModel& model,
                               TrafficList& list,
                               TrafficSortOrder sortOrder,
                               QWidget* parent)
    : QWidget(parent), model_(model), list_(list), store_(list.store())
{
    tableModel_ = new TrafficTableModel(list, std::move(sortOrder), this);
    tableModel_->setReplayMarks([&model](const Uuid& id) {
        const Replays::Mark* mark = model.replays().mark(id);
        return mark ? mark->text : QString();
    });
    connect(&model.replays(), &Replays::marked, tableModel_, &TrafficTableModel::replayMarked);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter_ = splitter;
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    auto* left = new QWidget(splitter);
    left->setMinimumWidth(kLeftMinimumWidth);
    auto* leftStack = new QVBoxLayout(left);
    leftStack->setContentsMargins(0, 0, 0, 0);
    leftStack->setSpacing(0);
    filterBar_ = new TrafficFilterBar(list, left);
    // The progress and cancel of the search of the session on disk behind the summaries.
    filterBar_->searchDeeper()->follow(list.diskSearch());
    leftStack->addWidget(filterBar_);
    auto* divider = new QFrame(left);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    leftStack->addWidget(divider);

    // The table, or in its place what an empty search result says.
    tableStack_ = new QStackedWidget(left);
    auto* table = new TrafficTable(tableStack_);
    table_ = table;
    table->setModel(tableModel_);
    table->setItemDelegate(new TrafficCellDelegate(table));
    table->setAccessibleName(QStringLiteral("Traffic"));
    table->setFrameShape(QFrame::NoFrame);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Fusion paints the whole scroll bar; saying so spares repainting everything beneath it
    // whenever streaming moves its range.
    table->verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(TrafficCellDelegate::rowHeight(table->font()));
    QHeaderView* header = table->horizontalHeader();
    trafficcells::setUpHeader(*header);
    // Interactive columns keep to their range however the user drags them, and a drag sets the
    // width the column returns to whenever the table has room for it.
    connect(header, &QHeaderView::sectionResized, this, [this, header](int column, int, int size) {
        if (column < 0 || column >= TrafficTableModel::columnCount_)
            return;
        const trafficcolumns::Range& width = trafficcolumns::kRanges[column];
        if (width.maximum > 0 && (size < width.minimum || size > width.maximum)) {
            header->resizeSection(column, std::clamp(size, width.minimum, width.maximum));
            return;
        }
        if (fittingColumns_)
            return;
        if (column == TrafficTableModel::methodColumn)
            methodWanted_ = size;
        else if (column == TrafficTableModel::hostColumn)
            hostWanted_ = size;
    });
    table->viewport()->installEventFilter(this);
    auto showSortIndicator = [this, header](int column) {
        const TrafficSortComparator& first = tableModel_->sortOrder().front();
        if (column < 0 || TrafficTableModel::keyOf(column) != first.key)
            column = first.key == TrafficSortKey::startedAt
                         ? TrafficTableModel::statusColumn
                         : static_cast<int>(first.key); // method, host, path are columns 1-3
        header->setSortIndicator(column, first.order);
    };
    connect(header, &QHeaderView::sectionClicked, this, [this, showSortIndicator](int column) {
        tableModel_->chooseColumn(column);
        showSortIndicator(column);
    });
    showSortIndicator(-1);
    emptyResult_ = new EmptyFilterResult(list, tableStack_);
    tableStack_->addWidget(table);
    tableStack_->addWidget(emptyResult_);
    leftStack->addWidget(tableStack_, 1);

    detailStack_ = new QStackedWidget(splitter);
    detailStack_->setMinimumWidth(kRightMinimumWidth);
    detail_ = new TransactionDetailView(model_, detailStack_);
    hint_ = new EmptyTrafficHint(model_, detailStack_);
    detailStack_->addWidget(detail_);
    detailStack_->addWidget(hint_);
    auto* loading = new QLabel(QStringLiteral("Loading…"), detailStack_);
    loading->setAlignment(Qt::AlignCenter);
    loading->setForegroundRole(QPalette::PlaceholderText);
    loading->setAccessibleName(QStringLiteral("Loading the transaction"));
    loading_ = loading;
    detailStack_->addWidget(loading_);
    // A frame: a read that is quicker never shows it.
    loadingTimer_.setSingleShot(true);
    loadingTimer_.setInterval(16);
    connect(&loadingTimer_, &QTimer::timeout, this, [this] {
        if (readingBack_)
            detailStack_->setCurrentWidget(loading_);
    });

    splitter->addWidget(left);
    splitter->addWidget(detailStack_);
    // The table takes what the window gains or loses; the detail pane keeps the width the user
    // gave it, kept across launches.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({kLeftIdealWidth, kRightIdealWidth});
    if (const QByteArray kept = layoutmemory::recall(layoutmemory::kTrafficSplitter);
        !kept.isEmpty())
        splitter->restoreState(kept);
    rememberTimer_.setSingleShot(true);
    rememberTimer_.setInterval(kRememberDelayMs);
    connect(&rememberTimer_, &QTimer::timeout, this, &TrafficContent::rememberSplitter);
    connect(splitter, &QSplitter::splitterMoved, this, [this] { rememberTimer_.start(); });

    table->onMenuRequest = [this](const QModelIndex& index, const QPoint& at) {
        openRowMenu(index, at);
    };
    new TrafficTableKeys(*table,
                         [this](TrafficTableKeys::Command command) { runTableCommand(command); });
    connect(table_->selectionModel(),
            &QItemSelectionModel::selectionChanged,
            this,
            &TrafficContent::selectionEdited);
    connect(tableModel_, &TrafficTableModel::applied, this, [this, table] {
        table->settle();
        showSelection(false);
        refreshDetail();
        showEmptyResult();
        Q_EMIT countsChanged(tableModel_->rowCount(), store_.count());
    });
    connect(&store_, &SessionStore::selectedIDChanged, this, [this] {
        showSelection(true);
        refreshDetail();
    });

    showSelection(true);
    refreshDetail();
    showEmptyResult();
}

TrafficContent::~TrafficContent()
{
    // A move of the divider just before the section closed is still kept.
    if (rememberTimer_.isActive())
        rememberSplitter();
}

bool TrafficContent::showsEmptyResult() const
{
    return tableStack_->currentWidget() == emptyResult_;
}

void TrafficContent::showEmptyResult()
{
    // Only a search text can be cleared from here: the switches alone hiding everything, or an
    // empty store, leave the (empty) table. A long store's first rows, still being tested on
    // the pool, are no empty result either.
    const bool empty = tableModel_->rowCount() == 0 && store_.count() > 0 &&
                       !list_.searchFilter().isEmpty() && !tableModel_->isFiltering();
    filterBar_->setNothingMatches(empty);
    QWidget* page = empty ? static_cast<QWidget*>(emptyResult_) : table_;
    if (tableStack_->currentWidget() == page)
        return;
    // The focus goes with the page, so the keyboard is never left on a hidden table.
    const bool hadFocus = tableStack_->currentWidget()->hasFocus();
    tableStack_->setCurrentWidget(page);
    if (hadFocus && page == table_)
        table_->setFocus();
    else if (hadFocus)
        emptyResult_->clearButton()->setFocus();
}

void TrafficContent::rememberSplitter()
{
    rememberTimer_.stop();
    layoutmemory::remember(layoutmemory::kTrafficSplitter, splitter_->saveState());
}

void TrafficContent::fitColumns()
{
    QHeaderView* header = table_->horizontalHeader();
    const trafficcolumns::Fit fit =
        trafficcolumns::fit(table_->viewport()->width(), methodWanted_, hostWanted_);
    fittingColumns_ = true;
    header->resizeSection(TrafficTableModel::methodColumn, fit.method);
    header->resizeSection(TrafficTableModel::hostColumn, fit.host);
    fittingColumns_ = false;
}

bool TrafficContent::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_->viewport() && event->type() == QEvent::Resize)
        fitColumns();
    return QWidget::eventFilter(watched, event);
}

QMenu* TrafficContent::rowMenu(AppModel& model, const TransactionPtr& transaction, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    const HTTPTransaction& t = *transaction;
    AppModel* target = &model;

    QAction* mock = menu->addAction(QStringLiteral("Mock this request"));
    mock->setEnabled(!t.kind.isTunnel());
    QObject::connect(mock, &QAction::triggered, menu, [target, transaction] {
        target->mocks().mockRule(*transaction);
    });
    addReplayActions(menu, model, transaction, parent);

    if (t.isFocused) {
        menu->addAction(QStringLiteral("Already in Focus"))->setEnabled(false);
    } else {
        const QString host = QString::fromStdString(t.request.host);
        QAction* focus = menu->addAction(QStringLiteral("Focus %1").arg(host));
        QObject::connect(focus, &QAction::triggered, menu, [target, host] {
            target->settings().addFocusHost(host);
        });
    }
    menu->addSeparator();

    QObject::connect(menu->addAction(QStringLiteral("Copy URL")),
                     &QAction::triggered,
                     menu,
                     [transaction] { copyText(transaction->request.urlString()); });
    QObject::connect(menu->addAction(QStringLiteral("Copy as cURL")),
                     &QAction::triggered,
                     menu,
                     [transaction] { copyText(CurlExporter::command(transaction->request)); });
    if (t.response) {
        QObject::connect(menu->addAction(QStringLiteral("Copy Response Body")),
                         &QAction::triggered,
                         menu,
                         [target, transaction] {
                             // Decoded in the background (a large body takes long); the menu is
                             // gone by then.
                             target->work().responseBodyText(transaction, [](const QString& text) {
                                 QGuiApplication::clipboard()->setText(text);
                             });
                         });
    }
    menu->addSeparator();

    // An export leaves in-flight transactions out, so for one there is nothing to write.
    QAction* exportHar = menu->addAction(QStringLiteral("Export as HAR…"));
    exportHar->setEnabled(!t.state.isInFlight());
    QPointer<QWidget> dialogParent(parent);
    QObject::connect(exportHar, &QAction::triggered, menu, [target, transaction, dialogParent] {
        harfiles::exportTransactions(*target,
                                     {transaction},
                                     QString::fromStdString(transaction->request.host) +
                                         QStringLiteral(".har"),
                                     dialogParent);
    });
    return menu;
}

void TrafficContent::openRowMenu(const QModelIndex& index, const QPoint& globalPos)
{
    if (!index.isValid())
        return;
    // The row's transaction as the store holds it now; nothing when it is gone.
    const TransactionPtr transaction =
        store_.transaction(tableModel_->transactionAt(index.row())->id);
    if (!transaction)
        return;
    // The copies read heads a summary kept on disk does not hold: the menu opens on the whole
    // record, once read back.
    if (isKeptOnDisk(transaction)) {
        QPointer<TrafficContent> self(this);
        model_.work().wholeRecord(transaction, [self, transaction, globalPos](TransactionPtr t) {
            if (self)
                self->popupRowMenu(t ? std::move(t) : transaction, globalPos);
        });
        return;
    }
    popupRowMenu(transaction, globalPos);
}

void TrafficContent::popupRowMenu(const TransactionPtr& transaction, const QPoint& globalPos)
{
    if (menu_)
        menu_->close();
    menu_ = rowMenu(model_, transaction, this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->popup(globalPos);
}

bool TrafficContent::showsDetail() const
{
    return detailStack_->currentWidget() == detail_;
}

void TrafficContent::selectionEdited()
{
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (!rows.isEmpty()) {
        // Rows moving under a batch keep the selected row, so its id is already the store's.
        store_.setSelectedID(tableModel_->transactionAt(rows.constFirst().row())->id);
        return;
    }
    // Nothing selected while the chosen row is still listed: the user deselected it. A row that
    // left the list (filtered out, pushed out) takes only the highlight with it; the store keeps
    // the id.
    const std::optional<Uuid> id = store_.selectedID();
    if (id && tableModel_->rowOf(*id))
        store_.setSelectedID(std::nullopt);
}

void TrafficContent::showSelection(bool reveal)
{
    QItemSelectionModel* selection = table_->selectionModel();
    const std::optional<Uuid> id = store_.selectedID();
    const std::optional<int> row = id ? tableModel_->rowOf(*id) : std::nullopt;
    if (row) {
        const QModelIndex index = tableModel_->index(*row, 0);
        if (!selection->isRowSelected(*row, {}) || selection->selectedRows().size() != 1)
            selection->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else if (selection->currentIndex().row() != *row)
            selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        if (reveal)
            table_->scrollTo(index);
    } else if (selection->hasSelection()) {
        // The selected transaction is gone from the rows (filtered out or evicted): nothing is
        // highlighted, and no neighbour takes its place.
        selection->clearSelection();
    }
}

void TrafficContent::runTableCommand(TrafficTableKeys::Command command)
{
    switch (command) {
    case TrafficTableKeys::Command::openDetail:
        if (showsDetail()) {
            // The first control of the pane in Tab order takes the focus.
            for (QWidget* next = detail_->nextInFocusChain(); next != detail_;
                 next = next->nextInFocusChain()) {
                if (detail_->isAncestorOf(next) && next->isVisible() && next->isEnabled() &&
                    (next->focusPolicy() & Qt::TabFocus)) {
                    next->setFocus(Qt::TabFocusReason);
                    break;
                }
            }
        }
        break;
    case TrafficTableKeys::Command::findInList:
        filterBar_->searchField()->setFocus(Qt::ShortcutFocusReason);
        filterBar_->searchField()->selectAll();
        break;
    case TrafficTableKeys::Command::removeSelected:
        removeSelected();
        break;
    case TrafficTableKeys::Command::firstRow:
    case TrafficTableKeys::Command::lastRow:
        break;
    }
}

void TrafficContent::removeSelected()
{
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.size() != 1)
        return;
    const int row = rows.constFirst().row();
    const TransactionPtr transaction = tableModel_->transactionAt(row);
    if (!transaction || transaction->state.isInFlight())
        return;
    const int neighbour = row + 1 < tableModel_->rowCount() ? row + 1 : row - 1;
    const std::optional<Uuid> next =
        neighbour >= 0 ? std::optional<Uuid>(tableModel_->transactionAt(neighbour)->id)
                       : std::nullopt;
    if (store_.remove(transaction->id) && next)
        store_.setSelectedID(next);
}

void TrafficContent::refreshDetail()
{
    TransactionPtr transaction = store_.transaction(store_.selectedID());
    if (transaction && isKeptOnDisk(transaction)) {
        readBack(transaction);
        return;
    }
    readingBack_.reset();
    loadingTimer_.stop();
    if (transaction) {
        if (detail_->transaction() != transaction)
            detail_->setTransaction(std::move(transaction));
        detailStack_->setCurrentWidget(detail_);
    } else {
        hint_->setHasTraffic(store_.count() > 0);
        detailStack_->setCurrentWidget(hint_);
    }
}

void TrafficContent::readBack(const TransactionPtr& summary)
{
    // A summary is of a finished record, which changes no more: the whole one shown for its id,
    // or being read, stays.
    const TransactionPtr& shown = detail_->transaction();
    if (shown && shown->id == summary->id && !isKeptOnDisk(shown)) {
        detailStack_->setCurrentWidget(detail_);
        return;
    }
    if (readingBack_ == summary->id)
        return;
    readingBack_ = summary->id;
    loadingTimer_.start();
    QPointer<TrafficContent> self(this);
    model_.work().storedRecord(
        summary, [self, summary](std::optional<BackgroundWork::StoredRecord> stored) {
            if (!self || self->readingBack_ != summary->id)
                return;
            self->readingBack_.reset();
            self->loadingTimer_.stop();
            if (!stored) // unreadable (the folder went with a Clear): the summary is what there is
                self->detail_->setTransaction(summary);
            else if (stored->bodies) // a body past the whole-body cap, paged from the session
                self->detail_->showStoredRecord(stored->record, stored->bodies);
            else
                self->detail_->setTransaction(
                    std::make_shared<const HTTPTransaction>(std::move(stored->record.transaction)));
            self->detailStack_->setCurrentWidget(self->detail_);
        });
}

} // namespace qg
