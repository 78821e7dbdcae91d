#pragma once

#include "App/SetupActions.h"

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

namespace qg {

class CertificateAuthority;

// What one status refresh read from the machine.
struct SystemStatus
{
    bool proxyEnabled = false;
    // Store by store; empty without a root.
    TrustReport trust;
    DeviceList simulators;
    bool adbFound = false;
    DeviceList android;
};

// Reads the system status (proxy, trust, devices) on the pool, now and then every interval, and
// hands each reading to done on the main thread, then signals refreshed(). The pool's owner
// waits for it before this object goes.
class StatusPolling final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusPolling)

  public:
    using Done = std::function<void(const SystemStatus&)>;

    // ca may be null (nothing is then trusted); currentPort reads the configured port.
    StatusPolling(std::shared_ptr<SetupActions> setup,
                  std::shared_ptr<CertificateAuthority> ca,
                  QThreadPool& pool,
                  std::function<std::int64_t()> currentPort,
                  Done done,
                  QObject* parent = nullptr);

    void refresh();
    void start(int intervalMs);
    void stop() { timer_.stop(); }

  signals:
    // After each completed refresh, once done has applied the reading.
    void refreshed();

  private:
    std::shared_ptr<SetupActions> setup_;
    std::shared_ptr<CertificateAuthority> ca_;
    QThreadPool& pool_;
    std::function<std::int64_t()> currentPort_;
    Done done_;
    QTimer timer_;
};

} // namespace qg
