#pragma once

#include "App/SetupActions.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qg {

class AppModel;
class CommandRow;
class StepCard;

// The Setup section of the main window: the message banner and the five step cards that get
// traffic flowing (proxy, certificate, routing, Flutter, tips). Reads and changes the model
// only; every real action is one of its operations. Texts that depend on model values follow
// every change (every status refresh included). Made anew each time the section is opened, so
// the port field starts from the current port. Main thread only.
class SetupView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SetupView)

  public:
    // What the view takes from the desktop; tests substitute all three, so none of them opens a
    // dialog or another application.
    struct Hooks
    {
        // The save dialog for the exported root: the chosen path, or an empty text on cancel.
        std::function<QString(QWidget* parent, const QString& proposedName)> chooseExportPath;
        std::function<std::optional<QString>()> localIPv4;
        std::function<void()> openNetworkSettings;
        static Hooks system();
    };

    explicit SetupView(AppModel& model, QWidget* parent = nullptr);
    SetupView(AppModel& model, Hooks hooks, QWidget* parent = nullptr);
    ~SetupView() override;

    // Return in the port field: a port from 1024 to 65535 is assigned (even when unchanged);
    // anything else puts the current port back into the field.
    void applyPort();
    // "Export…": the save dialog, then the model writes the file and reports it.
    void exportCertificate();

    // The parts tests and the screenshot scenes reach.
    QLineEdit* portField() const noexcept { return port_; }
    QCheckBox* verifySwitch() const noexcept { return verify_; }
    QWidget* banner() const noexcept { return banner_; }
    StepCard* card(int number) const;
    QPushButton* button(const QString& text) const;
    // Every command row, in page order.
    QList<CommandRow*> commandRows() const;
    // The texts shown on the page (labels and buttons, visible ones only), in page order.
    QStringList visibleTexts() const;

  private:
    StepCard* buildProxyCard();
    StepCard* buildCertificateCard();
    StepCard* buildRoutingCard();
    StepCard* buildFlutterCard();
    StepCard* buildTipsCard();
    QWidget* buildBanner();
    void refresh();
    void showAndroidDevices();

    AppModel& model_;
    Hooks hooks_;
    QString portText_;

    QVBoxLayout* page_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    StepCard* cards_[5] = {};

    QLabel* listening_ = nullptr;
    QLineEdit* port_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QCheckBox* verify_ = nullptr;

    QLabel* expires_ = nullptr;
    QLabel* storeTrustNote_ = nullptr;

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

    CommandRow* flutter_ = nullptr;
};

} // namespace qg
