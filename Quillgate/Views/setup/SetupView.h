#pragma once

#include "Views/setup/SetupHooks.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qg {

class AppModel;
class CertificateCard;
class CommandRow;
class FlutterCard;
class ProxyCard;
class RoutingCard;
class SessionsCard;
class StepCard;

// The Setup section of the main window: the message banner and the step cards that get
// traffic flowing (proxy, certificate, routing, Flutter, tips), then where captured traffic is
// kept (sessions), each card in its own class.
// Reads and changes the model's parts only; every real action is one of their operations.
// Texts that depend on model values follow every change (every status refresh included). Made
// anew each time the section is opened, so the port field starts from the current port. Main
// thread only.
class SetupView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SetupView)

  public:
    using Hooks = SetupHooks;

    explicit SetupView(AppModel& model, QWidget* parent = nullptr);
    SetupView(AppModel& model, Hooks hooks, QWidget* parent = nullptr);
    ~SetupView() override;

    // Return in the port field: a port from 1024 to 65535 is assigned (even when unchanged);
    // anything else puts the current port back into the field.
    void applyPort();
    // "Export…": the save dialog, then the model writes the file and reports it.
    void exportCertificate();

    // The widest the page of cards grows (margins included) in a section of any width.
    static int readablePageWidth(const QFont& font);

    // The parts tests and the screenshot scenes reach.
    QLineEdit* portField() const noexcept;
    QCheckBox* verifySwitch() const noexcept;
    QWidget* banner() const noexcept { return banner_; }
    StepCard* card(int number) const;
    SessionsCard* sessionsCard() const noexcept { return sessions_; }
    QPushButton* button(const QString& text) const;
    // Every command row, in page order.
    QList<CommandRow*> commandRows() const;
    // The texts shown on the page (labels and buttons, visible ones only), in page order.
    QStringList visibleTexts() const;

  private:
    QWidget* buildBanner();
    void refresh();

    AppModel& model_;

    QVBoxLayout* page_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    // Children of this view, as their cards are.
    ProxyCard* proxy_ = nullptr;
    CertificateCard* certificate_ = nullptr;
    RoutingCard* routing_ = nullptr;
    FlutterCard* flutter_ = nullptr;
    SessionsCard* sessions_ = nullptr;
    static constexpr int kCards = 6;
    StepCard* cards_[kCards] = {};
};

} // namespace qg
