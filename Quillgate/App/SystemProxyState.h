#pragma once

#include "Support/TrustReport.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qg {

class SetupActions;

// Whether the system proxy points at Quillgate and the root is trusted, and the system proxy
// this run switched on: it follows the port and is restored on quit, never one set by hand.
// Main thread only; the setup tools run on the pool it is given, whose owner waits for it
// before this object goes.
class SystemProxyState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemProxyState)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool certificateTrusted READ certificateTrusted NOTIFY certificateTrustedChanged)

  public:
    static constexpr int kMoveDelayMs = 600;

    // currentPort reads the configured port when a move or a toggle runs.
    SystemProxyState(std::shared_ptr<SetupActions> setup,
                     QThreadPool& pool,
                     bool sandboxed,
                     std::function<std::int64_t()> currentPort,
                     QObject* parent = nullptr);

    bool enabled() const noexcept { return enabled_; }
    // Trusted by every store the last refresh reported on.
    bool certificateTrusted() const noexcept { return trustedEverywhere(certificateTrust_); }
    // Each store the last refresh reported on; empty before the first.
    const TrustReport& certificateTrust() const noexcept { return certificateTrust_; }
    bool enabledThisSession() const noexcept { return enabledThisSession_; }
    // What the last status refresh saw.
    void setEnabled(bool enabled);
    void setCertificateTrust(const TrustReport& report);

    void toggle();
    // The configured port changed from another value; while the proxy runs, called once it
    // listens there, so the system proxy never points at a port the proxy could not take.
    void portChanged();
    // On quit, synchronously: switches off the system proxy this run switched on.
    void restoreForTermination();
    void stopTimers() { moveTimer_.stop(); }

  signals:
    void enabledChanged();
    // certificateTrust() changed, store by store, whether or not certificateTrusted() did.
    void certificateTrustedChanged();
    // An outcome for the user.
    void message(const QString& text);
    // The status should be read again.
    void refreshWanted();

  private:
    void move();

    std::shared_ptr<SetupActions> setup_;
    QThreadPool& pool_;
    bool sandboxed_;
    std::function<std::int64_t()> currentPort_;
    bool enabled_ = false;
    TrustReport certificateTrust_;
    bool enabledThisSession_ = false;
    // The port this run last switched the system proxy to, until it switches it off again:
    // what a port change moves and what quitting restores.
    std::optional<std::int64_t> port_;
    bool moving_ = false;
    QTimer moveTimer_;
};

} // namespace qg
