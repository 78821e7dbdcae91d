#include "App/SystemProxyState.h"

#include "App/BackgroundJob.h"
#include "App/SetupActions.h"
#include "Support/PlatformText.h"

namespace qg {

namespace {

QString textFor(PlatformText::Key key)
{
    const std::string_view text = PlatformText::get(key);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

SystemProxyState::SystemProxyState(std::shared_ptr<SetupActions> setup,
                                   QThreadPool& pool,
                                   bool sandboxed,
                                   std::function<std::int64_t()> currentPort,
                                   QObject* parent)
    : QObject(parent), setup_(std::move(setup)), pool_(pool), sandboxed_(sandboxed),
      currentPort_(std::move(currentPort))
{
    // The system proxy follows the port once per burst of edits, like the restart: on macOS each
    // move may ask for a password.
    moveTimer_.setSingleShot(true);
    moveTimer_.setInterval(kMoveDelayMs);
    connect(&moveTimer_, &QTimer::timeout, this, &SystemProxyState::move);
}

void SystemProxyState::setEnabled(bool enabled)
{
    if (enabled_ == enabled)
        return;
    enabled_ = enabled;
    Q_EMIT enabledChanged();
}

void SystemProxyState::setCertificateTrust(const TrustReport& report)
{
    if (certificateTrust_ == report)
        return;
    certificateTrust_ = report;
    Q_EMIT certificateTrustedChanged();
}

void SystemProxyState::toggle()
{
    if (sandboxed_)
        return;
    const bool enable = !enabled_;
    const std::int64_t port = currentPort_();
    runInBackground(
        pool_,
        this,
        [enable, port, setup = setup_] {
            return enable ? setup->enableSystemProxy(port) : setup->disableSystemProxy();
        },
        [this, enable, port](Status outcome) {
            if (outcome) {
                setEnabled(enable);
                if (enable) {
                    port_ = port;
                    enabledThisSession_ = true;
                    Q_EMIT message(textFor(PlatformText::Key::systemProxyNowOn));
                } else {
                    port_.reset();
                    Q_EMIT message(textFor(PlatformText::Key::systemProxyNowOff));
                }
            } else {
                Q_EMIT message(QString::fromStdString(outcome.error().description()));
            }
            Q_EMIT refreshWanted();
        });
}

void SystemProxyState::portChanged()
{
    if (port_)
        moveTimer_.start();
}

void SystemProxyState::move()
{
    // One move at a time; the one running starts the next when the port moved on meanwhile.
    if (moving_ || !port_ || *port_ == currentPort_() || sandboxed_)
        return;
    moving_ = true;
    const std::int64_t from = *port_;
    const std::int64_t to = currentPort_();
    runInBackground(
        pool_,
        this,
        [from, to, setup = setup_]() -> std::optional<Status> {
            // Pointed elsewhere since (by the user, or by hand): not ours to move.
            if (!setup->isSystemProxyEnabled(from))
                return std::nullopt;
            return setup->enableSystemProxy(to);
        },
        [this, to](std::optional<Status> outcome) {
            moving_ = false;
            if (!outcome) {
                port_.reset();
            } else if (*outcome) {
                port_ = to;
            } else {
                // The old port stays recorded, so quitting still restores the proxy.
                Q_EMIT message(QString::fromStdString(outcome->error().description()));
            }
            if (outcome && *outcome && currentPort_() != to)
                moveTimer_.start();
            Q_EMIT refreshWanted();
        });
}

void SystemProxyState::restoreForTermination()
{
    // Restored while it points at a port this run set: the one the refresh last saw, or, after
    // a port change whose move failed, the one it was switched to before.
    moveTimer_.stop();
    if (enabledThisSession_ && port_ && !sandboxed_ &&
        (enabled_ || setup_->isSystemProxyEnabled(*port_) ||
         setup_->isSystemProxyEnabled(currentPort_())))
        (void)setup_->disableSystemProxy();
}

} // namespace qg
