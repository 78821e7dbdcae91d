// The status refresh and the setup actions of the application model, over substitute routines.

#include "AppModelFixture.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <iterator>

using namespace qg;
using namespace qgtest;

namespace {

const Device kPixel{"emulator-5554", "Pixel 7", SimulatorSupport::Platform::android};
const Device kPhone{"ABC-123", "iPhone 15", SimulatorSupport::Platform::ios};

// Waits for the refresh the model runs at construction, so later counts start from a known
// point.
std::unique_ptr<AppModel> settledModel(ModelSetup& setup)
{
    auto model = setup.makeModel();
    QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
    if (!refreshed.wait(5000))
        qFatal("no first refresh");
    return model;
}

} // namespace

class AppModelSetupTest : public QObject
{
    Q_OBJECT

  private slots:
    void refreshPublishesEveryStatusInOrder()
    {
        ModelSetup setup;
        FakeSetupActions::Answers answers;
        answers.proxyEnabled = true;
        answers.trusted = true;
        answers.simulators = {kPhone};
        answers.adb = "/opt/sdk/platform-tools/adb";
        answers.android = {kPixel};
        setup.setup->set(answers);
        auto model = setup.makeModel();

        QStringList order;
        QObject context;
        auto note = [&](const char* name) { return [&order, name] { order << name; }; };
        connect(&model->system(), &SystemProxyState::enabledChanged, &context, note("proxy"));
        connect(&model->system(),
                &SystemProxyState::certificateTrustedChanged,
                &context,
                note("trust"));
        connect(
            &model->devices(), &DeviceActions::iosSimulatorsChanged, &context, note("simulators"));
        connect(&model->devices(), &DeviceActions::adbAvailableChanged, &context, note("adb"));
        connect(
            &model->devices(), &DeviceActions::androidDevicesChanged, &context, note("android"));
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        QVERIFY(refreshed.wait(5000));

        QCOMPARE(order, (QStringList{"proxy", "trust", "simulators", "adb", "android"}));
        QVERIFY(model->system().enabled());
        QVERIFY(model->system().certificateTrusted());
        QCOMPARE(model->devices().iosSimulators(), DeviceList{kPhone});
        QVERIFY(model->devices().adbAvailable());
        QCOMPARE(model->devices().androidDevices(), DeviceList{kPixel});

        // Without adb the device list is empty and not even asked for.
        const int listings = setup.setup->androidListings.load();
        setup.setup->change([](auto& a) {
            a.adb.reset();
            a.simulators.clear();
        });
        model->status().refresh();
        QVERIFY(refreshed.wait(5000));
        QVERIFY(!model->devices().adbAvailable());
        QVERIFY(model->devices().androidDevices().empty());
        QVERIFY(model->devices().iosSimulators().empty());
        QCOMPARE(setup.setup->androidListings.load(), listings);
    }

    void refreshAsksAboutTheConfiguredPort()
    {
        ModelSetup setup;
        auto model = settledModel(setup);
        const auto port = reservedPort();
        model->settings().setPort(port);
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        model->status().refresh();
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(setup.setup->lastStatusPort.load(), std::int64_t(port));
    }

    void statusTimerRefreshesRepeatedly()
    {
        ModelSetup setup;
        AppModel::Options options;
        options.dataDirectory = setup.directory();
        options.environment = Environment{};
        options.setupActions = setup.setup;
        options.statusIntervalMs = 50;
        options.listenAddress = "127.0.0.1";
        setup.writeState(configurationOnPort(reservedPort()));
        AppModel model(std::move(options));
        QTRY_VERIFY(setup.setup->refreshes.load() >= 4);
    }

    void toggleSystemProxy_data()
    {
        QTest::addColumn<bool>("startsEnabled");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("endsEnabled");

#if defined(__APPLE__)
        QTest::newRow("enable") << false << false
                                << "macOS now sends HTTP and HTTPS traffic through Quillgate."
                                << true;
        QTest::newRow("disable") << true << false << "macOS proxy disabled." << false;
#else
        QTest::newRow("enable") << false << false
                                << "The system now sends HTTP and HTTPS traffic through Quillgate."
                                << true;
        QTest::newRow("disable") << true << false << "System proxy disabled." << false;
#endif
        QTest::newRow("enable refused") << false << true << "networksetup refused" << false;
        QTest::newRow("disable refused") << true << true << "networksetup refused" << true;
    }

