#include "Shell/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <unistd.h>

namespace qg {

namespace {

constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "ok\n";
// A launch that connects but says nothing is dropped after this long.
constexpr int kLaunchTimeoutMs = 2000;

} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultName()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("quillgate.socket"));
    return QStringLiteral("quillgate-%1").arg(::getuid());
}

bool SingleInstance::askRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(name_);
    // Refused or missing: no instance listens there (a crashed run's file at most).
    if (!socket.waitForConnected(kAnswerTimeoutMs))
        return false;
    // Something accepted: an instance runs, even if it is too busy to answer in time, and a
    // second window must not start beside it.
    socket.write(kRaise);
    socket.waitForBytesWritten(kAnswerTimeoutMs);
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs))
            break;
    }
    return true;
}

bool SingleInstance::claim()
{
    if (server_)
        return true;
    if (askRunningInstance())
        return false;
    QLocalServer::removeServer(name_);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name_)) {
        // Another launch won the race in between; it shows the window.
        delete server;
        return !askRunningInstance();
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptLaunch);
    return true;
}

void SingleInstance::acceptLaunch()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QLocalSocket> guard(socket);
        auto read = [this, guard] {
            if (!guard || !guard->canReadLine())
                return;
            const QByteArray line = guard->readLine(64);
            if (line == kRaise) {
                guard->write(kRaised);
                guard->flush();
                Q_EMIT raiseRequested();
            }
            guard->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        // A peer that never speaks does not hold a socket for ever.
        QTimer::singleShot(kLaunchTimeoutMs, socket, [guard] {
            if (guard)
                guard->abort();
        });
        read();
    }
}

} // namespace qg
