#pragma once

#include "App/SetupActions.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <functional>
#include <memory>

namespace qg {

class CertificateAuthority;

// The certificate and device actions of the setup section (trust on this computer and in the
// iOS Simulator, configure or reset an Android device, export the root) and the devices the
// last status refresh found. Main thread only; the tools run on the pool it is given, whose
// owner waits for it before this object goes.
class DeviceActions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceActions)
    Q_PROPERTY(qg::DeviceList iosSimulators READ iosSimulators NOTIFY iosSimulatorsChanged)
    Q_PROPERTY(qg::DeviceList androidDevices READ androidDevices NOTIFY androidDevicesChanged)
    Q_PROPERTY(bool adbAvailable READ adbAvailable NOTIFY adbAvailableChanged)

  public:
    // ca may be null: every action is then a no-op. currentPort reads the configured port.
    DeviceActions(std::shared_ptr<SetupActions> setup,
                  std::shared_ptr<CertificateAuthority> ca,
                  QThreadPool& pool,
                  std::function<std::int64_t()> currentPort,
                  QObject* parent = nullptr);

    const DeviceList& iosSimulators() const noexcept { return iosSimulators_; }
    const DeviceList& androidDevices() const noexcept { return androidDevices_; }
    bool adbAvailable() const noexcept { return adbAvailable_; }
    void setIosSimulators(const DeviceList& devices);
    void setAndroidDevices(const DeviceList& devices);
    void setAdbAvailable(bool available);

    void installCertificate();
    void removeCertificate();
    void trustCertificateInSimulators();
    void configureAndroid(const Device& device);
    void resetAndroid(const Device& device);
    void exportCertificate(const QString& path);

  signals:
    void iosSimulatorsChanged();
    void androidDevicesChanged();
    void adbAvailableChanged();
    // An outcome for the user.
    void message(const QString& text);
    // The status should be read again.
    void refreshWanted();

  private:
    // A background action whose outcome becomes a message.
    template <typename Job> void runAction(Job job, bool refreshAfter);

    std::shared_ptr<SetupActions> setup_;
    std::shared_ptr<CertificateAuthority> ca_;
    QThreadPool& pool_;
    std::function<std::int64_t()> currentPort_;
    DeviceList iosSimulators_;
    DeviceList androidDevices_;
    bool adbAvailable_ = false;
};

} // namespace qg
