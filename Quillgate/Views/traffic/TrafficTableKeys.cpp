#include "Views/traffic/TrafficTableKeys.h"

#include <QKeyEvent>
#include <QTableView>

namespace qg {

std::optional<TrafficTableKeys::Command> TrafficTableKeys::commandFor(const QKeyEvent& event)
{
    // The keypad's modifier comes with its Enter and its Home and End (numbers off).
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
        switch (event.key()) {
        case Qt::Key_Home:
            return Command::firstRow;
        case Qt::Key_End:
            return Command::lastRow;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return Command::openDetail;
        case Qt::Key_Delete:
            return Command::removeSelected;
        default:
            return std::nullopt;
        }
    }
    if (modifiers == Qt::ControlModifier && (event.key() == Qt::Key_F || event.key() == Qt::Key_L))
        return Command::findInList;
    return std::nullopt;
}

TrafficTableKeys::TrafficTableKeys(QTableView& table, std::function<void(Command)> run)
    : QObject(&table), table_(table), run_(std::move(run))
{
    table_.installEventFilter(this);
}

TrafficTableKeys::~TrafficTableKeys() = default;

bool TrafficTableKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != &table_ ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const std::optional<Command> command = commandFor(*key);
    if (!command)
        return false;
    // Claimed before any window shortcut on the same keys can take them.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    switch (*command) {
    case Command::firstRow:
        goToRow(0);
        break;
    case Command::lastRow:
        goToRow(table_.model() ? table_.model()->rowCount() - 1 : -1);
        break;
    default:
        run_(*command);
        break;
    }
    return true;
}

void TrafficTableKeys::goToRow(int row)
{
    QAbstractItemModel* model = table_.model();
    if (!model || row < 0 || row >= model->rowCount() || !table_.selectionModel())
        return;
    const int column = std::max(table_.currentIndex().column(), 0);
    const QModelIndex target = model->index(row, column);
    table_.selectionModel()->setCurrentIndex(
        target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_.scrollTo(target);
}

} // namespace qg