    void toggleSystemProxy()
    {
        QFETCH(bool, startsEnabled);
        QFETCH(bool, fails);
        QFETCH(QString, message);
        QFETCH(bool, endsEnabled);

        ModelSetup setup;
        setup.setup->change([&](auto& a) {
            a.proxyEnabled = startsEnabled;
            if (fails) {
                a.enable = Error{"networksetup refused"};
                a.disable = Error{"networksetup refused"};
            }
        });
        auto model = settledModel(setup);
        QCOMPARE(model->system().enabled(), startsEnabled);
        // The refresh after the action reports what the system now says.
        setup.setup->change([&](auto& a) { a.proxyEnabled = endsEnabled; });

        QSignalSpy messages(model.get(), &AppModel::lastActionMessageChanged);
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        const int before = setup.setup->refreshes.load();
        model->system().toggle();
        QTRY_COMPARE(messages.count(), 1);
        QCOMPARE(model->lastActionMessage(), std::optional<QString>(message));
        QCOMPARE(model->system().enabled(), endsEnabled);
        QCOMPARE(model->system().enabledThisSession(), !startsEnabled && !fails);
        QCOMPARE(setup.setup->enables.load() + setup.setup->disables.load(), 1);
        QCOMPARE(setup.setup->enables.load(), startsEnabled ? 0 : 1);
        // Refreshed afterwards in every case.
        QTRY_COMPARE(refreshed.count(), 1);
        QCOMPARE(setup.setup->refreshes.load(), before + 1);
    }

    void enableUsesTheConfiguredPort()
    {
        ModelSetup setup;
        auto model = settledModel(setup);
        model->system().toggle();
        QTRY_VERIFY(model->system().enabled());
        QCOMPARE(setup.setup->lastEnablePort.load(), model->settings().configuration().port);
    }

    void sandboxedBuildNeverSwitchesTheSystemProxy()
    {
        ModelSetup setup;
        setup.sandboxed = true;
        auto model = settledModel(setup);
        QVERIFY(model->isSandboxed());
        model->system().toggle();
        QTest::qWait(200);
        QCOMPARE(setup.setup->enables.load(), 0);
        QCOMPARE(model->lastActionMessage(), std::nullopt);

        // Even with the system proxy on (as the refresh reports it), quitting leaves it alone.
        setup.setup->change([](auto& a) { a.proxyEnabled = true; });
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        model->status().refresh();
        QVERIFY(refreshed.wait(5000));
        QVERIFY(model->system().enabled());
        model->prepareForTermination();
        QCOMPARE(setup.setup->disables.load(), 0);
    }

    void quitRestoresOnlyWhatThisRunSwitchedOn_data()
    {
        QTest::addColumn<bool>("onAtLaunch");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("switchOffAgain");
        QTest::addColumn<int>("disablesAtQuit");

        QTest::newRow("switched on by this run") << false << true << false << 1;
        QTest::newRow("already on at launch") << true << false << false << 0;
        QTest::newRow("switched on, then off again") << false << true << true << 0;
        QTest::newRow("never touched") << false << false << false << 0;
    }

    void quitRestoresOnlyWhatThisRunSwitchedOn()
    {
        QFETCH(bool, onAtLaunch);
        QFETCH(bool, switchOn);
        QFETCH(bool, switchOffAgain);
        QFETCH(int, disablesAtQuit);

        ModelSetup setup;
        setup.setup->change([&](auto& a) { a.proxyEnabled = onAtLaunch; });
        auto model = settledModel(setup);
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        if (switchOn) {
            setup.setup->change([](auto& a) { a.proxyEnabled = true; });
            model->system().toggle();
            QVERIFY(refreshed.wait(5000));
            QVERIFY(model->system().enabled());
        }
        if (switchOffAgain) {
            setup.setup->change([](auto& a) { a.proxyEnabled = false; });
            model->system().toggle();
            QVERIFY(refreshed.wait(5000));
            QVERIFY(!model->system().enabled());
        }
        const int before = setup.setup->disables.load();
        model->prepareForTermination();
        QCOMPARE(setup.setup->disables.load() - before, disablesAtQuit);
    }

    void failedRestoreAtQuitStillSaves()
    {
        ModelSetup setup;
        setup.setup->change([](auto& a) { a.disable = Error{"no rights"}; });
        auto model = settledModel(setup);
        model->system().toggle();
        QTRY_VERIFY(model->system().enabled());
        model->settings().addFocusHost("kept.test");
        model->prepareForTermination();
        QCOMPARE(setup.setup->disables.load(), 1);
        QCOMPARE(setup.readState()->configuration.focusHosts,
                 std::vector<std::string>{"kept.test"});
    }

    void certificateActionsReportAndRefresh_data()
    {
        QTest::addColumn<int>("action"); // 0 install on this computer, 1 simulators
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("message");
        QTest::newRow("install") << 0 << false << "installed";
        QTest::newRow("install fails") << 0 << true << "Cancelled.";
        QTest::newRow("simulators") << 1 << false << "simulators trust it";
        QTest::newRow("simulators fail") << 1 << true << "Cancelled.";
    }

    void certificateActionsReportAndRefresh()
    {
        QFETCH(int, action);
        QFETCH(bool, fails);
        QFETCH(QString, message);
        ModelSetup setup;
        if (fails)
            setup.setup->change([](auto& a) {
                a.install = Error{"Cancelled."};
                a.trustSimulators = Error{"Cancelled."};
            });
        auto model = settledModel(setup);
        // The refresh afterwards shows the new trust.
        setup.setup->change([](auto& a) { a.trusted = true; });
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        if (action == 0)
            model->devices().installCertificate();
        else
            model->devices().trustCertificateInSimulators();
        QTRY_COMPARE(model->lastActionMessage(), std::optional<QString>(message));
        QCOMPARE(action == 0 ? setup.setup->installs.load() : setup.setup->simulatorTrusts.load(),
                 1);
        QTRY_COMPARE(refreshed.count(), 1);
        QVERIFY(model->system().certificateTrusted());
    }

