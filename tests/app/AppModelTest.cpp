// The application model's own rules: construction, start and restart, configuration and rule
// edits with their delayed save, focus hosts, mock rules, and quitting.

#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <QElapsedTimer>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <fstream>
#include <thread>

using namespace qg;
using namespace qgtest;

namespace {

HTTPTransaction transactionFor(std::string method, std::string host, std::string path)
{
    CapturedRequest request;
    request.method = std::move(method);
    request.scheme = "http";
    request.host = std::move(host);
    request.port = 80;
    request.path = std::move(path);
    return HTTPTransaction(Uuid::random(),
                           std::chrono::system_clock::now(),
                           request,
                           HTTPTransactionKind::live(),
                           "127.0.0.1",
                           false);
}

// Milliseconds on `clock` when the signal is emitted. Reading the clock only after a wait has
// noticed the signal would hide a delayed job that fires early.
template <typename Sender, typename Signal>
std::shared_ptr<qint64> elapsedWhenEmitted(const QObject* context,
                                           const Sender* sender,
                                           Signal signal,
                                           const QElapsedTimer& clock)
{
    auto at = std::make_shared<qint64>(-1);
    QObject::connect(sender, signal, context, [at, &clock] {
        if (*at < 0)
            *at = clock.elapsed();
    });
    return at;
}

MockRule ruleNamed(std::string name)
{
    MockRule rule;
    rule.id = Uuid::random();
    rule.name = std::move(name);
    rule.urlPattern = "http://example.test/*";
    return rule;
}

} // namespace

class AppModelTest : public QObject
{
    Q_OBJECT

  private slots:
    void constructionWithoutStateFileUsesDefaults()
    {
        ModelSetup setup;
        setup.writeDefaultState = false;
        auto model = setup.makeModel();
        QCOMPARE(model->selection(), SidebarItem::traffic);
        QCOMPARE(model->proxy().isRunning(), false);
        QCOMPARE(model->settings().configuration(), ProxyConfiguration{});
        QCOMPARE(model->settings().configuration().port, std::int64_t(9090));
        QVERIFY(model->mocks().mockRules().empty());
        QCOMPARE(model->state()->configuration(), model->settings().configuration());
        QVERIFY(model->certificateAuthority());
        QVERIFY(model->server());
        QVERIFY(std::filesystem::exists(setup.directory() / "root-ca.cert.pem"));
        QVERIFY(!std::filesystem::exists(setup.directory() / "settings.json"));
        // Nothing of the first start has run yet: it is posted for the event loop. Stop the
        // model before it binds the default port, which other programs may hold.
        model.reset();
    }

