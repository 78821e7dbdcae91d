// One window application per user: a second launch reaches the first, which is asked to raise
// its window; a socket left by a crashed run does not stop the next launch.

#include "Shell/SingleInstance.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrent>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using qg::SingleInstance;

namespace {

// A second launch is another process; here it runs on another thread, so that its blocking
// talk with the first instance meets a running event loop.
bool launchElsewhere(const QString& name)
{
    QFuture<bool> launch = QtConcurrent::run([name] {
        SingleInstance later(name);
        return later.claim();
    });
    QDeadlineTimer deadline(10000);
    while (!launch.isFinished() && !deadline.hasExpired())
        QTest::qWait(10);
    if (!launch.isFinished())
        qFatal("the launch did not end");
    return launch.result();
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

  private slots:
    void secondLaunchRaisesTheFirstAndExits()
    {
        QTemporaryDir folder;
        const QString name = folder.filePath(QStringLiteral("quillgate.socket"));
        SingleInstance first(name);
        QSignalSpy raised(&first, &SingleInstance::raiseRequested);
        QVERIFY(first.claim());

        QVERIFY(!launchElsewhere(name));
        QTRY_COMPARE(raised.count(), 1);
        QVERIFY(!launchElsewhere(name));
        QTRY_COMPARE(raised.count(), 2);
    }

    void staleSocketFromACrashedRunIsTakenOver()
    {
        QTemporaryDir folder;
        const QString name = folder.filePath(QStringLiteral("quillgate.socket"));
        // What a crashed run leaves: the socket file, with nobody listening on it.
        const QByteArray path = QFile::encodeName(name);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(fd, 1), 0);
        ::close(fd);
        QVERIFY(QFile::exists(name));

        SingleInstance next(name);
        QSignalSpy raised(&next, &SingleInstance::raiseRequested);
        QVERIFY(next.claim());
        // And it answers the launch after it.
        QVERIFY(!launchElsewhere(name));
        QTRY_COMPARE(raised.count(), 1);
    }

    void firstInstanceGoneMeansTheNextOneRuns()
    {
        QTemporaryDir folder;
        const QString name = folder.filePath(QStringLiteral("quillgate.socket"));
        {
            SingleInstance first(name);
            QVERIFY(first.claim());
        }
        QVERIFY(launchElsewhere(name));
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
