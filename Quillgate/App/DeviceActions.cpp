#include "App/DeviceActions.h"

#include "App/BackgroundJob.h"
#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"

namespace qg {

DeviceActions::DeviceActions(std::shared_ptr<SetupActions> setup,
                             std::shared_ptr<CertificateAuthority> ca,
                             QThreadPool& pool,
                             std::function<std::int64_t()> currentPort,
                             QObject* parent)
    : QObject(parent), setup_(std::move(setup)), ca_(std::move(ca)), pool_(pool),
      currentPort_(std::move(currentPort))
{
}

void DeviceActions::setIosSimulators(const DeviceList& devices)
{
    if (iosSimulators_ == devices)
        return;
    iosSimulators_ = devices;
    Q_EMIT iosSimulatorsChanged();
}

void DeviceActions::setAndroidDevices(const DeviceList& devices)
{
    if (androidDevices_ == devices)
        return;
    androidDevices_ = devices;
    Q_EMIT androidDevicesChanged();
}

void DeviceActions::setAdbAvailable(bool available)
{
    if (adbAvailable_ == available)
        return;
    adbAvailable_ = available;
    Q_EMIT adbAvailableChanged();
}

template <typename Job> void DeviceActions::runAction(Job job, bool refreshAfter)
{
    runInBackground(pool_, this, std::move(job), [this, refreshAfter](Result<std::string> outcome) {
        Q_EMIT message(
            QString::fromStdString(outcome ? outcome.value() : outcome.error().description()));
        if (refreshAfter)
            Q_EMIT refreshWanted();
    });
}

void DeviceActions::installCertificate()
{
    if (!ca_)
        return;
    runAction([ca = ca_, setup = setup_] { return setup->installAndTrust(*ca); }, true);
}

void DeviceActions::removeCertificate()
{
    if (!ca_)
        return;
    runAction([ca = ca_, setup = setup_] { return setup->removeCertificate(*ca); }, true);
}

void DeviceActions::trustCertificateInSimulators()
{
    if (!ca_)
        return;
    runAction([ca = ca_, setup = setup_] { return setup->trustCertificateInIOSSimulators(*ca); },
              true);
}

void DeviceActions::configureAndroid(const Device& device)
{
    if (!ca_)
        return;
    Q_EMIT message(QStringLiteral("Configuring %1\u2026").arg(QString::fromStdString(device.name)));
    runAction(
        [device, port = currentPort_(), ca = ca_, setup = setup_] {
            return setup->configureAndroid(device, *ca, port);
        },
        false);
}

void DeviceActions::resetAndroid(const Device& device)
{
    if (!ca_)
        return;
    runAction([device, ca = ca_, setup = setup_] { return setup->resetAndroid(device, *ca); },
              false);
}

void DeviceActions::exportCertificate(const QString& path)
{
    if (!ca_)
        return;
    // One small file write, on the main thread like the dialog that chose it.
    auto outcome = CertificateInstaller::exportCertificate(
        path.toStdString(), Bytes(ca_->rootCertificatePEM()), ca_->rootCertificateDER());
    Q_EMIT message(
        QString::fromStdString(outcome ? outcome.value() : outcome.error().description()));
}

} // namespace qg
