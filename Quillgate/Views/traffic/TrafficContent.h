#pragma once

#include "Model/SessionStore.h"
#include "Views/traffic/TrafficTableKeys.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

class QSplitter;
class QStackedWidget;
class QTableView;

namespace qg {

class AppModel;
class EmptyTrafficHint;
class TrafficFilterBar;
class TransactionDetailView;

// The traffic section's body: the filter bar and the table on the left, the selected
// transaction's detail (or the empty hint) on the right. Holds only the table's sort order; the
// rows and the selection live in the session store and the search text and the switches in the
// traffic list, bound both ways. Main thread only.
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
    // The detail pane shows the transaction (false: the empty hint).
    bool showsDetail() const;

  signals:
    // Rows shown and transactions stored, after every change of either.
    void countsChanged(int shown, int total);

  private:
    void openRowMenu(const QModelIndex& index, const QPoint& globalPos);
    void selectionEdited();
    void showSelection(bool reveal);
    void refreshDetail();
    void runTableCommand(TrafficTableKeys::Command command);
    // Takes the selected transaction out of the list, unless it is in flight; the row below it
    // (or above, at the end) is selected in its place.
    void removeSelected();

    AppModel& model_;
    SessionStore& store_;
    TrafficTableModel* tableModel_ = nullptr;
    TrafficFilterBar* filterBar_ = nullptr;
    QTableView* table_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    TransactionDetailView* detail_ = nullptr;
    EmptyTrafficHint* hint_ = nullptr;
    QPointer<QMenu> menu_;
};

} // namespace qg
