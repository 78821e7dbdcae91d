#pragma once

#include "App/ProxyController.h"

#include <QObject>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace qg {

class AppModel;
class StepCard;

// Step 1 of the setup page: whether the proxy listens, the port field, start and stop, and the
// upstream verification switch. Builds its card on host (whose font and palette it uses) and
// keeps the card's widgets; the setup view places the card and calls refresh() on every change.
// A child of host; main thread only.
class ProxyCard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProxyCard)

  public:
    ProxyCard(AppModel& model, QWidget* host);

    StepCard* card() const noexcept { return card_; }
    QLineEdit* portField() const noexcept { return port_; }
    // Under the field while the last port change was refused; hidden otherwise.
    QLabel* portError() const noexcept { return portError_; }
    // What that line says: why the port was refused and which one still listens.
    static QString refusalText(const ProxyController::PortRefusal& refusal);
    QCheckBox* verifySwitch() const noexcept { return verify_; }

    // Return in the port field: a port from 1024 to 65535 is assigned (even when unchanged),
    // which replaces a refusal shown; anything else puts the current port back into the field.
    void applyPort();
    void refresh();

  private:
    void outline(bool refused);

    AppModel& model_;
    StepCard* card_ = nullptr;
    // What the field holds, edited or not.
    QString portText_;
    QLabel* listening_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLabel* portError_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QCheckBox* verify_ = nullptr;
};

} // namespace qg
