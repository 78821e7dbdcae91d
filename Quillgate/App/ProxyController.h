#pragma once

#include "QuillgateCore/base/Result.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>

namespace qg {

class ProxyServer;

// Starts and stops the proxy server the application model prepared, restarts it 0.6 s after
// the last port change, and holds whether it runs and why it could not start. A restart to a
// port that cannot be bound keeps the server on the port it listens on and says so through
// portKept(), so its owner puts the configuration back. Main thread only. Does not own the
// server's event handler: whoever installed it takes it away.
class ProxyController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProxyController)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(std::optional<QString> startupError READ startupError NOTIFY startupErrorChanged)

  public:
    static constexpr int kRestartDelayMs = 600;

    // A port change the server could not follow.
    struct PortRefusal
    {
        std::int64_t port = 0; // the port asked for
        std::int64_t kept = 0; // the port still listened on
        QString reason;        // the system's ("Address already in use")
        bool operator==(const PortRefusal&) const = default;
    };

    // server is null when the root certificate could not be loaded; startupError then says why.
    ProxyController(std::shared_ptr<ProxyServer> server,
                    std::optional<QString> startupError,
                    QObject* parent = nullptr);

    bool isRunning() const noexcept { return isRunning_; }
    const std::optional<QString>& startupError() const noexcept { return startupError_; }
    void setStartupError(const std::optional<QString>& error);
    // The window's alert was dismissed; the proxy stays as it is.
    void dismissStartupError() { setStartupError(std::nullopt); }
    // The last port change refused, until a restart or a start works or the user asks again.
    const std::optional<PortRefusal>& portRefusal() const noexcept { return portRefusal_; }
    void dismissPortRefusal() { setPortRefusal(std::nullopt); }

    void start();
    // Decides between stop and start when the posted job runs, not when asked.
    void toggleRunning();
    // The port changed while running: a newer change replaces the pending restart, so a burst
    // of edits restarts once.
    void scheduleRestart() { restartTimer_.start(); }
    void stopTimers() { restartTimer_.stop(); }

  signals:
    void isRunningChanged();
    void startupErrorChanged();
    void portRefusalChanged();
    // A restart for a port change could not bind the new port; the server listens on kept.
    void portKept(std::int64_t kept);
    // The listening port follows the configuration again after a port change: the restart
    // worked, or the user's stop or start replaced it.
    void portSettled();

  private:
    void stopServer();
    void restartServer();
    void setRunning(bool running);
    void setPortRefusal(const std::optional<PortRefusal>& refusal);
    void refuse(std::int64_t port, std::int64_t kept, const Error& reason);

    std::shared_ptr<ProxyServer> server_;
    bool isRunning_ = false;
    std::optional<QString> startupError_;
    std::optional<PortRefusal> portRefusal_;
    QTimer restartTimer_;
};

} // namespace qg
