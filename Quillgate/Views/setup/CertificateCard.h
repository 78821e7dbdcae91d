#pragma once

#include "Views/setup/SetupHooks.h"

#include <QObject>

class QLabel;
class QWidget;

namespace qg {

class AppModel;
class StepCard;

// Step 2 of the setup page: install and trust the root, export it, re-check, and when it
// expires. Builds its card on host and keeps the card's widgets; the setup view places the card
// and calls refresh() on every change. A child of host; main thread only.
class CertificateCard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CertificateCard)

  public:
    // hooks.chooseExportPath is the save dialog "Export…" opens.
    CertificateCard(AppModel& model, SetupHooks hooks, QWidget* host);

    StepCard* card() const noexcept { return card_; }
    // "Export…": the save dialog, then the model writes the file and reports it.
    void exportCertificate();
    void refresh();

  private:
    AppModel& model_;
    SetupHooks hooks_;
    QWidget* host_;
    StepCard* card_ = nullptr;
    QLabel* expires_ = nullptr;
    QLabel* storeTrustNote_ = nullptr;
};

} // namespace qg