    void androidActionsReportWithoutRefresh_data()
    {
        QTest::addColumn<bool>("configure");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("message");
        QTest::newRow("configure") << true << false << "configured";
        QTest::newRow("configure fails") << true << true << "adb: device offline";
        QTest::newRow("reset") << false << false << "reset";
        QTest::newRow("reset fails") << false << true << "adb: device offline";
    }

    void androidActionsReportWithoutRefresh()
    {
        QFETCH(bool, configure);
        QFETCH(bool, fails);
        QFETCH(QString, message);
        ModelSetup setup;
        if (fails)
            setup.setup->change([](auto& a) {
                a.configure = Error{"adb: device offline"};
                a.reset = Error{"adb: device offline"};
            });
        auto model = settledModel(setup);
        QSignalSpy messages(model.get(), &AppModel::lastActionMessageChanged);
        const int refreshes = setup.setup->refreshes.load();

        if (configure) {
            model->devices().configureAndroid(kPixel);
            // Shown at once, before the job has had a chance to run.
            QCOMPARE(model->lastActionMessage(),
                     std::optional<QString>(QString::fromUtf8("Configuring Pixel 7\u2026")));
            QCOMPARE(messages.count(), 1);
        } else {
            model->devices().resetAndroid(kPixel);
            QCOMPARE(messages.count(), 0);
        }
        QTRY_COMPARE(model->lastActionMessage(), std::optional<QString>(message));
        QCOMPARE(setup.setup->lastDevice(), std::optional<Device>(kPixel));
        if (configure)
            QCOMPARE(setup.setup->lastConfigurePort.load(), model->settings().configuration().port);
        // No refresh follows: give one the time it would need to show up.
        QTest::qWait(200);
        QCOMPARE(setup.setup->refreshes.load(), refreshes);
    }

    void actionsNeedACertificateAuthority()
    {
        ModelSetup setup;
        const auto blocked = setup.directory() / "not-a-folder";
        std::ofstream(blocked) << "x";
        AppModel::Options options;
        options.dataDirectory = blocked;
        options.environment = Environment{};
        options.setupActions = setup.setup;
        options.listenAddress = "127.0.0.1";
        AppModel model(std::move(options));
        QVERIFY(!model.certificateAuthority());

        model.devices().installCertificate();
        model.devices().trustCertificateInSimulators();
        model.devices().configureAndroid(kPixel);
        model.devices().resetAndroid(kPixel);
        QTest::qWait(200);
        QCOMPARE(model.lastActionMessage(), std::nullopt);
        QCOMPARE(setup.setup->installs.load() + setup.setup->simulatorTrusts.load() +
                     setup.setup->configures.load() + setup.setup->resets.load(),
                 0);
        // The system proxy needs no certificate.
        model.system().toggle();
        QTRY_VERIFY(model.system().enabled());
    }

    void exportWritesPemOrDerByExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("der");
        QTest::newRow("pem") << "root.pem" << false;
        QTest::newRow("cer") << "root.cer" << true;
        QTest::newRow("CER in capitals") << "root.CeR" << true;
        QTest::newRow("crt") << "root.crt" << false;
        QTest::newRow("no extension") << "root" << false;
    }

    void exportWritesPemOrDerByExtension()
    {
        QFETCH(QString, name);
        QFETCH(bool, der);
        ModelSetup setup;
        auto model = settledModel(setup);
        const QString path = setup.folder.filePath(name);
        model->devices().exportCertificate(path);
        QCOMPARE(model->lastActionMessage(),
                 std::optional<QString>(QString("Certificate saved to %1.").arg(path)));
        std::ifstream file(path.toStdString(), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        const auto& ca = *model->certificateAuthority();
        QCOMPARE(written, der ? ca.rootCertificateDER().str() : ca.rootCertificatePEM());
    }

    void exportFailureIsTheMessage()
    {
        ModelSetup setup;
        auto model = settledModel(setup);
        model->devices().exportCertificate(setup.folder.filePath("missing-folder/root.pem"));
        QVERIFY(model->lastActionMessage());
        QVERIFY(!model->lastActionMessage()->startsWith("Certificate saved"));
        QVERIFY(!model->lastActionMessage()->isEmpty());
    }

    void bannerIsDismissedByAssigningNothing()
    {
        ModelSetup setup;
        auto model = settledModel(setup);
        model->devices().installCertificate();
        QTRY_VERIFY(model->lastActionMessage());
        QSignalSpy messages(model.get(), &AppModel::lastActionMessageChanged);
        model->setLastActionMessage(std::nullopt);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(model->lastActionMessage(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(AppModelSetupTest)
#include "AppModelSetupTest.moc"
