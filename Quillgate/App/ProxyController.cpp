#include "App/ProxyController.h"

#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"

#include <QMetaObject>

namespace qg {

ProxyController::ProxyController(std::shared_ptr<ProxyServer> server,
                                 std::optional<QString> startupError,
                                 QObject* parent)
    : QObject(parent), server_(std::move(server)), startupError_(std::move(startupError))
{
    // The delay is a promise ("0.6 s after the last change"): a coarse timer may fire early.
    restartTimer_.setSingleShot(true);
    restartTimer_.setTimerType(Qt::PreciseTimer);
    restartTimer_.setInterval(kRestartDelayMs);
    connect(&restartTimer_, &QTimer::timeout, this, &ProxyController::restartServer);
}

void ProxyController::setRunning(bool running)
{
    if (isRunning_ == running)
        return;
    isRunning_ = running;
    Q_EMIT isRunningChanged();
}

void ProxyController::setStartupError(const std::optional<QString>& error)
{
    if (startupError_ == error)
        return;
    startupError_ = error;
    Q_EMIT startupErrorChanged();
}

void ProxyController::start()
{
    if (!server_)
        return;
    const Status started = ProxyStartup::start(*server_);
    setRunning(started.ok());
    setStartupError(
        started ? std::nullopt
                : std::optional<QString>(QString::fromStdString(started.error().description())));
}

void ProxyController::stopServer()
{
    if (server_)
        server_->stop();
    setRunning(false);
}

void ProxyController::toggleRunning()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The user's choice wins over a restart still waiting after a port change: without
            // this, a proxy stopped within 0.6 s of the edit would start again by itself (and a
            // started one would restart for nothing, as start() already takes the new port).
            restartTimer_.stop();
            if (isRunning_)
                stopServer();
            else
                start();
        },
        Qt::QueuedConnection);
}

void ProxyController::restartServer()
{
    stopServer();
    start();
}

} // namespace qg
