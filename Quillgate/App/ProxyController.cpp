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

void ProxyController::setPortRefusal(const std::optional<PortRefusal>& refusal)
{
    if (portRefusal_ == refusal)
        return;
    portRefusal_ = refusal;
    Q_EMIT portRefusalChanged();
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
    if (started)
        setPortRefusal(std::nullopt);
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
            const bool restartWaited = restartTimer_.isActive();
            restartTimer_.stop();
            if (isRunning_)
                stopServer();
            else
                start();
            if (restartWaited)
                Q_EMIT portSettled();
        },
        Qt::QueuedConnection);
}

void ProxyController::restartServer()
{
    if (!server_)
        return;
    // Asked before anything stops: a port that cannot be bound leaves the working one alone,
    // with every connection on it.
    const StartOptions wanted = server_->startOptions();
    const std::optional<std::uint16_t> listening = server_->boundPort();
    const bool moving = isRunning_ && listening && wanted.port != *listening;
    if (moving) {
        if (Status free = ProxyStartup::checkPort(wanted.listenAddress, wanted.port); !free) {
            refuse(wanted.port, *listening, free.error());
            return;
        }
    }
    stopServer();
    if (!moving) {
        start();
        if (isRunning_)
            Q_EMIT portSettled();
        return;
    }
    const Status started = server_->start(wanted);
    if (started) {
        setRunning(true);
        setStartupError(std::nullopt);
        setPortRefusal(std::nullopt);
        Q_EMIT portSettled();
        return;
    }
    // Taken between the check and the start: back to the port that worked.
    StartOptions previous = wanted;
    previous.port = *listening;
    if (server_->start(std::move(previous))) {
        setRunning(true);
        refuse(wanted.port, *listening, started.error());
        return;
    }
    setStartupError(QString::fromStdString(
        ProxyStartup::listenFailure(wanted.port, started.error()).description()));
}

void ProxyController::refuse(std::int64_t port, std::int64_t kept, const Error& reason)
{
    // The alert, as for any start that fails, and the reason kept for the Setup card.
    setStartupError(
        QString::fromStdString(ProxyStartup::listenFailure(port, reason).description()));
    setPortRefusal(PortRefusal{port, kept, QString::fromStdString(reason.description())});
    Q_EMIT portKept(kept);
}

} // namespace qg
