// The system proxy across a port change and a crash: it follows the port while it points at the
// one this run set, is restored at quit even when the move failed, and a proxy the user set is
// never touched.

#include "AppModelFixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace qg;
using namespace qgtest;

Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// Setup routines whose system proxy points at one port, or nowhere; the port matters here,
// unlike in FakeSetupActions. Pool threads call in, hence the lock.
class PortedSetup final : public SetupActions
{
  public:
    bool isSystemProxyEnabled(std::int64_t port) override
    {
        std::lock_guard lock(lock_);
        return systemPort == port;
    }
    bool isCertificateTrusted(const CertificateAuthority&) override { return false; }
    DeviceList bootedIOSSimulators() override { return {}; }
    std::optional<std::string> adbPath() override { return std::nullopt; }
    DeviceList androidDevices() override { return {}; }
    Status enableSystemProxy(std::int64_t port) override
    {
        std::lock_guard lock(lock_);
        enables.push_back(port);
        if (refuseEnable)
            return Error{"The key is not writable"};
        systemPort = port;
        return Ok{};
    }
    Status disableSystemProxy() override
    {
        std::lock_guard lock(lock_);
        ++disables;
        systemPort.reset();
        return Ok{};
    }
    Result<std::string> installAndTrust(const CertificateAuthority&) override { return Error{""}; }
    Result<std::string> trustCertificateInIOSSimulators(const CertificateAuthority&) override
    {
        return Error{""};
    }
    Result<std::string>
    configureAndroid(const Device&, const CertificateAuthority&, std::int64_t) override
    {
        return Error{""};
    }
    Result<std::string> resetAndroid(const Device&, const CertificateAuthority&) override
    {
        return Error{""};
    }
    std::optional<std::string> restoreSystemProxyAfterCrash() override
    {
        std::lock_guard lock(lock_);
        ++crashChecks;
        return crashMessage;
    }

    template <typename Read> auto read(Read read)
    {
        std::lock_guard lock(lock_);
        return read(*this);
    }

    std::optional<std::int64_t> systemPort;
    bool refuseEnable = false;
    std::vector<std::int64_t> enables;
    int disables = 0;
    int crashChecks = 0;
    std::optional<std::string> crashMessage;

  private:
    std::mutex lock_;
};

struct Run
{
    QTemporaryDir folder;
    std::shared_ptr<PortedSetup> setup = std::make_shared<PortedSetup>();
    std::unique_ptr<AppModel> model;

    explicit Run(std::int64_t port,
                 bool sandboxed = false,
                 std::optional<std::string> crashMessage = std::nullopt)
    {
        setup->crashMessage = std::move(crashMessage);
        const Status written = Persistence::save(Persistence::Stored{configurationOnPort(port), {}},
                                                 folder.path().toStdString());
        if (!written.ok())
            qFatal("could not write the state file for the run");
        AppModel::Options options;
        options.dataDirectory = std::filesystem::path(folder.path().toStdString());
        options.environment = Environment{sandboxed};
        options.setupActions = setup;
        options.statusIntervalMs = 3600 * 1000;
        options.listenAddress = "127.0.0.1";
        model = std::make_unique<AppModel>(std::move(options));
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        if (!refreshed.wait(5000))
            qFatal("no first refresh");
    }
    std::vector<std::int64_t> enables()
    {
        return setup->read([](PortedSetup& s) { return s.enables; });
    }
    std::optional<std::int64_t> systemPort()
    {
        return setup->read([](PortedSetup& s) { return s.systemPort; });
    }
    int disables()
    {
        return setup->read([](PortedSetup& s) { return s.disables; });
    }
    void switchOn()
    {
        model->system().toggle();
        QTRY_VERIFY(model->system().enabled());
    }
};

} // namespace

class AppModelSystemProxyTest : public QObject
{
    Q_OBJECT

  private slots:
    void portChange_data()
    {
        QTest::addColumn<QString>("before"); // ours: switched on by this run; hand: set by hand
        QTest::addColumn<bool>("moveFails");
        QTest::addColumn<bool>("userChangesIt"); // pointed elsewhere before the port change
        QTest::addColumn<bool>("moves");
        QTest::addColumn<bool>("onAfterChange");
        QTest::addColumn<int>("disablesAtQuit");

        QTest::newRow("ours: follows the port") << "ours" << false << false << true << true << 1;
        QTest::newRow("ours, the move fails: still restored at quit")
            << "ours" << true << false << true << false << 1;
        QTest::newRow("ours, then changed by the user: left alone")
            << "ours" << false << true << false << false << 0;
        QTest::newRow("set by hand: never touched")
            << "hand" << false << false << false << false << 0;
    }

