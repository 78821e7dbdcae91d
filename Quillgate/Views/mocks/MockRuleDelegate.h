#pragma once

#include <QStyledItemDelegate>
#include <functional>

namespace qg {

// Paints one row of the rule list from MockRuleListModel's roles: the small switch, the name
// (or "Untitled mock"), the method and pattern line, the status code; the whole row at 55 %
// opacity while the rule is disabled. A click on the switch, or Space on the current row,
// calls `toggle` with the row. Main thread only.
class MockRuleDelegate final : public QStyledItemDelegate
{
  public:
    using Toggle = std::function<void(int row)>;
    MockRuleDelegate(Toggle toggle, QObject* parent);

    // Where the switch is drawn in a row.
    static QRect switchRect(const QRect& row);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter,
               const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event,
                     QAbstractItemModel* model,
                     const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

  private:
    Toggle toggle_;
};

} // namespace qg
