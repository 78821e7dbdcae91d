#include "Views/common/StatusBadgeView.h"

#include "QuillgateCore/model/Models.h"
#include "Views/common/DisplayText.h"
#include "Views/common/Theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qg {

namespace {
constexpr int kPadX = 6;
constexpr int kPadY = 2;
constexpr qreal kRadius = 4;

void paintBadge(QPainter& painter,
                const QRect& rect,
                const QString& label,
                ColorRole role,
                const QPalette& palette,
                const QFont& base)
{
    const QFont font = StatusBadge::font(base);
    const QFontMetrics metrics(font);
    const QSize size(metrics.horizontalAdvance(label) + 2 * kPadX, metrics.height() + 2 * kPadY);
    const QRect box(rect.left(),
                    rect.top() + (rect.height() - size.height()) / 2,
                    std::min(size.width(), rect.width()),
                    size.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::color(role, palette, 0.18));
    painter.drawRoundedRect(QRectF(box), kRadius, kRadius);
    if (label == QStringLiteral("\u2026")) {
        // The in-flight mark: the monospaced ellipsis sits on the baseline and at caption size
        // its dots blur into one low dash, so the three dots are drawn on the badge's middle
        // line instead, large enough to read.
        const qreal dot = std::max(2.5, metrics.height() / 4.5);
        const qreal gap = dot * 0.5;
        const qreal width = 3 * dot + 2 * gap;
        QPointF at(box.center().x() + 0.5 - width / 2, box.center().y() + 0.5 - dot / 2);
        painter.setBrush(theme::color(role, palette));
        for (int i = 0; i < 3; ++i, at.rx() += dot + gap)
            painter.drawEllipse(QRectF(at, QSizeF(dot, dot)));
    } else {
        painter.setFont(font);
        painter.setPen(theme::color(role, palette));
        painter.drawText(box, Qt::AlignCenter, label);
    }
    painter.restore();
}
} // namespace

QFont StatusBadge::font(const QFont& base)
{
    QFont font = theme::monospace();
    font.setPointSizeF(theme::caption(base).pointSizeF());
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize StatusBadge::sizeHint(const HTTPTransaction& transaction, const QFont& base)
{
    const QFontMetrics metrics(font(base));
    return {metrics.horizontalAdvance(label(transaction)) + 2 * kPadX,
            metrics.height() + 2 * kPadY};
}

void StatusBadge::paint(QPainter& painter,
                        const QRect& rect,
                        const HTTPTransaction& transaction,
                        const QPalette& palette,
                        const QFont& base)
{
    paintBadge(painter, rect, label(transaction), color(transaction), palette, base);
}

struct StatusBadgeView::Shown
{
    QString label;
    ColorRole role = ColorRole::secondary;
};

StatusBadgeView::StatusBadgeView(QWidget* parent)
    : QWidget(parent), shown_(std::make_unique<Shown>())
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

StatusBadgeView::~StatusBadgeView() = default;

void StatusBadgeView::setTransaction(const HTTPTransaction& transaction)
{
    Shown next{StatusBadge::label(transaction), StatusBadge::color(transaction)};
    if (next.label == shown_->label && next.role == shown_->role)
        return;
    const bool resized = next.label.size() != shown_->label.size();
    *shown_ = std::move(next);
    setAccessibleName(shown_->label);
    if (resized)
        updateGeometry();
    update();
}

QString StatusBadgeView::label() const
{
    return shown_->label;
}

QSize StatusBadgeView::sizeHint() const
{
    const QFontMetrics metrics(StatusBadge::font(font()));
    return {metrics.horizontalAdvance(shown_->label) + 2 * kPadX, metrics.height() + 2 * kPadY};
}

void StatusBadgeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintBadge(painter, rect(), shown_->label, shown_->role, palette(), font());
}

void StatusBadgeView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace qg
