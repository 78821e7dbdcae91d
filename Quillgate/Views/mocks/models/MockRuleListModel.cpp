/*
 * Serves the mock rules to item views from a private copy, rows_, taken at construction. When
 * mockRulesChanged arrives, follow() compares that copy with the new list and turns the difference
 * into the smallest row notices it can recognise. The read methods look only at the copy, never at
 * Mocks, so a view sees exactly the rows it has been told about.
 */
#include "Views/mocks/models/MockRuleListModel.h"

#include "App/Mocks.h"
#include "Views/common/MockEditing.h"

namespace qg {

MockRuleListModel::MockRuleListModel(Mocks& mocks, QObject* parent)
    : QAbstractListModel(parent), mocks_(mocks), rows_(mocks.mockRules())
{
    connect(&mocks_, &Mocks::mockRulesChanged, this, &MockRuleListModel::follow);
}

MockRuleListModel::~MockRuleListModel() = default;

int MockRuleListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MockRuleListModel::data(const QModelIndex& index, int role) const
{
    // Rejects indexes that are invalid, out of range, of another model or below a parent, so the
    // subscript stays in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MockRule& rule = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return MockEditing::displayName(rule);
    case Qt::ToolTipRole:
        return MockEditing::displayPattern(rule);
    case IdRole:
        return QString::fromStdString(rule.id.toString());
    case MethodRole:
        return QString::fromStdString(rule.method);
    case PatternRole:
        return MockEditing::displayPattern(rule);
    case StatusRole:
        return QString::number(static_cast<qlonglong>(rule.statusCode));
    case EnabledRole:
        return rule.isEnabled;
    default:
        return {};
    }
}

QHash<int, QByteArray> MockRuleListModel::roleNames() const
{
    // Starts from the base names so that the standard roles keep theirs.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "ruleId");
    names.insert(MethodRole, "method");
    names.insert(PatternRole, "pattern");
    names.insert(StatusRole, "status");
    names.insert(EnabledRole, "enabled");
    return names;
}

std::optional<MockRule> MockRuleListModel::rule(const QModelIndex& index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return std::nullopt;
    return rows_[static_cast<std::size_t>(index.row())];
}

int MockRuleListModel::row(const Uuid& id) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

void MockRuleListModel::follow()
{
    Q_EMIT followStarted();
    applyChanges();
    Q_EMIT followFinished();
}

void MockRuleListModel::applyChanges()
{
    const std::vector<MockRule>& next = mocks_.mockRules();
    const auto sameId = [](const MockRule& a, const MockRule& b) { return a.id == b.id; };
    const std::size_t common = std::min(rows_.size(), next.size());
    // The first and last positions where the two lists' ids differ tell which edit this was:
    // rows inserted or removed in one run (addMock, removeMock), or edits in place.
    std::size_t head = 0;
    // Counts the leading rows with equal ids. Only ids are compared, so an edited rule still
    // counts as the same row.
    while (head < common && sameId(rows_[head], next[head]))
        ++head;
    // The limit of common - head keeps a row from being counted from both ends. For an unchanged
    // list of two, head is 2 and tail stays 0.
    std::size_t tail = 0;
    while (tail < common - head &&
           sameId(rows_[rows_.size() - 1 - tail], next[next.size() - 1 - tail]))
        ++tail;

    // Valid only where rows_[i] and next[i] hold the same id, hence the calls before and after a
    // row change. The row is stored before dataChanged because views read it back at once.
    const auto changedInPlace = [&](std::size_t from, std::size_t to) {
        // Same ids in [from, to): tell the view about the rows whose fields differ.
        for (std::size_t i = from; i < to; ++i) {
            if (!(rows_[i] == next[i])) {
                rows_[i] = next[i];
                const QModelIndex at = index(static_cast<int>(i));
                Q_EMIT dataChanged(at, at);
            }
        }
    };

    // Old A B C and new A X B C give head 1 and tail 2, which covers all three old rows, so one
    // row goes in at 1. Equal lists also come here, with nothing to add.
    if (head + tail == rows_.size() && head + tail <= next.size()) {
        // Only insertions between head and the tail.
        const std::size_t added = next.size() - rows_.size();
        changedInPlace(0, head);
        // The last row passed to beginInsertRows is inclusive, so a count of zero would put it
        // before the first.
        if (added > 0) {
            beginInsertRows({}, static_cast<int>(head), static_cast<int>(head + added - 1));
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(head),
                         next.begin() + static_cast<std::ptrdiff_t>(head),
                         next.begin() + static_cast<std::ptrdiff_t>(head + added));
            endInsertRows();
        }
        // The tail has moved down by the inserted rows and now lines up with next.
        changedInPlace(head + added, rows_.size());
    } else if (head + tail == next.size() && head + tail <= rows_.size()) {
        // Only removals between head and the tail.
        const std::size_t removed = rows_.size() - next.size();
        changedInPlace(0, head);
        beginRemoveRows({}, static_cast<int>(head), static_cast<int>(head + removed - 1));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(head),
                    rows_.begin() + static_cast<std::ptrdiff_t>(head + removed));
        endRemoveRows();
        changedInPlace(head, rows_.size());
    } else {
        // Whatever is not one run of insertions or removals ends here, such as A B turned into B
        // A, or rows removed in two separate places.
        beginResetModel();
        rows_ = next;
        endResetModel();
    }
}

} // namespace qg
