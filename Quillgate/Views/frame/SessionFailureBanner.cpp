#include "Views/frame/SessionFailureBanner.h"

#include "App/AppModel.h"
#include "Views/common/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace qg {

SessionFailureBanner::SessionFailureBanner(AppModel& model, QWidget* parent)
    : QFrame(parent), model_(model)
{
    setObjectName(QStringLiteral("sessionFailureBanner"));
    setAccessibleName(QStringLiteral("Session write failure"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 6, 6);
    layout->setSpacing(8);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("sessionFailureMessage"));
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message_, 1);
    dismiss_ = new QToolButton(this);
    dismiss_->setObjectName(QStringLiteral("sessionFailureDismiss"));
    dismiss_->setText(QStringLiteral("Dismiss"));
    dismiss_->setToolTip(QStringLiteral("Dismiss this message"));
    dismiss_->setAccessibleName(QStringLiteral("Dismiss the session write failure"));
    dismiss_->setAutoRaise(true);
    layout->addWidget(dismiss_, 0, Qt::AlignTop);
    connect(dismiss_, &QToolButton::clicked, &model_, &AppModel::dismissSessionWriteFailure);
    connect(&model_, &AppModel::sessionWriteFailureChanged, this, &SessionFailureBanner::update);
    paintColours();
    update();
}

void SessionFailureBanner::update()
{
    const auto& failure = model_.sessionWriteFailure();
    message_->setText(failure.value_or(QString()));
    message_->setAccessibleName(failure.value_or(QString()));
    setVisible(failure.has_value());
}

void SessionFailureBanner::paintColours()
{
    // A tint of the semantic red over the window's own background, so both schemes read it.
    QPalette tinted = palette();
    const QColor base = tinted.color(QPalette::Window);
    const QColor red = theme::color(ColorRole::red, tinted);
    const qreal a = 0.18;
    tinted.setColor(QPalette::Window,
                    QColor::fromRgbF(base.redF() * (1 - a) + red.redF() * a,
                                     base.greenF() * (1 - a) + red.greenF() * a,
                                     base.blueF() * (1 - a) + red.blueF() * a));
    setPalette(tinted);
}

void SessionFailureBanner::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange) {
        setPalette(QPalette());
        paintColours();
    }
}

} // namespace qg
