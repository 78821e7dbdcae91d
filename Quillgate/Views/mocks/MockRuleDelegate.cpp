#include "Views/mocks/MockRuleDelegate.h"

#include "Views/common/SectionStyle.h"
#include "Views/mocks/models/MockRuleListModel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace qg {

namespace {

namespace style = sectionstyle;

constexpr int kPadding = 8;
constexpr QSize kSwitch(26, 15);
constexpr qreal kDisabledOpacity = 0.55;

QFont nameFont(const QWidget* widget)
{
    QFont font = widget ? widget->font() : QFont();
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

MockRuleDelegate::MockRuleDelegate(Toggle toggle, QObject* parent)
    : QStyledItemDelegate(parent), toggle_(std::move(toggle))
{
}

QRect MockRuleDelegate::switchRect(const QRect& row)
{
    return QRect(QPoint(row.left() + kPadding, row.top() + (row.height() - kSwitch.height()) / 2),
                 kSwitch);
}

QSize MockRuleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    const QFontMetrics name(nameFont(option.widget));
    const QFontMetrics caption(style::monospaceCaption(option.widget));
    return QSize(240, name.height() + 2 + caption.height() + 12);
}

void MockRuleDelegate::paint(QPainter* painter,
                             const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.state &= ~QStyle::State_HasFocus;
    const QWidget* widget = option.widget;
    widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool enabled = index.data(MockRuleListModel::EnabledRole).toBool();
    if (!enabled)
        painter->setOpacity(kDisabledOpacity);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QColor text =
        selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text);
    QColor secondary = theme::color(ColorRole::secondary, palette);
    if (selected) {
        secondary = text;
        secondary.setAlphaF(0.8);
    }

    // The switch: a rounded track, filled with the accent when on, and its knob.
    const QRectF track = QRectF(switchRect(option.rect)).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor on = selected ? palette.color(QPalette::HighlightedText)
                               : theme::color(ColorRole::accent, palette);
    painter->setPen(enabled ? Qt::NoPen : QPen(theme::color(ColorRole::secondary, palette), 1));
    painter->setBrush(enabled ? on : theme::color(ColorRole::secondary, palette, 0.35));
    painter->drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 3;
    const qreal knobX = enabled ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter->setPen(Qt::NoPen);
    painter->setBrush(enabled && selected ? palette.color(QPalette::Highlight) : QColor(Qt::white));
    painter->drawEllipse(QRectF(knobX, track.top() + 1.5, knob, knob));

    // The status code at the trailing edge.
    const QFont caption = style::monospaceCaption(widget);
    const QFontMetrics captionMetrics(caption);
    const QString status = index.data(MockRuleListModel::StatusRole).toString();
    const int statusWidth = captionMetrics.horizontalAdvance(status);
    const QRect statusRect(option.rect.right() - kPadding - statusWidth,
                           option.rect.top(),
                           statusWidth,
                           option.rect.height());
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(statusRect, Qt::AlignRight | Qt::AlignVCenter, status);

    // Name over the method and pattern line.
    const int left = track.right() + kPadding + 1;
    const int width = statusRect.left() - kPadding - left;
    const QFont name = nameFont(widget);
    const QFontMetrics nameMetrics(name);
    const int blockHeight = nameMetrics.height() + 2 + captionMetrics.height();
    const int top = option.rect.top() + (option.rect.height() - blockHeight) / 2;
    painter->setFont(name);
    painter->setPen(text);
    painter->drawText(QRect(left, top, width, nameMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, width));

    const int lineTop = top + nameMetrics.height() + 2;
    const QFont method = style::monospaceCaption(widget, true);
    const QFontMetrics methodMetrics(method);
    const QString methodText = index.data(MockRuleListModel::MethodRole).toString();
    const int methodWidth = std::min(methodMetrics.horizontalAdvance(methodText), width);
    painter->setFont(method);
    painter->setPen(text);
    painter->drawText(QRect(left, lineTop, methodWidth, captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      methodText);
    const int patternLeft = left + methodWidth + 6;
    const int patternWidth = std::max(0, left + width - patternLeft);
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(
        QRect(patternLeft, lineTop, patternWidth, captionMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        captionMetrics.elidedText(
            index.data(MockRuleListModel::PatternRole).toString(), Qt::ElideMiddle, patternWidth));
    painter->restore();
}

bool MockRuleDelegate::editorEvent(QEvent* event,
                                   QAbstractItemModel*,
                                   const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            switchRect(option.rect).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint())) {
            toggle_(index.row());
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
            toggle_(index.row());
            return true;
        }
    }
    return false;
}

} // namespace qg
