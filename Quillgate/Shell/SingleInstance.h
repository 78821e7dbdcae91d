#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qg {

// Keeps one window application per user: the first launch listens on a local socket; a later
// launch finds it there, asks it to bring its window to the front and is told to exit. A
// socket left behind by a run that crashed is removed and taken over. Main thread only.
class SingleInstance final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

  public:
    // name: a socket name (placed in the runtime folder by Qt) or an absolute path.
    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first and now answers later launches; false when another
    // instance runs and was asked to raise its window (this one should exit with 0).
    bool claim();

    // The per-user socket: in $XDG_RUNTIME_DIR when there is one, else named after the user.
    static QString defaultName();

    // How long a launch waits for the running instance to answer.
    static constexpr int kAnswerTimeoutMs = 2000;

  Q_SIGNALS:
    // A later launch asked for the window.
    void raiseRequested();

  private:
    bool askRunningInstance();
    void acceptLaunch();

    QString name_;
    QLocalServer* server_ = nullptr;
};

} // namespace qg
