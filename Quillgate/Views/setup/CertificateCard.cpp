/*
 * Builds the certificate step's card and connects its buttons to the model: install and re-check
 * are passed straight on, while export first asks a hook for the path. The constructor does not
 * set the done mark, the expiry date or the sandbox note's visibility; refresh() takes them from
 * the model, so it must run once after construction and again whenever that state changes.
 */
#include "Views/setup/CertificateCard.h"

#include "App/AppModel.h"
#include "QuillgateCore/proxy/CertificatePage.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Views/common/PlatformWords.h"
#include "Views/common/SectionStyle.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qg {

namespace style = sectionstyle;
using namespace setupwidgets;

CertificateCard::CertificateCard(AppModel& model, SetupHooks hooks, QWidget* host)
    : QObject(host), model_(model), hooks_(std::move(hooks)), host_(host)
{
    card_ = new StepCard(2, platformText(PlatformText::Key::certificateCardTitle), host);
    card_->content()->addWidget(
        calloutText(platformText(PlatformText::Key::certificateCardCallout), card_));
    auto* line = row(8);
    auto* install = new QPushButton(platformText(PlatformText::Key::installAndTrust), card_);
    connect(
        install, &QPushButton::clicked, this, [this] { model_.devices().installCertificate(); });
    auto* exportButton = new QPushButton(QStringLiteral("Export\u2026"), card_);
    connect(exportButton, &QPushButton::clicked, this, &CertificateCard::exportCertificate);
    auto* recheck = new QPushButton(QStringLiteral("Re-check"), card_);
    connect(recheck, &QPushButton::clicked, this, [this] { model_.status().refresh(); });
    expires_ = style::label(QString(), style::caption(card_), ColorRole::secondary, card_);
    line->addWidget(install);
    line->addWidget(exportButton);
    line->addWidget(recheck);
    line->addStretch(1);
    line->addWidget(expires_);
    card_->content()->addLayout(line);
    storeTrustNote_ = captionText(
        QStringLiteral("App Store build: Keychain Access will open with the certificate. "
                       "Double-click \u201cQuillgate Root CA\u201d, expand Trust, choose Always "
                       "Trust."),
        card_);
    card_->content()->addWidget(storeTrustNote_);
}

// Does nothing without a certificate authority or a path chooser. An empty path ends it before the
// model is asked to write anything.
void CertificateCard::exportCertificate()
{
    if (!model_.certificateAuthority() || !hooks_.chooseExportPath)
        return;
    const QString path = hooks_.chooseExportPath(host_, QStringLiteral("quillgate-root-ca.pem"));
    if (path.isEmpty())
        return;
    model_.devices().exportCertificate(path);
}

// The done mark follows the system's trust in the certificate, not whether install was clicked.
// The authority may be absent, so the expiry label is hidden then, and its text is set only when
// there is one to read the date from.
void CertificateCard::refresh()
{
    card_->setDone(model_.system().certificateTrusted());
    const auto& ca = model_.certificateAuthority();
    expires_->setVisible(ca != nullptr);
    if (ca)
        expires_->setText(
            QStringLiteral("Expires %1")
                .arg(QString::fromStdString(CertificatePage::mediumDate(ca->rootNotValidAfter()))));
    storeTrustNote_->setVisible(model_.isSandboxed());
}

} // namespace qg
