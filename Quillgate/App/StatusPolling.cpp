#include "App/StatusPolling.h"

#include "App/BackgroundJob.h"

namespace qg {

StatusPolling::StatusPolling(std::shared_ptr<SetupActions> setup,
                             std::shared_ptr<CertificateAuthority> ca,
                             QThreadPool& pool,
                             std::function<std::int64_t()> currentPort,
                             Done done,
                             QObject* parent)
    : QObject(parent), setup_(std::move(setup)), ca_(std::move(ca)), pool_(pool),
      currentPort_(std::move(currentPort)), done_(std::move(done))
{
    connect(&timer_, &QTimer::timeout, this, &StatusPolling::refresh);
}

void StatusPolling::start(int intervalMs)
{
    timer_.setInterval(intervalMs);
    timer_.start();
}

void StatusPolling::refresh()
{
    runInBackground(
        pool_,
        this,
        [port = currentPort_(), ca = ca_, setup = setup_] {
            SystemStatus status;
            status.proxyEnabled = setup->isSystemProxyEnabled(port);
            if (ca)
                status.trust = setup->certificateTrust(*ca);
            status.simulators = setup->bootedIOSSimulators();
            status.adbFound = setup->adbPath().has_value();
            if (status.adbFound)
                status.android = setup->androidDevices();
            return status;
        },
        [this](SystemStatus status) {
            done_(status);
            Q_EMIT refreshed();
        });
}

} // namespace qg
