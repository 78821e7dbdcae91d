#pragma once

#include "Model/SessionStore.h"
#include "Views/traffic/TrafficColumns.h"
#include "Views/traffic/TrafficTableKeys.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QSplitter;
class QStackedWidget;
class QTableView;

namespace qg {

class AppModel;
class EmptyFilterResult;
class EmptyTrafficHint;
class TrafficFilterBar;
class TransactionDetailView;

// The traffic section's body: the filter bar and the table on the left, the selected
// transaction's detail (or the empty hint) on the right. Holds only the table's sort order and
// its column widths; the rows and the selection live in the session store and the search text
// and the switches in the traffic list, bound both ways. The table takes the room the window
// gives; the divider stays where the user put it, also across launches (LayoutMemory). While
// the search text keeps nothing, the table's place says so. Main thread only.
class TrafficContent final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficContent)

  public:
    TrafficContent(AppModel& model,
                   TrafficList& list,
                   TrafficSortOrder sortOrder,
                   QWidget* parent = nullptr);
    ~TrafficContent() override;

    // The row menu for a transaction: mock, focus, the copy actions its kind allows, then the
    // HAR export of it alone. The caller owns it.
    static QMenu* rowMenu(AppModel& model, const TransactionPtr& transaction, QWidget* parent);

    // The menu opened last from the table, while it is open.
    QMenu* openMenu() const { return menu_; }

    QTableView* table() const noexcept { return table_; }
    TrafficTableModel* tableModel() const noexcept { return tableModel_; }
    TrafficFilterBar* filterBar() const noexcept { return filterBar_; }
    TransactionDetailView* detail() const noexcept { return detail_; }
    EmptyTrafficHint* hint() const noexcept { return hint_; }
    EmptyFilterResult* emptyResult() const noexcept { return emptyResult_; }
    QSplitter* splitter() const noexcept { return splitter_; }
    // The detail pane shows the transaction (false: the empty hint).
    bool showsDetail() const;
    // The table's place shows that the search text keeps nothing (false: the table).
    bool showsEmptyResult() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  signals:
    // Rows shown and transactions stored, after every change of either.
    void countsChanged(int shown, int total);

  private:
    void openRowMenu(const QModelIndex& index, const QPoint& globalPos);
    void selectionEdited();
    void showSelection(bool reveal);
    void refreshDetail();
    void showEmptyResult();
    void rememberSplitter();
    void fitColumns();
    void runTableCommand(TrafficTableKeys::Command command);
    // Takes the selected transaction out of the list, unless it is in flight; the row below it
    // (or above, at the end) is selected in its place.
    void removeSelected();
    void popupRowMenu(const TransactionPtr& transaction, const QPoint& globalPos);
    // Shows the whole record of a summary the session keeps on disk, read on the pool.
    void readBack(const TransactionPtr& summary);

    AppModel& model_;
    TrafficList& list_;
    SessionStore& store_;
    TrafficTableModel* tableModel_ = nullptr;
    TrafficFilterBar* filterBar_ = nullptr;
    QTableView* table_ = nullptr;
    QStackedWidget* tableStack_ = nullptr;
    EmptyFilterResult* emptyResult_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    TransactionDetailView* detail_ = nullptr;
    EmptyTrafficHint* hint_ = nullptr;
    // Shown in the detail's place while a record kept on disk is read back, only once the read
    // has taken longer than a frame.
    QWidget* loading_ = nullptr;
    QTimer loadingTimer_;
    // The id whose whole record is being read back.
    std::optional<Uuid> readingBack_;
    QPointer<QMenu> menu_;
    QTimer rememberTimer_;
    // Method and Host as the user last dragged them; the table gives them less only while Path
    // would be too narrow.
    int methodWanted_ = trafficcolumns::kRanges[TrafficTableModel::methodColumn].ideal;
    int hostWanted_ = trafficcolumns::kRanges[TrafficTableModel::hostColumn].ideal;
    bool fittingColumns_ = false;
};

} // namespace qg
