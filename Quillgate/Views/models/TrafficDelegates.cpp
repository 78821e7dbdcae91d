/*
 * Draws, measures and explains the cells of the traffic table. The style paints the background and
 * selection, then the delegate adds a status badge or an optional symbol followed by shortened
 * text. Measuring, painting and tooltips share the same small helpers for font, padding and
 * symbol, so a change in the layout of one has to be carried into the others. No state is kept
 * between calls; everything comes from the index and the style option.
 */
#include "Views/models/TrafficDelegates.h"

#include "Views/StatusBadgeView.h"
#include "Views/Symbols.h"
#include "Views/Theme.h"
#include "Views/models/TrafficTableModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace qg {

namespace {

constexpr int kCellPadding = 6;
constexpr int kSymbolSpacing = 4;

// The caption size; thin-stroked symbols need a floor to stay legible.
int symbolSize(const QFont& font)
{
    return std::max(14, QFontMetrics(theme::caption(font)).height());
}

// The text colour of a role in a cell; on a selected row everything reads on the highlight.
QColor cellColor(ColorRole role, const QStyleOptionViewItem& option)
{
    if (option.state & QStyle::State_Selected) {
        QColor c = option.palette.color(QPalette::HighlightedText);
        if (role == ColorRole::secondary || role == ColorRole::tertiary)
            c.setAlphaF(0.8);
        return c;
    }
    return theme::color(role, option.palette);
}

// Disabled is tested first, so a disabled cell looks disabled even in the active window.
QPalette::ColorGroup groupOf(const QStyleOptionViewItem& option)
{
    if (!(option.state & QStyle::State_Enabled))
        return QPalette::Disabled;
    return (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
}

// Where the leading symbol of a host or path cell goes, if the cell has one.
QRect symbolRect(const QRect& content, const QFont& font)
{
    // Square and centred in height: with a cell 24 high and a symbol of 14, it starts 5 below the
    // top.
    const int size = symbolSize(font);
    return {content.left(), content.top() + (content.height() - size) / 2, size, size};
}

// Decides for sizeHint, paint and helpEvent alike whether symbol width is taken from the text. The
// role is asked for only in its own column, so a focused host marks the host cell and not the
// whole row.
bool hasSymbol(const QModelIndex& index)
{
    if (index.column() == TrafficTableModel::hostColumn)
        return index.data(TrafficTableModel::FocusedRole).toBool();
    if (index.column() == TrafficTableModel::pathColumn)
        return index.data(TrafficTableModel::MockedRole).toBool();
    return false;
}

// The method column is wider per letter than body text, so widths must be measured with this font
// and not with the option's.
QFont cellFont(const QModelIndex& index, const QFont& base)
{
    if (index.column() == TrafficTableModel::methodColumn) {
        QFont font = theme::monospace(base.pointSizeF());
        font.setWeight(QFont::Medium);
        return font;
    }
    return base;
}

QRect contentRect(const QStyleOptionViewItem& option)
{
    return option.rect.adjusted(kCellPadding, 0, -kCellPadding, 0);
}

} // namespace

TrafficCellDelegate::TrafficCellDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

TrafficCellDelegate::~TrafficCellDelegate() = default;

// Takes the taller of the two lines: a body line of 16 and a badge font of 13 give max(16, 17) + 6
// = 23.
int TrafficCellDelegate::rowHeight(const QFont& font)
{
    // The badge (caption size plus its padding) and a line of body text, with air around them.
    return std::max(QFontMetrics(font).height(), QFontMetrics(StatusBadge::font(font)).height() + 4) +
           6;
}

QSize TrafficCellDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    const QString label = index.data(Qt::DisplayRole).toString();
    const QFontMetrics metrics(cellFont(index, option.font));
    // A label 50 wide needs 50 + 12 = 62; a symbol of 14 adds 14 + 4, making 80. The height comes
    // from the view's font and not the cell's, so the columns of a row agree.
    int width = metrics.horizontalAdvance(label) + 2 * kCellPadding;
    if (hasSymbol(index))
        width += symbolSize(option.font) + kSymbolSpacing;
    return {width, rowHeight(option.font)};
}

void TrafficCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // With text and icon emptied, the style draws only the item's background and selection.
    // Otherwise the label would appear twice, once from the style and once from below.
    opt.text.clear();
    opt.icon = QIcon();
    // A whole row is selected; a focus frame around one cell of it would only add noise.
    opt.state &= ~QStyle::State_HasFocus;
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    QRect content = contentRect(opt);
    const QString label = index.data(Qt::DisplayRole).toString();
    // Clip, pen, font and brush set from here on must not leak into the next cell, so both ways
    // out of this method call restore().
    painter->save();
    painter->setClipRect(option.rect);

    if (index.column() == TrafficTableModel::statusColumn) {
        const auto transaction = index.data(TrafficTableModel::TransactionRole).value<TransactionPtr>();
        // Without a transaction the cell keeps just its background.
        if (transaction) {
            QPalette palette = opt.palette;
            // The badge receives a palette and no style option, so the disabled, active or
            // inactive state has to be set on the palette.
            palette.setCurrentColorGroup(groupOf(opt));
            if (opt.state & QStyle::State_Selected) {
                // The badge's tint would vanish into the highlight: give it the view's own
                // background to sit on.
                const QSize size = StatusBadge::sizeHint(*transaction, opt.font);
                // The box takes the badge's own size, cut to the cell's width and centred in
                // height. It has to be drawn before the badge, which goes on top.
                const QRect box(content.left(), content.top() + (content.height() - size.height()) / 2,
                                std::min(size.width(), content.width()), size.height());
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setPen(Qt::NoPen);
                painter->setBrush(opt.palette.color(QPalette::Base));
                painter->drawRoundedRect(QRectF(box), 4, 4);
            }
            StatusBadge::paint(*painter, content, *transaction, palette, opt.font);
        }
        painter->restore();
        return;
    }

    ColorRole role = ColorRole::primary;
    Qt::TextElideMode elide = Qt::ElideRight;
    switch (index.column()) {
    case TrafficTableModel::hostColumn:
        // Cutting in the middle keeps both ends of the host readable, and likewise of the path
        // below; other columns lose their end.
        elide = Qt::ElideMiddle;
        break;
    case TrafficTableModel::pathColumn:
        elide = Qt::ElideMiddle;
        if (index.data(TrafficTableModel::TunnelRole).toBool())
            role = ColorRole::secondary;
        break;
    case TrafficTableModel::timeColumn:
    case TrafficTableModel::sizeColumn:
        role = ColorRole::secondary;
        break;
    default:
        break;
    }

    if (hasSymbol(index)) {
        const bool host = index.column() == TrafficTableModel::hostColumn;
        const QRect symbol = symbolRect(content, opt.font);
        // On a selected row the symbol is requested in the primary role, from a palette whose
        // WindowText is the highlighted text colour, so that it matches the text beside it and not
        // its usual accent or purple.
        QPalette palette = opt.palette;
        if (opt.state & QStyle::State_Selected)
            palette.setColor(QPalette::WindowText, opt.palette.color(QPalette::HighlightedText));
        const ColorRole symbolRole = (opt.state & QStyle::State_Selected)
                                         ? ColorRole::primary
                                         : (host ? ColorRole::accent : ColorRole::purple);
        // The pixmap is made for the density of the target device, so it stays sharp on scaled
        // screens; without a device the ratio is 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(symbol.topLeft(),
                            symbols::pixmap(host ? "scope" : "theatermasks.fill", symbolRole,
                                            palette, symbol.width(), ratio));
        // QRect::right() is the last pixel inside, hence the + 1. A symbol at 6 with width 14 ends
        // at 19, so the text starts at 24.
        content.setLeft(symbol.right() + 1 + kSymbolSpacing);
    }

    const QFont font = cellFont(index, opt.font);
    const QFontMetrics metrics(font);
    painter->setFont(font);
    painter->setPen(cellColor(role, opt));
    // Shortened to the width left after the symbol, so this must follow the change to content
    // above.
    painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(label, elide, content.width()));
    painter->restore();
}

bool TrafficCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Help requests other than tooltips, and calls without an event or view, are left to the base
    // class.
    if (!event || !view || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QRect content = contentRect(option);
    // Tested before the text, so the symbol's own hint wins over the full path. The area comes
    // from symbolRect, the same helper paint uses.
    if (index.column() == TrafficTableModel::pathColumn &&
        index.data(TrafficTableModel::MockedRole).toBool() &&
        symbolRect(content, option.font).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("Served by a mock"), view);
        return true;
    }
    // Only a cut text needs its full form in a tooltip.
    const QString full = index.data(Qt::ToolTipRole).toString();
    // Must equal the text width in paint: a content width of 100 with a symbol of 14 leaves 82.
    int room = content.width();
    if (hasSymbol(index))
        room -= symbolSize(option.font) + kSymbolSpacing;
    if (full.isEmpty() || QFontMetrics(cellFont(index, option.font)).horizontalAdvance(full) <= room) {
        // Takes down a tooltip that may still be showing from a neighbouring cell. Returning true
        // tells the view that the request has been dealt with.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), full, view);
    return true;
}

} // namespace qg
