// The real quillgate binary, offscreen, with a scratch data folder: SIGTERM and SIGINT end it
// through the event loop, with exit status 0 and the state file written on the way out, both
// while the proxy runs and while the startup alert is up.
//
// A running proxy listens on every IPv4 interface, so that case runs in a private network
// namespace (unshare -rn) where loopback is the only interface; where the machine does not
// allow that, the case is skipped rather than run on the real network.

#include "AppModelFixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <filesystem>

using namespace qgtest;
namespace fs = std::filesystem;

namespace {

bool privateNetworkAvailable()
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

} // namespace

class QuitBySignalTest final : public QObject
{
    Q_OBJECT

  private slots:
    void signalQuitsCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("running");
        QTest::newRow("SIGTERM, proxy running") << int(SIGTERM) << true;
        QTest::newRow("SIGINT, proxy running") << int(SIGINT) << true;
        QTest::newRow("SIGTERM, startup alert up") << int(SIGTERM) << false;
    }
    void signalQuitsCleanly()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, running);
        const QByteArray binary = qgetenv("QG_APP_BIN");
        if (binary.isEmpty())
            QSKIP("QG_APP_BIN is not set (ctest sets it)");
        if (running && !privateNetworkAvailable())
            QSKIP("no private network namespace here; a running proxy would listen on every "
                  "interface");

        QTemporaryDir home;
        const fs::path dataDir = fs::path(home.path().toStdString()) / "Quillgate";
        fs::create_directories(dataDir);
        // A port another socket holds makes the first start fail and the alert come up; the
        // isolated namespace has its own ports, so the default is free there.
        PortBlocker blocker;
        qg::ProxyConfiguration configuration = configurationOnPort(running ? 9090 : blocker.port());
        configuration.focusHosts = {"kept.test"};
        QVERIFY(qg::Persistence::save(qg::Persistence::Stored{configuration, {}}, dataDir).ok());
        const fs::path stateFile = dataDir / "settings.json";
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(stateFile, old);

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
        // The window's layout, kept on quitting, goes there too, not into the user's settings.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        // Its own runtime folder, so a Quillgate the user has open does not take the launch.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (running)
            app.start(QStringLiteral("unshare"),
                      {QStringLiteral("-rn"), QString::fromLocal8Bit(binary)});
        else
            app.start(QString::fromLocal8Bit(binary), {});
        QVERIFY(app.waitForStarted(5000));

        // The root certificate is made after the handlers are in place; once it exists, the
        // first start follows within the same turn of the loop.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(dataDir / "root-ca.cert.pem"), 15000);
        QTest::qWait(500);
        QCOMPARE(app.state(), QProcess::Running);
        QCOMPARE(::kill(static_cast<pid_t>(app.processId()), signalNumber), 0);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        QVERIFY(fs::last_write_time(stateFile) > old);
        const auto stored = qg::Persistence::load(dataDir);
        QVERIFY(stored);
        QCOMPARE(stored->configuration, configuration);
    }
};

QTEST_MAIN(QuitBySignalTest)
#include "QuitBySignalTest.moc"
