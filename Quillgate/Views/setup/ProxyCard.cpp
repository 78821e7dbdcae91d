#include "Views/setup/ProxyCard.h"

#include "App/AppModel.h"
#include "Views/common/PlatformWords.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/SetupText.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qg {

namespace style = sectionstyle;
using namespace setupwidgets;

ProxyCard::ProxyCard(AppModel& model, QWidget* host) : QObject(host), model_(model)
{
    card_ = new StepCard(1, QStringLiteral("Proxy"), host);
    auto* line = row(12);
    listening_ = style::label(QString(), host->font(), ColorRole::primary, card_);
    port_ = new QLineEdit(card_);
    port_->setObjectName(QStringLiteral("portField"));
    port_->setPlaceholderText(QStringLiteral("9090"));
    port_->setFixedWidth(80);
    port_->setAccessibleName(QStringLiteral("Port"));
    outline(false);
    connect(
        port_, &QLineEdit::textChanged, this, [this](const QString& text) { portText_ = text; });
    connect(port_, &QLineEdit::returnPressed, this, &ProxyCard::applyPort);
    startStop_ = new QPushButton(card_);
    connect(startStop_, &QPushButton::clicked, this, [this] { model_.proxy().toggleRunning(); });
    verify_ = new QCheckBox(QStringLiteral("Verify server certificates"), card_);
    verify_->setToolTip(QStringLiteral("Turn off only for servers with self-signed certificates"));
    connect(verify_, &QCheckBox::clicked, this, [this](bool on) {
        model_.settings().setVerifyUpstreamCertificates(on);
    });
    line->addWidget(listening_);
    line->addWidget(port_);
    line->addWidget(startStop_);
    line->addStretch(1);
    line->addWidget(verify_);
    card_->content()->addLayout(line);
    // Under the field it is about, in the card the user typed in; the field keeps the typed
    // number so it can be corrected.
    portError_ = style::label(QString(), style::caption(host), ColorRole::red, card_, true);
    portError_->setObjectName(QStringLiteral("portError"));
    portError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    portError_->hide();
    card_->content()->addWidget(portError_);
    card_->content()->addWidget(
        captionText(platformText(PlatformText::Key::proxyCardCaption), card_));

    // Made anew each time the section opens: the field starts from the current port.
    portText_ = portString(model_.settings().configuration().port);
    port_->setText(portText_);
}

void ProxyCard::outline(bool refused)
{
    // The card is drawn in the text background colour, so the field needs its own outline to
    // read as a field in both schemes; red ties it to the reason under it.
    const QPalette& palette = card_->palette();
    const QColor border = refused ? theme::color(ColorRole::red, palette)
                                  : theme::color(ColorRole::secondary, palette, 0.45);
    port_->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; "
                       "padding: 2px 4px; background: %2; }")
            .arg(border.name(QColor::HexArgb), palette.color(QPalette::Window).name()));
}

QString ProxyCard::refusalText(const ProxyController::PortRefusal& refusal)
{
    return QStringLiteral("Could not listen on port %1: %2. Still listening on port %3.")
        .arg(portString(refusal.port), refusal.reason, portString(refusal.kept));
}

void ProxyCard::applyPort()
{
    if (const auto port = SetupText::portToApply(portText_)) {
        // A new attempt, even with the same number: the old reason no longer speaks for it.
        model_.proxy().dismissPortRefusal();
        model_.settings().setPort(*port);
        return;
    }
    port_->setText(portString(model_.settings().configuration().port));
}

void ProxyCard::refresh()
{
    const bool running = model_.proxy().isRunning();
    card_->setDone(running);
    listening_->setText(running ? QStringLiteral("Listening on port")
                                : QStringLiteral("Stopped. Port"));
    startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    const auto& refusal = model_.proxy().portRefusal();
    const QString reason = refusal ? refusalText(*refusal) : QString();
    portError_->setText(reason);
    if (portError_->isVisibleTo(card_) != refusal.has_value())
        outline(refusal.has_value());
    portError_->setVisible(refusal.has_value());
    // Read with the field by a screen reader, as the line under it shows it.
    port_->setAccessibleDescription(reason);
    verify_->setChecked(model_.settings().configuration().verifyUpstreamCertificates);
}

} // namespace qg