    void portChange()
    {
        QFETCH(QString, before);
        QFETCH(bool, moveFails);
        QFETCH(bool, userChangesIt);
        QFETCH(bool, moves);
        QFETCH(bool, onAfterChange);
        QFETCH(int, disablesAtQuit);

        const auto a = reservedPort();
        auto b = reservedPort();
        while (b == a)
            b = reservedPort();
        if (before == "hand") {
            // Already pointing at this port when the application starts.
            Run run(a);
            run.setup->read([&](PortedSetup& s) { return s.systemPort = a; });
            QSignalSpy refreshed(&run.model->status(), &StatusPolling::refreshed);
            run.model->status().refresh();
            QVERIFY(refreshed.wait(5000));
            QVERIFY(run.model->system().enabled());
            run.model->settings().setPort(b);
            QTest::qWait(AppModel::kRestartDelayMs + 400);
            QVERIFY(run.enables().empty());
            run.model->prepareForTermination();
            QCOMPARE(run.disables(), 0);
            QCOMPARE(run.systemPort(), std::optional<std::int64_t>(a));
            return;
        }

        Run run(a);
        run.switchOn();
        QCOMPARE(run.enables(), (std::vector<std::int64_t>{a}));
        run.setup->read([&](PortedSetup& s) {
            s.refuseEnable = moveFails;
            if (userChangesIt)
                s.systemPort = 3128;
            return 0;
        });
        QSignalSpy messages(run.model.get(), &AppModel::lastActionMessageChanged);
        run.model->settings().setPort(b);
        if (moves) {
            QTRY_COMPARE(run.enables(), (std::vector<std::int64_t>{a, b}));
        } else {
            QTest::qWait(AppModel::kRestartDelayMs + 400);
            QCOMPARE(run.enables(), (std::vector<std::int64_t>{a}));
        }
        if (moveFails)
            QTRY_COMPARE(run.model->lastActionMessage(),
                         std::optional<QString>("The key is not writable"));
        // The refresh after the move reads the new port.
        QTRY_COMPARE(run.model->system().enabled(), onAfterChange);

        run.model->prepareForTermination();
        QCOMPARE(run.disables(), disablesAtQuit);
        if (userChangesIt)
            QCOMPARE(run.systemPort(), std::optional<std::int64_t>(3128));
        else
            QCOMPARE(run.systemPort(), std::nullopt);
    }

    void burstOfPortEditsMovesOnce()
    {
        const auto a = reservedPort();
        Run run(a);
        run.switchOn();
        std::vector<std::int64_t> ports;
        for (int i = 0; i < 3; ++i) {
            auto p = reservedPort();
            while (p == a || std::find(ports.begin(), ports.end(), p) != ports.end())
                p = reservedPort();
            ports.push_back(p);
            run.model->settings().setPort(p);
            QTest::qWait(100);
        }
        QTRY_COMPARE(run.enables(), (std::vector<std::int64_t>{a, ports.back()}));
        QTest::qWait(AppModel::kRestartDelayMs + 200);
        QCOMPARE(run.enables().size(), 2u);
    }

    void crashRestoreAtStart_data()
    {
        QTest::addColumn<bool>("sandboxed");
        QTest::addColumn<std::optional<std::string>>("restore");
        QTest::addColumn<int>("checks");
        QTest::newRow("left on by a dead run: restored and said")
            << false << std::optional<std::string>("restored it") << 1;
        QTest::newRow("nothing to restore") << false << std::optional<std::string>() << 1;
        QTest::newRow("sandboxed: never asked") << true << std::optional<std::string>("x") << 0;
    }

    void crashRestoreAtStart()
    {
        QFETCH(bool, sandboxed);
        QFETCH(std::optional<std::string>, restore);
        QFETCH(int, checks);
        Run run(reservedPort(), sandboxed, restore);
        const AppModel& model = *run.model;
        if (checks && restore) {
            QTRY_COMPARE(model.lastActionMessage(),
                         std::optional<QString>(QString::fromStdString(*restore)));
            // The system proxy's: Setup's banner shows it.
            QCOMPARE(model.lastActionSection(), SidebarItem::setup);
        } else {
            QTest::qWait(200);
            QCOMPARE(model.lastActionMessage(), std::nullopt);
        }
        QCOMPARE(run.setup->read([](PortedSetup& s) { return s.crashChecks; }), checks);
    }
};

QTEST_MAIN(AppModelSystemProxyTest)
#include "AppModelSystemProxyTest.moc"
