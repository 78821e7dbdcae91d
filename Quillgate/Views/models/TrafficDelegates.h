#pragma once

#include <QStyledItemDelegate>

namespace qg {

// Paints every cell of the traffic table from the model's roles (no widget per cell): the status
// badge, the method in a medium monospaced font, the host with the focus symbol, the path with
// the mock symbol or the tunnel text, and the time and size in the secondary style. Texts that
// do not fit are cut in the middle. Main thread only.
class TrafficCellDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficCellDelegate)

  public:
    explicit TrafficCellDelegate(QObject* parent = nullptr);
    ~TrafficCellDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The mask symbol's help text "Served by a mock"; elsewhere the full text of a cut cell.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The row height every row of the table uses, for the table's font.
    static int rowHeight(const QFont& font);
};

} // namespace qg
