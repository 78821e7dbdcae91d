#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace qg {

class ProxyServer;

// Starts and stops the proxy server the application model prepared, restarts it 0.6 s after
// the last port change, and holds whether it runs and why it could not start. Main thread
// only. Does not own the server's event handler: whoever installed it takes it away.
class ProxyController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProxyController)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(std::optional<QString> startupError READ startupError NOTIFY startupErrorChanged)

  public:
    static constexpr int kRestartDelayMs = 600;

    // server is null when the root certificate could not be loaded; startupError then says why.
    ProxyController(std::shared_ptr<ProxyServer> server,
                    std::optional<QString> startupError,
                    QObject* parent = nullptr);

    bool isRunning() const noexcept { return isRunning_; }
    const std::optional<QString>& startupError() const noexcept { return startupError_; }
    void setStartupError(const std::optional<QString>& error);
    // The window's alert was dismissed; the proxy stays as it is.
    void dismissStartupError() { setStartupError(std::nullopt); }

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

  private:
    void stopServer();
    void restartServer();
    void setRunning(bool running);

    std::shared_ptr<ProxyServer> server_;
    bool isRunning_ = false;
    std::optional<QString> startupError_;
    QTimer restartTimer_;
};

} // namespace qg
