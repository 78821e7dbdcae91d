/*
 * Draws check boxes, radio buttons and text field frames itself and passes other primitives on to
 * Fusion. drawPrimitive() picks a local draw function by element and wraps it in save() and
 * restore(); the draw functions take state, rectangle and palette from the style option, so
 * nothing is kept between calls and a changed palette shows at the next repaint.
 * sizeFromContents() works apart from the drawing and widens push buttons that have a title.
 */
#include "Views/common/ThemeStyle.h"

#include "Views/common/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>

namespace qg {

namespace {

bool enabled(const QStyleOption& option)
{
    return option.state & QStyle::State_Enabled;
}

// Needs both flags, so a control focused by a mouse click alone shows no ring.
bool focused(const QStyleOption& option)
{
    return (option.state & QStyle::State_HasFocus) &&
           (option.state & QStyle::State_KeyboardFocusChange);
}

// A check box's or radio button's square of the option's size, centred in its rectangle.
QRectF indicatorRect(const QStyleOption& option)
{
    const int side = std::min(option.rect.width(), option.rect.height());
    QRectF square(0, 0, side, side);
    square.moveCenter(QRectF(option.rect).center());
    // The half-pixel inset centres a one pixel pen on whole pixels, which keeps the outline sharp:
    // a 20 by 16 rectangle gives a square at x 2 to 18, then 2.5 to 17.5.
    return square.adjusted(0.5, 0.5, -0.5, -0.5);
}

void drawCheckBox(const QStyleOption& option, QPainter& painter)
{
    const QPalette& palette = option.palette;
    const QRectF box = indicatorRect(option);
    // The partly checked state fills the box like the checked one; the mark tells them apart.
    const bool on = option.state & (QStyle::State_On | QStyle::State_NoChange);
    const QColor accent =
        palette.color(enabled(option) ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(box, 3, 3);
    // A disabled box stays unfilled even when checked, so its mark is drawn in the disabled text
    // colour below.
    if (on && enabled(option)) {
        painter.fillPath(shape, accent);
    } else {
        painter.fillPath(shape, palette.color(QPalette::Base));
        painter.setPen(QPen(ThemeStyle::outline(palette), 1));
        painter.drawPath(shape);
    }
    if (focused(option)) {
        painter.setPen(QPen(palette.color(QPalette::Highlight), 1.5));
        painter.drawPath(shape);
    }
    const QColor mark = enabled(option) ? palette.color(QPalette::HighlightedText)
                                        : palette.color(QPalette::Disabled, QPalette::Text);
    // The mark grows with the box but keeps at least 1.5 pixels: a 15 pixel box gives 15 / 8 =
    // 1.875, a box of 12 or less gives 1.5.
    painter.setPen(
        QPen(mark, std::max(1.5, box.width() / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal w = box.width();
    // Tested before State_On, so the dash wins should both flags be set.
    if (option.state & QStyle::State_NoChange) {
        painter.drawLine(QPointF(box.left() + w * 0.28, box.center().y()),
                         QPointF(box.right() - w * 0.28, box.center().y()));
    } else if (option.state & QStyle::State_On) {
        QPainterPath tick;
        tick.moveTo(box.left() + w * 0.24, box.top() + w * 0.52);
        tick.lineTo(box.left() + w * 0.43, box.top() + w * 0.70);
        tick.lineTo(box.left() + w * 0.76, box.top() + w * 0.32);
        painter.drawPath(tick);
    }
}

void drawRadioButton(const QStyleOption& option, QPainter& painter)
{
    const QPalette& palette = option.palette;
    const QRectF circle = indicatorRect(option);
    const bool on = option.state & QStyle::State_On;
    painter.setRenderHint(QPainter::Antialiasing);
    if (on && enabled(option)) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.color(QPalette::Highlight));
        painter.drawEllipse(circle);
    } else {
        painter.setPen(QPen(ThemeStyle::outline(palette), 1));
        painter.setBrush(palette.color(QPalette::Base));
        painter.drawEllipse(circle);
    }
    if (focused(option)) {
        painter.setPen(QPen(palette.color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle);
    }
    if (on) {
        // A 15 pixel circle gets a dot of 15 * 0.36 = 5.4 pixels.
        const qreal dot = circle.width() * 0.36;
        QRectF centre(0, 0, dot, dot);
        centre.moveCenter(circle.center());
        painter.setPen(Qt::NoPen);
        painter.setBrush(enabled(option) ? palette.color(QPalette::HighlightedText)
                                         : palette.color(QPalette::Disabled, QPalette::Text));
        painter.drawEllipse(centre);
    }
}

// Strokes the edge and leaves the inside alone, since a filled shape would cover what is already
// painted there. Unlike the indicators, which go by focused(), a field shows its highlight on any
// focus, a click included.
void drawFieldFrame(const QStyleOption& option, QPainter& painter)
{
    const QPalette& palette = option.palette;
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    const bool hasFocus = option.state & QStyle::State_HasFocus;
    painter.setPen(hasFocus ? QPen(palette.color(QPalette::Highlight), 1.5)
                            : QPen(ThemeStyle::outline(palette), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

} // namespace

// The proxy takes ownership of the Fusion style made here.
ThemeStyle::ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

ThemeStyle::~ThemeStyle() = default;

// Multiplies before dividing, since 3 / 4 in whole numbers is 0: a height of 16 gives 12, a height
// of 10 gives 7 and so the minimum of 8.
int ThemeStyle::buttonPadding(const QFontMetrics& metrics)
{
    // About twelve pixels at the usual text size: the padding the desktops' own buttons keep.
    return std::max(8, metrics.height() * 3 / 4);
}

QColor ThemeStyle::outline(const QPalette& palette)
{
    // Half-strength text sits between the window and the text background in both schemes.
    return theme::color(ColorRole::primary, palette, theme::isDark(palette) ? 0.42 : 0.36);
}

// The elements drawn here need an option that is not null. save() and restore() keep their pens,
// brushes and render hints from leaking into whatever is painted next.
void ThemeStyle::drawPrimitive(PrimitiveElement element,
                               const QStyleOption* option,
                               QPainter* painter,
                               const QWidget* widget) const
{
    switch (element) {
    case PE_IndicatorCheckBox:
        painter->save();
        drawCheckBox(*option, *painter);
        painter->restore();
        return;
    case PE_IndicatorRadioButton:
        painter->save();
        drawRadioButton(*option, *painter);
        painter->restore();
        return;
    case PE_FrameLineEdit:
        painter->save();
        drawFieldFrame(*option, *painter);
        painter->restore();
        return;
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

QSize ThemeStyle::sizeFromContents(ContentsType type,
                                   const QStyleOption* option,
                                   const QSize& size,
                                   const QWidget* widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_PushButton && option) {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        // Buttons without a title keep Fusion's size.
        if (button && !button->text.isEmpty()) {
            // size is the title (and icon) alone; the frame and padding go around it.
            const int frame = pixelMetric(PM_DefaultFrameWidth, option, widget);
            const int needed = size.width() + 2 * (buttonPadding(option->fontMetrics) + frame);
            // Can widen but not shrink: a title 100 wide with padding 12 and frame 1 needs 100 + 2
            // * (12 + 1) = 126, and a larger width from Fusion stands.
            result.setWidth(std::max(result.width(), needed));
        }
    }
    return result;
}

} // namespace qg
