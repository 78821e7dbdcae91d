/*
 * Draws a setup step as a rounded panel with a round badge, a title and an empty body layout that
 * callers fill through content(). The state lives in the card alone: setDone() stores it, renames
 * the badge for screen readers and schedules a repaint, during which the badge reads number and
 * state back from the card.
 */
#include "Views/setup/StepCard.h"

#include "Views/common/SectionStyle.h"
#include "Views/common/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace qg {

namespace {

// What the badge shows, read out: every card has one, done or not.
QString badgeName(int number, bool done)
{
    return done ? QStringLiteral("Step %1, done").arg(number)
                : QStringLiteral("Step %1").arg(number);
}

} // namespace

class StepCard::Badge final : public QWidget
{
  public:
    Badge(const StepCard& card, QWidget* parent) : QWidget(parent), card_(card)
    {
        setFixedSize(26, 26);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // No value counts as not done, so only an explicit true gives the green circle and check
        // mark.
        const bool done = card_.done().value_or(false);
        painter.setPen(Qt::NoPen);
        painter.setBrush(done ? theme::color(ColorRole::green, palette())
                              : theme::color(ColorRole::secondary, palette(), 0.2));
        painter.drawEllipse(QRectF(rect()));
        if (done) {
            const int size = 13;
            // Integer division places the 13 px mark at (26 - 13) / 2 = 6, half a pixel up and
            // left of the exact centre.
            painter.drawPixmap(
                (width() - size) / 2,
                (height() - size) / 2,
                symbols::pixmap(
                    "checkmark", ColorRole::primary, whitePalette(), size, devicePixelRatioF()));
            return;
        }
        QFont font = sectionstyle::caption(this);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(card_.number()));
    }

  private:
    // The check mark is white on green in both schemes.
    QPalette whitePalette() const
    {
        // Changes a copy, so the widget's own WindowText, used to draw the number, keeps its
        // colour.
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Qt::white);
        return p;
    }

    // The badge is a child of this card and is deleted with it, so the reference stays valid for
    // as long as the badge can paint.
    const StepCard& card_;
};

StepCard::StepCard(int number, const QString& title, QWidget* parent)
    : QWidget(parent), number_(number)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    badge_ = new Badge(*this, this);
    badge_->setObjectName(QStringLiteral("stepBadge"));
    badge_->setAccessibleName(badgeName(number_, false));
    title_ = sectionstyle::label(title, sectionstyle::headline(this), ColorRole::primary, this);
    header->addWidget(badge_);
    header->addWidget(title_, 1);
    column->addLayout(header);
    content_ = new QVBoxLayout;
    content_->setSpacing(10);
    column->addLayout(content_);
}

StepCard::~StepCard() = default;

void StepCard::setDone(std::optional<bool> done)
{
    // Nothing and false compare as different, so going from one to the other still passes, though
    // the badge looks the same.
    if (done_ == done)
        return;
    done_ = done;
    badge_->setAccessibleName(badgeName(number_, done.value_or(false)));
    badge_->update();
}

QString StepCard::title() const
{
    return title_->text();
}

void StepCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole outline inside
    // the widget: at 400 px wide it runs from 0.5 to 399.5. Without it the outer half would be
    // clipped.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(shape, palette().color(QPalette::Base));
    painter.setPen(QPen(theme::color(ColorRole::secondary, palette(), 0.15), 1));
    painter.drawPath(shape);
}

} // namespace qg
