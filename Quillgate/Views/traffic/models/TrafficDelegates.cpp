/*
 * Draws, measures and explains the cells of the traffic table straight from the model's roles.
 * paint() first calls forgetIfChanged(), which ties the kept texts, badges, symbols and font
 * measures to one font and palette, then takes its pieces from badge(), symbol() and laidOut(),
 * which draw or lay out only on a miss. sizeHint() and helpEvent() use none of that kept state:
 * they measure from the option's font through the free helpers at the top. Padding, symbol size
 * and the test for a symbol must therefore agree across all three, or widths and tooltips no
 * longer match what is drawn.
 */
#include "Views/traffic/models/TrafficDelegates.h"

#include "Views/common/StatusBadgeView.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <memory>

namespace qg {

namespace {

constexpr int kCellPadding = 6;
constexpr int kSymbolSpacing = 4;

// The caption size; thin-stroked symbols need a floor to stay legible.
int symbolSize(const QFont& font)
{
    // A caption 12 pixels high still gives a 14 pixel symbol; one 17 high gives 17.
    return std::max(14, QFontMetrics(theme::caption(font)).height());
}

// The text colour of a role in a cell; on a selected row everything reads on the highlight.
QColor cellColor(ColorRole role, const QStyleOptionViewItem& option)
{
    // A selected row drops the role's own hue, so only the lower opacity still sets secondary and
    // tertiary text apart.
    if (option.state & QStyle::State_Selected) {
        QColor c = option.palette.color(QPalette::HighlightedText);
        if (role == ColorRole::secondary || role == ColorRole::tertiary)
            c.setAlphaF(0.8);
        return c;
    }
    return theme::color(role, option.palette);
}

// Disabled wins over the window's active state. The selection fill and the badge both go by this
// group, so they change together when the window loses focus.
QPalette::ColorGroup groupOf(const QStyleOptionViewItem& option)
{
    if (!(option.state & QStyle::State_Enabled))
        return QPalette::Disabled;
    return (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
}

// Where the leading symbol of a host or path cell goes, if the cell has one.
QRect symbolRect(const QRect& content, const QFont& font)
{
    // Tells where a symbol would be without checking that there is one. paint() works out the same
    // square from symbolSize_, so a change here belongs there too, or tooltips answer beside the
    // symbol.
    const int size = symbolSize(font);
    return {content.left(), content.top() + (content.height() - size) / 2, size, size};
}

// Host cells show a symbol only when focused, path cells when mocked, WebSocket or replayed; the
// replay role is a text, and an empty one means no mark.
bool hasSymbol(const QModelIndex& index)
{
    if (index.column() == TrafficTableModel::hostColumn)
        return index.data(TrafficTableModel::FocusedRole).toBool();
    if (index.column() == TrafficTableModel::pathColumn)
        return index.data(TrafficTableModel::MockedRole).toBool() ||
               index.data(TrafficTableModel::WebSocketRole).toBool() ||
               !index.data(TrafficTableModel::ReplayedRole).toString().isEmpty();
    return false;
}

// Both the measuring code and monospaced_ get the method font here, so the width measured is the
// width drawn.
QFont cellFont(int column, const QFont& base)
{
    if (column == TrafficTableModel::methodColumn) {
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

// With a body line of 17 and a badge font of 14, the badge needs 14 + 4 = 18, which beats 17, and
// the row becomes 18 + 6 = 24.
int TrafficCellDelegate::rowHeight(const QFont& font)
{
    // The badge (caption size plus its padding) and a line of body text, with air around them.
    return std::max(QFontMetrics(font).height(),
                    QFontMetrics(StatusBadge::font(font)).height() + 4) +
           6;
}

// The width at which nothing is cut: a 50 pixel label with a 14 pixel symbol needs 50 + 12 + 14 +
// 4 = 80. It measures afresh because the kept sizes are set only by paint() and may still be zero
// here.
QSize TrafficCellDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    const QString label = index.data(Qt::DisplayRole).toString();
    const QFontMetrics metrics(cellFont(index.column(), option.font));
    int width = metrics.horizontalAdvance(label) + 2 * kCellPadding;
    if (hasSymbol(index))
        width += symbolSize(option.font) + kSymbolSpacing;
    return {width, rowHeight(option.font)};
}

void TrafficCellDelegate::forgetIfChanged(const QStyleOptionViewItem& option) const
{
    // Neither the text keys nor the badge keys name the font, and the badge keys leave out the
    // palette, so this check is what keeps stale entries from being drawn.
    if (option.font == cachedFont_ && option.palette.cacheKey() == cachedPalette_)
        return;
    texts_.clear();
    badges_.clear();
    // No real ratio is zero, so the next symbol() call sees a difference and drops its pixmaps
    // too.
    symbolRatio_ = 0;
    cachedFont_ = option.font;
    cachedPalette_ = option.palette.cacheKey();
    monospaced_ = cellFont(TrafficTableModel::methodColumn, cachedFont_);
    lineHeight_ = QFontMetrics(cachedFont_).height();
    monospacedLineHeight_ = QFontMetrics(monospaced_).height();
    symbolSize_ = symbolSize(cachedFont_);
}

const QStaticText& TrafficCellDelegate::laidOut(const QString& text,
                                                const QFont& font,
                                                bool monospaced,
                                                Qt::TextElideMode elide,
                                                int width) const
{
    // Qt's elide modes run from 0 to 3, so a step of 8 keeps the two parts apart: monospaced with
    // ElideRight is 9, proportional with ElideMiddle is 2.
    const TextKey key{text, width, int(monospaced) * 8 + int(elide)};
    if (const QStaticText* found = texts_.object(key))
        return *found;
    auto laid = std::make_unique<QStaticText>(QFontMetrics(font).elidedText(text, elide, width));
    // The default format guesses, and a path holding markup could be laid out as rich text.
    laid->setTextFormat(Qt::PlainText);
    laid->setPerformanceHint(QStaticText::AggressiveCaching);
    // Lays the text out now for this font; paint() must set the same font on the painter, or the
    // layout is done again when drawing.
    laid->prepare(QTransform(), font);
    // The cache owns the text after the insert. At the default cost of 1 the new entry itself is
    // not pushed out, but a later insert or clear may delete it, so the reference is good for
    // immediate drawing only.
    const QStaticText& result = *laid;
    texts_.insert(key, laid.release());
    return result;
}

QPixmap TrafficCellDelegate::badge(const QStyleOptionViewItem& option,
                                   const QModelIndex& index,
                                   qreal devicePixelRatio) const
{
    const bool selected = option.state & QStyle::State_Selected;
    const QString label = index.data(Qt::DisplayRole).toString();
    // The label is appended after the arg() calls, so a percent sign in it is not taken for a
    // placeholder. Key 3|1|0|2|200 means colour 3, selected, active group, ratio 2, label 200.
    const QString key = QStringLiteral("%1|%2|%3|%4|")
                            .arg(index.data(TrafficTableModel::BadgeColorRole).toInt())
                            .arg(int(selected))
                            .arg(int(groupOf(option)))
                            .arg(devicePixelRatio) +
                        label;
    if (auto found = badges_.constFind(key); found != badges_.constEnd())
        return *found;
    const auto transaction = index.data(TrafficTableModel::TransactionRole).value<TransactionPtr>();
    // Without a transaction the null pixmap is returned but not kept, and paint() draws nothing.
    if (!transaction)
        return {};
    const QSize size = StatusBadge::sizeHint(*transaction, option.font);
    // At ratio 2 a 40 by 18 badge gets 80 by 36 pixels; the ratio set next lets the painting below
    // go on in 40 by 18 coordinates.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QPalette palette = option.palette;
    palette.setCurrentColorGroup(groupOf(option));
    const QRect box(QPoint(0, 0), size);
    if (selected) {
        // The badge's tint would vanish into the highlight: give it the view's own background
        // to sit on.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(option.palette.color(QPalette::Base));
        painter.drawRoundedRect(QRectF(box), 4, 4);
    }
    StatusBadge::paint(painter, box, *transaction, palette, option.font);
    // The painter must let go before the pixmap is copied into the cache, so the copies share the
    // finished pixels.
    painter.end();
    badges_.insert(key, pixmap);
    return pixmap;
}

QPixmap TrafficCellDelegate::symbol(int kind,
                                    bool selected,
                                    const QStyleOptionViewItem& option,
                                    qreal ratio) const
{
    // Moving to a screen of another ratio empties all kinds at once; each is drawn again when next
    // needed.
    if (symbolRatio_ != ratio) {
        for (auto& pair : symbols_)
            pair[0] = pair[1] = QPixmap();
        symbolRatio_ = ratio;
    }
    QPixmap& cached = symbols_[kind][selected ? 1 : 0];
    if (cached.isNull()) {
        QPalette palette = option.palette;
        // On the highlight the symbol takes the highlighted text's colour.
        if (selected)
            palette.setColor(QPalette::WindowText, option.palette.color(QPalette::HighlightedText));
        // Both tables are indexed by the kind paint() picks, 3 being a replay, and must keep the
        // order and length of symbols_.
        static constexpr ColorRole kRoles[] = {
            ColorRole::accent, ColorRole::purple, ColorRole::accent, ColorRole::accent};
        static constexpr const char* kNames[] = {
            "scope", "theatermasks.fill", "arrow.left.arrow.right", "play.fill"};
        const ColorRole role = selected ? ColorRole::primary : kRoles[kind];
        cached = symbols::pixmap(kNames[kind], role, palette, symbolSize_, ratio);
    }
    return cached;
}

void TrafficCellDelegate::paint(QPainter* painter,
                                const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    // Everything drawn comes from the roles below; the option only lends its state, palette,
    // font and rectangle (no focus frame: a whole row is selected, not a cell).
    const QStyleOptionViewItem& opt = option;
    // The view has drawn the row's (alternating) background; only the selection is ours.
    if (opt.state & QStyle::State_Selected)
        painter->fillRect(option.rect, opt.palette.brush(groupOf(opt), QPalette::Highlight));
    // Must come before any piece is fetched: the line heights and symbol size read below are set
    // here.
    forgetIfChanged(opt);

    // Every piece below is fitted inside the cell, so no clip is needed.
    QRect content = contentRect(opt);
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;

    if (index.column() == TrafficTableModel::statusColumn) {
        const QPixmap pixmap = badge(opt, index, ratio);
        // Centred by its logical size: 80 by 36 pixels at ratio 2 count as 40 by 18, which leaves
        // 3 above in a 24 high row.
        const QSize size = pixmap.deviceIndependentSize().toSize();
        painter->drawPixmap(
            QPoint(content.left(), content.top() + (content.height() - size.height()) / 2), pixmap);
        return;
    }

    ColorRole role = ColorRole::primary;
    Qt::TextElideMode elide = Qt::ElideRight;
    switch (index.column()) {
    case TrafficTableModel::hostColumn:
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
        // One symbol per cell: a replay answered by a mock shows the mock's.
        const int kind = index.column() == TrafficTableModel::hostColumn         ? 0
                         : index.data(TrafficTableModel::MockedRole).toBool()    ? 1
                         : index.data(TrafficTableModel::WebSocketRole).toBool() ? 2
                                                                                 : 3;
        const QRect symbol(content.left(),
                           content.top() + (content.height() - symbolSize_) / 2,
                           symbolSize_,
                           symbolSize_);
        painter->drawPixmap(symbol.topLeft(),
                            this->symbol(kind, opt.state & QStyle::State_Selected, opt, ratio));
        // QRect::right() is the last pixel inside, hence the + 1: a 14 pixel symbol at 6 ends at
        // 19 and the text starts at 24.
        content.setLeft(symbol.right() + 1 + kSymbolSpacing);
    }

    const bool monospaced = index.column() == TrafficTableModel::methodColumn;
    const QFont& font = monospaced ? monospaced_ : cachedFont_;
    const QStaticText& text =
        laidOut(index.data(Qt::DisplayRole).toString(), font, monospaced, elide, content.width());
    painter->setFont(font);
    // The laid-out text carries no colour of its own, so one entry serves selected and unselected
    // rows alike.
    painter->setPen(cellColor(role, opt));
    const int lineHeight = monospaced ? monospacedLineHeight_ : lineHeight_;
    // Static text is placed by its top left corner, not its baseline, so half the spare height is
    // added.
    painter->drawStaticText(
        QPoint(content.left(), content.top() + (content.height() - lineHeight) / 2), text);
}

bool TrafficCellDelegate::helpEvent(QHelpEvent* event,
                                    QAbstractItemView* view,
                                    const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    if (!event || !view || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QRect content = contentRect(option);
    // Mock, WebSocket, replay: the same order in which paint() picks the symbol, so the tooltip
    // explains the one on show.
    if (index.column() == TrafficTableModel::pathColumn &&
        index.data(TrafficTableModel::MockedRole).toBool() &&
        symbolRect(content, option.font).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("Served by a mock"), view);
        return true;
    }
    if (index.column() == TrafficTableModel::pathColumn &&
        index.data(TrafficTableModel::WebSocketRole).toBool() &&
        symbolRect(content, option.font).contains(event->pos())) {
        QToolTip::showText(
            event->globalPos(), QStringLiteral("WebSocket: its messages are under Messages"), view);
        return true;
    }
    if (index.column() == TrafficTableModel::pathColumn &&
        symbolRect(content, option.font).contains(event->pos())) {
        if (const QString mark = index.data(TrafficTableModel::ReplayedRole).toString();
            !mark.isEmpty()) {
            QToolTip::showText(event->globalPos(), mark, view);
            return true;
        }
    }
    // Only a cut text needs its full form in a tooltip.
    const QString full = index.data(Qt::ToolTipRole).toString();
    // The room paint() leaves for the text: 100 pixels of content with a 14 pixel symbol leave 82.
    int room = content.width();
    if (hasSymbol(index))
        room -= symbolSize(option.font) + kSymbolSpacing;
    if (full.isEmpty() ||
        QFontMetrics(cellFont(index.column(), option.font)).horizontalAdvance(full) <= room) {
        // Takes down a tooltip still showing from a neighbouring cell. Columns other than host and
        // path end here too, as the model gives them no tooltip text.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), full, view);
    return true;
}

} // namespace qg
