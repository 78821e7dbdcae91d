#pragma once

#include "App/SetupActions.h"
#include "Views/setup/SetupHooks.h"

#include <QObject>
#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace qg {

class AppModel;
class CommandRow;
class StepCard;

// Step 3 of the setup page: how traffic reaches Quillgate. The system proxy (or the manual
// steps in the store build), the iOS Simulator where its tools can exist, Android devices and
// emulators, and phones on the same network. Builds its card on host and keeps the card's
// widgets; the setup view places the card and calls refresh() on every change, which reads the
// local address afresh. A child of host; main thread only.
class RoutingCard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RoutingCard)

  public:
    // hooks.localIPv4 gives the address shown for phones; hooks.openNetworkSettings opens the
    // desktop's network settings.
    RoutingCard(AppModel& model, SetupHooks hooks, QWidget* host);

    StepCard* card() const noexcept { return card_; }
    void refresh();

  private:
    void buildSystemProxy();
    void buildSimulator();
    void buildAndroid();
    void buildSameNetwork();
    // The device rows are rebuilt only when the list differs from the one shown.
    void showAndroidDevices();

    AppModel& model_;
    SetupHooks hooks_;
    QWidget* host_;
    StepCard* card_ = nullptr;

    QWidget* systemProxyRow_ = nullptr;
    QPushButton* systemProxy_ = nullptr;
    QLabel* systemProxyCaption_ = nullptr;
    QWidget* manualProxy_ = nullptr;
    QLabel* manualProxyText_ = nullptr;

    QPushButton* trustSimulators_ = nullptr;
    QLabel* booted_ = nullptr;
    CommandRow* simulatorCommand_ = nullptr;

    QLabel* adbMissing_ = nullptr;
    QLabel* noAndroid_ = nullptr;
    QWidget* androidRows_ = nullptr;
    QVBoxLayout* androidRowsLayout_ = nullptr;
    QLabel* androidCaption_ = nullptr;
    CommandRow* androidCommand_ = nullptr;
    DeviceList shownAndroid_;
    bool androidShown_ = false;

    QLabel* wifiRow1_ = nullptr;
    QLabel* wifiAddress_ = nullptr;
    QString wifiCopyText_;
};

} // namespace qg
