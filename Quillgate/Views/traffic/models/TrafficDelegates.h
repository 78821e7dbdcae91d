#pragma once

#include <QCache>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QStaticText>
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

    void paint(QPainter* painter,
               const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The mask symbol's help text "Served by a mock"; elsewhere the full text of a cut cell.
    bool helpEvent(QHelpEvent* event,
                   QAbstractItemView* view,
                   const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The row height every row of the table uses, for the table's font.
    static int rowHeight(const QFont& font);

  private:
    // Rows repaint whenever traffic arrives, mostly with texts they showed a moment ago: laid-out
    // texts and drawn badges are kept, keyed by what they show, so a repaint only draws.
    const QStaticText& laidOut(const QString& text,
                               const QFont& font,
                               bool monospaced,
                               Qt::TextElideMode elide,
                               int width) const;
    QPixmap badge(const QStyleOptionViewItem& option,
                  const QModelIndex& index,
                  qreal devicePixelRatio) const;
    void forgetIfChanged(const QStyleOptionViewItem& option) const;

    struct TextKey
    {
        QString text;
        int width = 0;
        int style = 0; // monospaced and elide mode

        friend bool operator==(const TextKey&, const TextKey&) = default;
        friend size_t qHash(const TextKey& key, size_t seed = 0)
        {
            return qHashMulti(seed, key.text, key.width, key.style);
        }
    };
    // 0: the host's scope, 1: the path's masks, 2: the path's WebSocket arrows.
    QPixmap symbol(int kind, bool selected, const QStyleOptionViewItem& option, qreal ratio) const;

    // Least recently drawn texts go first, one at a time: no pause to drop many at once.
    mutable QCache<TextKey, QStaticText> texts_{4096};
    // Indexed by kind (see symbol()), times selected.
    mutable QPixmap symbols_[4][2];
    mutable qreal symbolRatio_ = 0;
    mutable QHash<QString, QPixmap> badges_;
    mutable QFont cachedFont_;
    mutable qint64 cachedPalette_ = 0;
    // Derived from cachedFont_: the method column's font and the line and symbol sizes.
    mutable QFont monospaced_;
    mutable int lineHeight_ = 0;
    mutable int monospacedLineHeight_ = 0;
    mutable int symbolSize_ = 0;
};

} // namespace qg
