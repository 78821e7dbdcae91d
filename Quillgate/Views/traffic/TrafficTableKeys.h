#pragma once

#include <QObject>
#include <functional>
#include <optional>

class QKeyEvent;
class QTableView;

namespace qg {

// The traffic table's own keys, beyond the arrows and paging an item view has: Home and End go
// to the first and the last row, Return goes on to the detail pane, Ctrl+F and Ctrl+L to the
// filter field, Delete takes the selected transaction out of the list. They act only while the
// table has the focus (the body view has its own Ctrl+F), so they are not window shortcuts.
// Main thread only.
class TrafficTableKeys final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficTableKeys)

  public:
    enum class Command {
        firstRow,
        lastRow,
        openDetail,
        findInList,
        removeSelected,
    };
    // The command a key press means in the table, if any.
    static std::optional<Command> commandFor(const QKeyEvent& event);

    // Handles the commands for table (which owns the filter); firstRow and lastRow it carries
    // out itself, the rest go to run.
    TrafficTableKeys(QTableView& table, std::function<void(Command)> run);
    ~TrafficTableKeys() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void goToRow(int row);

    QTableView& table_;
    std::function<void(Command)> run_;
};

} // namespace qg