    void observablePropertiesInOrderWithNotifications()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        // Each part shows its own values; together they are the values the façade had.
        const std::vector<std::pair<const QObject*, QStringList>> parts{
            {model.get(), {"selection", "lastActionMessage"}},
            {&model->proxy(), {"isRunning", "startupError"}},
            {&model->settings(), {"configuration"}},
            {&model->mocks(), {"mockRules", "selectedMockID"}},
            {&model->system(), {"enabled", "certificateTrusted"}},
            {&model->devices(), {"iosSimulators", "androidDevices", "adbAvailable"}},
        };
        for (const auto& [part, expected] : parts) {
            const QMetaObject* meta = part->metaObject();
            QStringList names;
            for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
                const QMetaProperty property = meta->property(i);
                names << property.name();
                QVERIFY2(property.hasNotifySignal(), property.name());
                // Readable through the meta-object system, as generic bindings do.
                QVERIFY2(part->property(property.name()).isValid(), property.name());
            }
            QCOMPARE(names, expected);
        }
        // Written through the meta-object system, the value and its signal follow.
        QSignalSpy selection(model.get(), &AppModel::selectionChanged);
        QVERIFY(model->setProperty("selection", QVariant::fromValue(SidebarItem::setup)));
        QCOMPARE(model->selection(), SidebarItem::setup);
        QCOMPARE(selection.count(), 1);
    }

    // Each part's outcome goes to the section where its action is taken: HAR files to Traffic;
    // the system proxy, the certificate, the devices and the settings file to Setup.
    void actionMessagesNameTheirSection_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<SidebarItem>("section");
        QTest::newRow("HAR import") << "import" << SidebarItem::traffic;
        QTest::newRow("HAR export") << "export" << SidebarItem::traffic;
        QTest::newRow("system proxy switch") << "system proxy" << SidebarItem::setup;
        QTest::newRow("certificate install") << "install" << SidebarItem::setup;
        QTest::newRow("Android device") << "android" << SidebarItem::setup;
        QTest::newRow("settings file write") << "save" << SidebarItem::setup;
    }
    void actionMessagesNameTheirSection()
    {
        QFETCH(QString, source);
        QFETCH(SidebarItem, section);
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        // Start from the other section, so a message that keeps the old one is caught.
        const SidebarItem other =
            section == SidebarItem::traffic ? SidebarItem::setup : SidebarItem::traffic;
        model->setLastActionMessage(QStringLiteral("before"), other);
        QSignalSpy messages(model.get(), &AppModel::lastActionMessageChanged);
        if (source == "import") {
            model->work().importHar(qEnvironmentVariable("QG_TEST_DATA") +
                                    QStringLiteral("/har/playwright.har"));
        } else if (source == "export") {
            QVERIFY(model->work().exportHar(setup.folder.filePath("out.har"), {}));
        } else if (source == "system proxy") {
            model->system().toggle();
        } else if (source == "install") {
            model->devices().installCertificate();
        } else if (source == "android") {
            model->devices().resetAndroid(
                {"emulator-5554", "Pixel 8", SimulatorSupport::Platform::android});
        } else if (source == "save") {
            // The state file's place taken by a folder: the next write fails.
            const auto file = setup.directory() / "settings.json";
            std::filesystem::remove(file);
            std::filesystem::create_directories(file / "in-the-way");
            model->settings().setVerifyUpstreamCertificates(false);
        }
        QTRY_VERIFY(model->lastActionMessage() !=
                        std::optional<QString>(QStringLiteral("before")) &&
                    model->lastActionMessage().has_value());
        QCOMPARE(model->lastActionSection(), section);
    }

    void constructionLoadsStateAndStarts()
    {
        ModelSetup setup;
        const auto port = reservedPort();
        ProxyConfiguration configuration = configurationOnPort(port);
        configuration.focusHosts = {"shop.test"};
        const std::vector<MockRule> rules{ruleNamed("one"), ruleNamed("two")};
        setup.writeState(configuration, rules);
        setup.setup->change([](auto& a) { a.proxyEnabled = true; });

        auto model = setup.makeModel();
        QCOMPARE(model->settings().configuration(), configuration);
        QCOMPARE(model->mocks().mockRules(), rules);
        QCOMPARE(model->state()->mockRules(), rules);
        QTRY_VERIFY(model->proxy().isRunning());
        QCOMPARE(model->proxy().startupError(), std::nullopt);
        QCOMPARE(model->server()->boundPort(), std::optional<std::uint16_t>(port));
        // The first refresh runs at construction.
        QTRY_VERIFY(model->system().enabled());
        QCOMPARE(setup.setup->lastStatusPort.load(), std::int64_t(port));
    }

    void certificateFailureLeavesNoServer()
    {
        ModelSetup setup;
        // A data "folder" that is a plain file: neither the state file nor the root can live there.
        const auto blocked = setup.directory() / "not-a-folder";
        std::ofstream(blocked) << "x";
        // Were trust asked about anyway, the refresh would report it.
        setup.setup->change([](auto& a) { a.trusted = true; });
        AppModel::Options options;
        options.dataDirectory = blocked;
        options.environment = Environment{};
        options.setupActions = setup.setup;
        options.listenAddress = "127.0.0.1";
        AppModel model(std::move(options));
        QSignalSpy refreshed(&model.status(), &StatusPolling::refreshed);

        QVERIFY(!model.certificateAuthority());
        QVERIFY(!model.server());
        QVERIFY(model.proxy().startupError());
        QVERIFY2(
            model.proxy().startupError()->startsWith("Could not create the root certificate: "),
            qPrintable(*model.proxy().startupError()));
        QVERIFY(model.proxy().startupError()->size() >
                QString("Could not create the root certificate: ").size());
        const QString certificateMessage = *model.proxy().startupError();

        // Start and toggle do nothing; the message stays.
        model.proxy().toggleRunning();
        QTest::qWait(50);
        QVERIFY(!model.proxy().isRunning());
        QCOMPARE(model.proxy().startupError(), std::optional<QString>(certificateMessage));
        // The refresh runs without asking about trust.
        QTRY_VERIFY(refreshed.count() >= 1);
        QVERIFY(!model.system().certificateTrusted());
    }

    void portInUseGivesTheStartupText()
    {
        ModelSetup setup;
        PortBlocker blocker;
        QVERIFY(blocker.port() != 0);
        setup.writeState(configurationOnPort(blocker.port()));
        auto model = setup.makeModel();
        QSignalSpy errors(&model->proxy(), &ProxyController::startupErrorChanged);
        QTRY_COMPARE(errors.count(), 1);
        QVERIFY(!model->proxy().isRunning());

        // The error text is the server's own for this port.
        ProxyServer probe(model->state(), model->certificateAuthority());
        probe.setListenAddress("127.0.0.1");
        Status direct = probe.start();
        QVERIFY(!direct);
        const QString expected =
            QString("Could not listen on port %1: %2. Pick another port in Setup.")
                .arg(blocker.port())
                .arg(QString::fromStdString(direct.error().description()));
        QCOMPARE(model->proxy().startupError(), std::optional<QString>(expected));

        // A later change to a free port is used at the next start, which clears the message.
        model->settings().setPort(reservedPort());
        QTest::qWait(AppModel::kRestartDelayMs + 200);
        QVERIFY(!model->proxy().isRunning());
        model->proxy().toggleRunning();
        QTRY_VERIFY(model->proxy().isRunning());
        QCOMPARE(model->proxy().startupError(), std::nullopt);
    }

    // A running proxy asked to move to a port another socket holds stays where it listens: the
    // configuration, the proxy state and the state file go back to that port, the system proxy
    // this run switched on is not moved to the taken one, and the reason is kept for Setup
    // beside the startup alert's text.
    void portChangeToAPortInUseKeepsTheOldPort()
    {
        ModelSetup setup;
        const std::uint16_t working = reservedPort();
        setup.writeState(configurationOnPort(working));
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        model->system().toggle();
        QTRY_VERIFY(model->system().enabled());
        QCOMPARE(setup.setup->enables.load(), 1);
        QSignalSpy running(&model->proxy(), &ProxyController::isRunningChanged);

        PortBlocker blocker;
        model->settings().setPort(blocker.port());
        QTRY_VERIFY(model->proxy().startupError().has_value());
        const QString prefix = QString("Could not listen on port %1: ").arg(blocker.port());
        const QString suffix = ". Pick another port in Setup.";
        QVERIFY2(model->proxy().startupError()->startsWith(prefix),
                 qPrintable(*model->proxy().startupError()));
        QVERIFY(model->proxy().startupError()->endsWith(suffix));
        QVERIFY(model->proxy().startupError()->size() > prefix.size() + suffix.size());
        const auto refusal = model->proxy().portRefusal();
        QVERIFY(refusal);
        QCOMPARE(refusal->port, std::int64_t(blocker.port()));
        QCOMPARE(refusal->kept, std::int64_t(working));
        QCOMPARE(*model->proxy().startupError(), prefix + refusal->reason + suffix);

        // Never stopped, still on the working port, and a request there is answered.
        QCOMPARE(running.count(), 0);
        QVERIFY(model->proxy().isRunning());
        QCOMPARE(model->server()->boundPort(), std::optional<std::uint16_t>(working));
        QCOMPARE(model->settings().configuration().port, std::int64_t(working));
        QCOMPARE(model->state()->configuration().port, std::int64_t(working));
        QTRY_COMPARE(setup.readState()->configuration.port, std::int64_t(working));
        QVERIFY(exchange(working, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .starts_with("HTTP/1.1 "));
        QTest::qWait(SystemProxyState::kMoveDelayMs + 200);
        QCOMPARE(setup.setup->enables.load(), 1);

        // The next change that works clears the reason and takes the system proxy along.
        const std::uint16_t next = reservedPort();
        model->settings().setPort(next);
        QTRY_COMPARE(model->server()->boundPort(), std::optional<std::uint16_t>(next));
        QCOMPARE(model->proxy().portRefusal(), std::nullopt);
        QCOMPARE(model->proxy().startupError(), std::nullopt);
        QTRY_COMPARE(setup.setup->enables.load(), 2);
        QCOMPARE(setup.setup->lastEnablePort.load(), std::int64_t(next));
    }

    void portBurstWhileRunningRestartsOnceOnTheLastPort()
    {
        ModelSetup setup;
        setup.writeState(configurationOnPort(reservedPort()));
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());

        QSignalSpy running(&model->proxy(), &ProxyController::isRunningChanged);
        const std::uint16_t ports[] = {reservedPort(), reservedPort(), reservedPort()};
        QElapsedTimer sinceLast;
        QObject context;
        const auto stoppedAfter = elapsedWhenEmitted(
            &context, &model->proxy(), &ProxyController::isRunningChanged, sinceLast);
        for (auto port : ports) {
            sinceLast.start();
            model->settings().setPort(port);
            // The proxy state has the new port at once; the listener keeps the old one.
            QCOMPARE(model->state()->configuration().port, std::int64_t(port));
            QTest::qWait(100);
        }
        QTRY_COMPARE(running.count(), 2); // stopped, then running again
        QVERIFY2(*stoppedAfter >= AppModel::kRestartDelayMs,
                 qPrintable(QString::number(*stoppedAfter)));
        QVERIFY(model->proxy().isRunning());
        QCOMPARE(model->server()->boundPort(), std::optional<std::uint16_t>(ports[2]));
        QTest::qWait(AppModel::kRestartDelayMs + 200);
        QCOMPARE(running.count(), 2);
    }

    void portBurstWhileStoppedDoesNotStart()
    {
        ModelSetup setup;
        setup.writeState(configurationOnPort(reservedPort()));
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        model->proxy().toggleRunning();
        QTRY_VERIFY(!model->proxy().isRunning());
        QVERIFY(!model->server()->isRunning());

        QSignalSpy running(&model->proxy(), &ProxyController::isRunningChanged);
        const auto last = reservedPort();
        model->settings().setPort(reservedPort());
        model->settings().setPort(reservedPort());
        model->settings().setPort(last);
        QTest::qWait(AppModel::kRestartDelayMs + 300);
        QCOMPARE(running.count(), 0);
        QVERIFY(!model->server()->isRunning());

        // The next start uses it.
        model->proxy().toggleRunning();
        QTRY_VERIFY(model->proxy().isRunning());
        QCOMPARE(model->server()->boundPort(), std::optional<std::uint16_t>(last));
    }

    void stopWhileARestartWaitsStaysStopped()
    {
        ModelSetup setup;
        setup.writeState(configurationOnPort(reservedPort()));
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        model->settings().setPort(reservedPort());
        model->proxy().toggleRunning();
        QTRY_VERIFY(!model->proxy().isRunning());
        QTest::qWait(AppModel::kRestartDelayMs + 300);
        QVERIFY(!model->proxy().isRunning());
        QVERIFY(!model->server()->isRunning());
    }

    void toggleDecidesWhenTheJobRuns()
    {
        ModelSetup setup;
        setup.writeState(configurationOnPort(reservedPort()));
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        // Two presses before the loop runs: stop, then start again.
        QSignalSpy running(&model->proxy(), &ProxyController::isRunningChanged);
        model->proxy().toggleRunning();
        model->proxy().toggleRunning();
        QTRY_COMPARE(running.count(), 2);
        QVERIFY(model->proxy().isRunning());
    }

    void editsReachTheProxyAtOnceAndTheFileLater_data()
    {
        QTest::addColumn<int>("field");
        QTest::newRow("focus hosts") << 0;
        QTest::newRow("scope") << 1;
        QTest::newRow("verification") << 2;
        QTest::newRow("body limit") << 3;
        QTest::newRow("whole value") << 4;
    }

    void editsReachTheProxyAtOnceAndTheFileLater()
    {
        QFETCH(int, field);
        ModelSetup setup;
        const ProxyConfiguration initial = configurationOnPort(reservedPort());
        setup.writeState(initial);
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        QSignalSpy running(&model->proxy(), &ProxyController::isRunningChanged);
        QSignalSpy saved(&model->settings(), &Settings::saved);
        QSignalSpy changed(&model->settings(), &Settings::configurationChanged);
        QElapsedTimer sinceEdit;
        QObject context;
        const auto savedAfter =
            elapsedWhenEmitted(&context, &model->settings(), &Settings::saved, sinceEdit);

        ProxyConfiguration expected = initial;
        sinceEdit.start();
        switch (field) {
        case 0:
            expected.focusHosts = {"api.test", "*.shop.test"};
            model->settings().setFocusHosts(expected.focusHosts);
            break;
        case 1:
            expected.interceptScope = QuillgateScope::allHosts;
            model->settings().setInterceptScope(QuillgateScope::allHosts);
            break;
        case 2:
            expected.verifyUpstreamCertificates = false;
            model->settings().setVerifyUpstreamCertificates(false);
            break;
        case 3:
            expected.maxCapturedBodyBytes = 1024;
            model->settings().setMaxCapturedBodyBytes(1024);
            break;
        default:
            expected.focusHosts = {"a.test"};
            expected.maxCapturedBodyBytes = 77;
            model->settings().setConfiguration(expected);
            break;
        }
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model->settings().configuration(), expected);
        QCOMPARE(model->state()->configuration(), expected);
        QCOMPARE(setup.readState()->configuration, initial);

        QTRY_COMPARE(saved.count(), 1);
        QVERIFY2(*savedAfter >= AppModel::kSaveDelayMs, qPrintable(QString::number(*savedAfter)));
        QCOMPARE(setup.readState()->configuration, expected);
        QCOMPARE(running.count(), 0);
        QVERIFY(model->proxy().isRunning());
    }

    void burstOfEditsWritesOnlyTheLast()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        QElapsedTimer sinceLast;
        QObject context;
        const auto savedAfter =
            elapsedWhenEmitted(&context, &model->settings(), &Settings::saved, sinceLast);
        for (int i = 1; i <= 4; ++i) {
            sinceLast.start();
            model->settings().setMaxCapturedBodyBytes(i * 1000);
            QTest::qWait(100);
            QCOMPARE(saved.count(), 0);
        }
        QTRY_COMPARE(saved.count(), 1);
        QVERIFY2(*savedAfter >= AppModel::kSaveDelayMs, qPrintable(QString::number(*savedAfter)));
        QCOMPARE(setup.readState()->configuration.maxCapturedBodyBytes, std::int64_t(4000));
        QTest::qWait(AppModel::kSaveDelayMs + 100);
        QCOMPARE(saved.count(), 1);
    }

    void mockRuleEditsReachTheProxyAndTheFile()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        const MockRuleList rules{ruleNamed("a"), ruleNamed("b")};
        model->mocks().setMockRules(rules);
        QCOMPARE(model->state()->mockRules(), rules);
        QCOMPARE(saved.count(), 0);
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(setup.readState()->mockRules, rules);
    }

    // The configuration and the rules live in two parts but one state file: whichever is edited
    // last, the one delayed write holds both, the other part's latest value included.
    void editsOfSettingsAndMocksShareOneDelayedSave_data()
    {
        QTest::addColumn<bool>("rulesFirst");
        QTest::newRow("rules, then the configuration") << true;
        QTest::newRow("the configuration, then rules") << false;
    }
    void editsOfSettingsAndMocksShareOneDelayedSave()
    {
        QFETCH(bool, rulesFirst);
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        const MockRuleList rules{ruleNamed("a")};
        const auto editRules = [&] { model->mocks().setMockRules(rules); };
        const auto editConfiguration = [&] { model->settings().addFocusHost("both.test"); };
        if (rulesFirst) {
            editRules();
            editConfiguration();
        } else {
            editConfiguration();
            editRules();
        }
        QTRY_COMPARE(saved.count(), 1);
        const auto stored = setup.readState();
        QVERIFY(stored);
        QCOMPARE(stored->configuration.focusHosts, std::vector<std::string>{"both.test"});
        QCOMPARE(stored->mockRules, rules);
        QTest::qWait(AppModel::kSaveDelayMs + 100);
        QCOMPARE(saved.count(), 1);
    }

    // Root ignores permission bits, so the write is made to fail in a way that holds for root
    // too: a folder stands where the state file goes, and rename() cannot replace it.
    void aFailedSaveIsReportedAndRetriedOnTheNextEdit()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        const auto file = setup.directory() / "settings.json";
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);

        model->mocks().setMockRules({ruleNamed("kept in memory")});
        QTRY_VERIFY(model->lastActionMessage().has_value());
        QCOMPARE(*model->lastActionMessage(),
                 QStringLiteral("Could not save your settings: %1: Is a directory")
                     .arg(QString::fromStdString(file.string())));
        QCOMPARE(saved.count(), 0);

        // Fixed on disk: the next edit writes, and the failure it had reported goes away.
        std::filesystem::remove(file);
        const MockRuleList rules{ruleNamed("a"), ruleNamed("b")};
        model->mocks().setMockRules(rules);
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(model->lastActionMessage(), std::nullopt);
        QCOMPARE(setup.readState()->mockRules, rules);
    }

    void addFocusHost_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("adds");
        QTest::newRow("new host, normalised") << " HTTPS://Pay.Test:443/checkout " << true;
        QTest::newRow("same as an entry after normalising") << "http://SHOP.test/x" << false;
        QTest::newRow("exact entry") << "shop.test" << false;
        QTest::newRow("nothing left") << " \t\n" << false;
        QTest::newRow("only a scheme and a port") << "https://:8443" << false;
    }

    void addFocusHost()
    {
        QFETCH(QString, typed);
        QFETCH(bool, adds);
        ModelSetup setup;
        ProxyConfiguration initial = configurationOnPort(reservedPort());
        initial.focusHosts = {"shop.test"};
        setup.writeState(initial);
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        QSignalSpy changed(&model->settings(), &Settings::configurationChanged);

        model->settings().addFocusHost(typed);
        if (adds) {
            const std::vector<std::string> expected{"shop.test", "pay.test"};
            QCOMPARE(model->settings().configuration().focusHosts, expected);
            QCOMPARE(model->state()->configuration().focusHosts, expected);
            QTRY_COMPARE(saved.count(), 1);
            QCOMPARE(setup.readState()->configuration.focusHosts, expected);
        } else {
            QCOMPARE(changed.count(), 0);
            QCOMPARE(model->settings().configuration(), initial);
            QTest::qWait(AppModel::kSaveDelayMs + 150);
            QCOMPARE(saved.count(), 0);
        }
    }

    void removeFocusHostIsExactAndAlwaysSaves()
    {
        ModelSetup setup;
        ProxyConfiguration initial = configurationOnPort(reservedPort());
        initial.focusHosts = {"shop.test", "api.test", "shop.test"};
        setup.writeState(initial);
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);

        model->settings().removeFocusHost("SHOP.test"); // not normalised: no match
        QCOMPARE(model->settings().configuration().focusHosts, initial.focusHosts);
        QTRY_COMPARE(saved.count(), 1);

        model->settings().removeFocusHost("shop.test");
        QCOMPARE(model->settings().configuration().focusHosts,
                 std::vector<std::string>{"api.test"});
        QCOMPARE(model->state()->configuration().focusHosts, std::vector<std::string>{"api.test"});
        QTRY_COMPARE(saved.count(), 2);
        QCOMPARE(setup.readState()->configuration.focusHosts, std::vector<std::string>{"api.test"});
    }

    void addMockPutsFirstAndOpensIt()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        const MockRule a = ruleNamed("a");
        const MockRule b = ruleNamed("b");
        model->mocks().addMock(a);
        QCOMPARE(model->mocks().addMock(b), b);
        QCOMPARE(model->mocks().mockRules(), (MockRuleList{b, a}));
        QCOMPARE(model->state()->mockRules(), (MockRuleList{b, a}));
        QCOMPARE(model->mocks().selectedMockID(), std::optional<Uuid>(b.id));
        QCOMPARE(model->selection(), SidebarItem::mocks);
    }

    void removeMockMovesTheSelection_data()
    {
        QTest::addColumn<int>("selected"); // index into [c, b, a], or -1 for none
        QTest::addColumn<int>("removed");  // index into [c, b, a]
        QTest::addColumn<int>("expected"); // index into [c, b, a] of the new selection, or -1

        QTest::newRow("selected first goes: the new first") << 0 << 0 << 1;
        QTest::newRow("selected middle goes: the first") << 1 << 1 << 0;
        QTest::newRow("another goes: selection stays") << 2 << 0 << 2;
        QTest::newRow("nothing selected stays so") << -1 << 1 << -1;
    }

    void removeMockMovesTheSelection()
    {
        QFETCH(int, selected);
        QFETCH(int, removed);
        QFETCH(int, expected);
        ModelSetup setup;
        auto model = setup.makeModel();
        const MockRule a = ruleNamed("a"), b = ruleNamed("b"), c = ruleNamed("c");
        model->mocks().addMock(a);
        model->mocks().addMock(b);
        model->mocks().addMock(c);
        const std::vector<MockRule> order{c, b, a};
        model->mocks().setSelectedMockID(selected < 0 ? std::nullopt
                                                      : std::optional<Uuid>(order[selected].id));

        model->mocks().removeMock(order[removed].id);
        QCOMPARE(model->mocks().mockRules().size(), std::size_t(2));
        QCOMPARE(model->state()->mockRules(), model->mocks().mockRules());
        QCOMPARE(model->mocks().selectedMockID(),
                 expected < 0 ? std::nullopt : std::optional<Uuid>(order[expected].id));
    }

    void removeLastMockSelectsNone()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        const MockRule a = ruleNamed("a");
        model->mocks().addMock(a);
        model->mocks().removeMock(a.id);
        QVERIFY(model->mocks().mockRules().empty());
        QCOMPARE(model->mocks().selectedMockID(), std::nullopt);
        QTRY_COMPARE(saved.count(), 1);
        QVERIFY(setup.readState()->mockRules.empty());
    }

    void mockRuleFromAnInFlightRequest()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        const auto t = transactionFor("POST", "api.test", "/v1/items?page=2?x");
        const MockRule rule = model->mocks().mockRule(t);
        QCOMPARE(rule.name, std::string("POST api.test/v1/items"));
        QVERIFY(rule.isEnabled);
        QCOMPARE(rule.method, std::string("POST"));
        QCOMPARE(rule.urlPattern, std::string("http://api.test/v1/items"));
        QCOMPARE(rule.statusCode, std::int64_t(200));
        QCOMPARE(rule.headers, (HeaderList{{"Content-Type", "application/json"}}));
        QCOMPARE(rule.body, std::string("{\n  \n}"));
        QCOMPARE(rule.delayMilliseconds, std::int64_t(0));
        QVERIFY(!rule.id.isNil());
        QCOMPARE(model->mocks().mockRules().front(), rule);
        QCOMPARE(model->mocks().selectedMockID(), std::optional<Uuid>(rule.id));
        QCOMPARE(model->selection(), SidebarItem::mocks);
        // Every rule is a new identity.
        QVERIFY(model->mocks().mockRule(t).id != rule.id);
    }

    void mockRuleFromAResponse()
    {
        auto t = transactionFor("GET", "api.test", "/user");
        CapturedResponse response;
        response.statusCode = 404;
        response.headers = {{"X-Trace", "1"},
                            {"content-type", "application/json; charset=utf-8"},
                            {"Content-Type", "text/plain"}};
        response.body = Bytes(std::string(R"({"missing":true})"));
        t.response = response;
        t.state = HTTPTransactionState::completed();

        const MockRule rule = Mocks::makeMockRule(t);
        QCOMPARE(rule.name, std::string("GET api.test/user"));
        QCOMPARE(rule.statusCode, std::int64_t(404));
        // Only the first Content-Type, under the canonical name; the rest is dropped.
        QCOMPARE(rule.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
        QCOMPARE(rule.body, std::string("{\n  \"missing\": true\n}"));
    }

    void mockRuleFromAResponseWithoutContentType()
    {
        auto t = transactionFor("GET", "api.test", "?only=query");
        CapturedResponse response;
        response.statusCode = 204;
        response.headers = {{"X-Trace", "1"}};
        t.response = response;
        const MockRule rule = Mocks::makeMockRule(t);
        QVERIFY(rule.headers.empty());
        QCOMPARE(rule.statusCode, std::int64_t(204));
        QCOMPARE(rule.body, std::string());
        // The name takes the first piece between "?" marks; the pattern stops at the first.
        QCOMPARE(rule.name, std::string("GET api.testonly=query"));
        QCOMPARE(rule.urlPattern, std::string("http://api.test"));
    }

    void quittingRightAfterAnEditSavesIt()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy saved(&model->settings(), &Settings::saved);
        model->settings().addFocusHost("late.test");
        model->mocks().addMock(ruleNamed("late"));
        model->prepareForTermination();
        QCOMPARE(saved.count(), 1);
        const auto stored = setup.readState();
        QVERIFY(stored);
        QCOMPARE(stored->configuration.focusHosts, std::vector<std::string>{"late.test"});
        QCOMPARE(stored->mockRules, model->mocks().mockRules());
        // The pending delayed write is gone with it.
        QTest::qWait(AppModel::kSaveDelayMs + 100);
        QCOMPARE(saved.count(), 1);
    }

    void eventsFromProxyThreadsArriveInOrderOnTheMainThread()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        bool offMainThread = false;
        QObject context;
        connect(&model->session(), &SessionStore::transactionsChanged, &context, [&] {
            offMainThread = offMainThread || QThread::currentThread() != qApp->thread();
        });

        constexpr int kPerThread = 200;
        auto produce = [&](std::string host) {
            for (int i = 0; i < kPerThread; ++i) {
                auto t = transactionFor("GET", host, "/" + std::to_string(i));
                model->postEvent(HTTPTransactionEvent::started(t));
                t.state = HTTPTransactionState::completed();
                model->postEvent(HTTPTransactionEvent::updated(t));
            }
        };
        std::thread one(produce, "one.test");
        std::thread two(produce, "two.test");
        one.join();
        two.join();
        QTRY_COMPARE(model->session().size(), std::size_t(2 * kPerThread));
        QVERIFY(!offMainThread);
        // Had an update overtaken its start, the start would have replaced it in place.
        for (const auto& t : model->session().transactions())
            QVERIFY(t->state.isCompleted());
        // Each thread's starts are in its own order, newest first.
        std::vector<std::string> onePaths;
        for (const auto& t : model->session().transactions())
            if (t->request.host == "one.test")
                onePaths.push_back(t->request.path);
        QCOMPARE(onePaths.front(), std::string("/199"));
        QCOMPARE(onePaths.back(), std::string("/0"));
    }
};

QTEST_GUILESS_MAIN(AppModelTest)
#include "AppModelTest.moc"
