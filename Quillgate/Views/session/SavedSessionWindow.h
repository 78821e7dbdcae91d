#pragma once

#include "QuillgateCore/base/Uuid.h"

#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTableView;

namespace qg {

class AppModel;
class SavedSession;
class SavedSessionTableModel;
class SearchDeeperControls;
class TransactionDetailView;

// A window of its own, beside the live list, over one saved session read-only: the traffic
// table's columns and painting over the session's rows (paged from disk), sorting on every
// column, a search in the live list's filter language with its "Search deeper", and the detail
// pane over the record read back by id.
// Owns the session. Main thread only.
class SavedSessionWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SavedSessionWindow)

  public:
    // session has opened.
    SavedSessionWindow(AppModel& model,
                       std::unique_ptr<SavedSession> session,
                       QWidget* parent = nullptr);
    ~SavedSessionWindow() override;

    // "Saved Session: Jan 3, 2027, 10:53:54" (local time), or the folder's name for a folder
    // not named by its start time.
    static QString titleFor(const std::optional<std::chrono::system_clock::time_point>& startedAt,
                            const QString& folderName);
    // "1,000,000 transactions", "1 match", "10,000 matches (more match: narrow the search)".
    static QString countText(std::int64_t rows, bool searching, bool searched, bool limited);

    // Runs the search in the field now instead of after the typing pause.
    void applySearch();

    // The parts, for tests and screenshots.
    SavedSession& session() const noexcept { return *session_; }
    SavedSessionTableModel* tableModel() const noexcept { return model_; }
    QTableView* table() const noexcept { return table_; }
    QLineEdit* searchField() const noexcept { return search_; }
    SearchDeeperControls* searchDeeper() const noexcept { return deeper_; }
    QLabel* countLabel() const noexcept { return count_; }
    TransactionDetailView* detail() const noexcept { return detail_; }
    // The detail shows a transaction (false: the "select one" text).
    bool showsDetail() const;
    QString errorText() const;

  signals:
    // The first rows of the session (or of a sort) are in the table.
    void firstRowsShown();

  private:
    void showCount();
    // "Search deeper" offered or checked, and the field's tooltip (the ignored terms, if any).
    void showFilterState();
    void select(int row);
    void showError(const QString& message);

    AppModel& app_;
    std::unique_ptr<SavedSession> session_;
    SavedSessionTableModel* model_ = nullptr;
    QLineEdit* search_ = nullptr;
    SearchDeeperControls* deeper_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* error_ = nullptr;
    QTableView* table_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    TransactionDetailView* detail_ = nullptr;
    QLabel* noSelection_ = nullptr;
    std::optional<Uuid> wanted_;
    QTimer searchTimer_;
    bool firstShown_ = false;
};

} // namespace qg
