// The window's system proxy and certificate states over the real setup routines, with fake
// desktop tools (gsettings, certutil) in a scratch folder: the banner, the footer and the menu
// say what the tools read back, not what was asked of them, and nothing is left behind.

#include "App/AppModel.h"
#include "App/SetupActions.h"
#include "AppModelFixture.h"
#include "FakeTools.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Shell/QuillgateApp.h"
#include "Support/DesktopProxy.h"
#include "Support/Persistence.h"
#include "Views/common/PlatformWords.h"
#include "Views/frame/ContentView.h"
#include "Views/frame/StatusFooter.h"

#include <QAction>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>
#include <filesystem>

using namespace qg;
using namespace qgtest;

namespace {

namespace fs = std::filesystem;

// The model over the real routines pointed at the fake tools, its data folder the one the
// routines keep the previous proxy settings in, and the window over it.
struct DesktopWindow
{
    test::FakeTools tools;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QuillgateApp> app;

    DesktopWindow()
    {
        tools.useDesktopTools();
        const fs::path data = tools.env.dataDirectory;
        fs::create_directories(data);
        if (!Persistence::save(Persistence::Stored{configurationOnPort(reservedPort()), {}}, data))
            qFatal("could not write the state file");
    }
    ~DesktopWindow()
    {
        app.reset();
        model.reset();
    }

    void open()
    {
        AppModel::Options options;
        options.dataDirectory = fs::path(tools.env.dataDirectory);
        options.environment = Environment{false};
        options.setupActions = SetupActions::system(tools.env);
        options.statusIntervalMs = 3600 * 1000;
        options.listenAddress = "127.0.0.1";
        model = std::make_unique<AppModel>(std::move(options));
        app = std::make_unique<QuillgateApp>(*model);
        app->window().resize(1100, 720);
        app->show();
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        QVERIFY(refreshed.wait(10000));
    }

    // One more status refresh, waited for.
    void refresh()
    {
        QSignalSpy refreshed(&model->status(), &StatusPolling::refreshed);
        model->status().refresh();
        QVERIFY(refreshed.wait(10000));
    }

    StatusFooter& footer() { return *app->window().statusFooter(); }
    bool savedFileExists() const { return fs::exists(DesktopProxy::savedFilePath(tools.env)); }
    // What gsettings holds for the proxy's mode, as the fake keeps it.
    std::string mode() const
    {
        const fs::path file = tools.state() / "gsettings/org.gnome.system.proxy mode";
        return fs::exists(file) ? Shell::trimmed(test::readFile(file)) : "'none'";
    }
    QString bannerText()
    {
        auto* banner = app->window().findChild<QWidget*>(QStringLiteral("messageBanner"));
        if (!banner || !banner->isVisible())
            return {};
        for (QLabel* label : banner->findChildren<QLabel*>()) {
            if (!label->text().isEmpty())
                return label->text();
        }
        return {};
    }
};

} // namespace

class DesktopStatusWindowTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Enable System Proxy from the menu: the window claims the switch only when the settings
    // read back hold our values; otherwise the banner names the setting that did not hold, the
    // footer and the menu still say off, and no previous-settings file outlives the run.
    void systemProxySwitchIsReadBack_data()
    {
        QTest::addColumn<QString>("dropped"); // the fake's "gsettings.drop-…" file, or none
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QString>("message");
        QTest::newRow("the settings hold")
            << QString() << true << platformText(PlatformText::Key::systemProxyNowOn);
        QTest::newRow("no session bus: nothing holds")
            << "gsettings.drop-all" << false
            << "The system proxy was not switched on: org.gnome.system.proxy mode still reads "
               "'none' after being set to 'manual'. gsettings may be keeping its changes in "
               "memory only, as it does when no D-Bus session is running.";
        QTest::newRow("only the mode does not hold")
            << "gsettings.drop-mode" << false
            << "The system proxy was not switched on: org.gnome.system.proxy mode still reads "
               "'none' after being set to 'manual'. gsettings may be keeping its changes in "
               "memory only, as it does when no D-Bus session is running.";
    }
    void systemProxySwitchIsReadBack()
    {
        QFETCH(QString, dropped);
        QFETCH(bool, holds);
        QFETCH(QString, message);
        DesktopWindow w;
        if (!dropped.isEmpty())
            w.tools.write(dropped.toStdString());
        w.open();
        w.model->setSelection(SidebarItem::setup);
        QCOMPARE(w.footer().texts().value(1), platformText(PlatformText::Key::systemProxyOff));

        w.app->systemProxyAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.model->lastActionMessage(), std::optional(message), 10000);
        // A refresh started after the switch reads the settings as they are.
        w.refresh();
        QTRY_COMPARE(w.bannerText(), message);
        QCOMPARE(w.model->system().enabled(), holds);
        QCOMPARE(w.footer().texts().value(1),
                 platformText(holds ? PlatformText::Key::systemProxyOn
                                    : PlatformText::Key::systemProxyOff));
        QCOMPARE(w.app->systemProxyAction()->text(),
                 platformText(holds ? PlatformText::Key::disableSystemProxy
                                    : PlatformText::Key::enableSystemProxy));
        QCOMPARE(w.mode(), holds ? std::string("'manual'") : std::string("'none'"));
        QCOMPARE(w.savedFileExists(), holds);

        // Quitting restores what this run switched, and the file goes with it.
        w.model->prepareForTermination();
        QCOMPARE(w.mode(), std::string("'none'"));
        QVERIFY(!w.savedFileExists());
    }

    // The footer's certificate row from the stores the routines read: the user's browser
    // database through certutil and the system bundle. Trusted only when both trust the root;
    // one of them gives the partial state with the missing store in the tooltip.
    void footerCertificateRowFollowsEveryStore()
    {
        DesktopWindow w;
        w.open();
        QVERIFY(w.model->certificateAuthority());
        const std::string pem = w.model->certificateAuthority()->rootCertificatePEM();
        const fs::path database = fs::path(w.tools.env.homeDirectory) / ".pki/nssdb";
        auto certificateRow = [&] {
            return QStringList{w.footer().texts().value(2), w.footer().toolTips().value(2)};
        };
        QCOMPARE(certificateRow(),
                 (QStringList{"Certificate not trusted",
                              "Not trusted by: Chromium and Chrome, system tools"}));

        // What the install message calls "Not trusted for system tools".
        test::writeFile(database / "cert9.db", "");
        test::writeFile(database / "fake-Quillgate Root CA.pem", pem);
        test::writeFile(database / "fake-Quillgate Root CA.trust", "C,,");
        w.refresh();
        QCOMPARE(certificateRow(),
                 (QStringList{"Certificate partly trusted",
                              "Not trusted by: system tools\nTrusted by: Chromium and Chrome"}));
        QVERIFY(!w.model->system().certificateTrusted());

        test::writeFile(w.tools.env.systemBundles.front(), pem);
        w.refresh();
        QCOMPARE(
            certificateRow(),
            (QStringList{"Certificate trusted", "Trusted by: Chromium and Chrome, system tools"}));
        QVERIFY(w.model->system().certificateTrusted());
    }
};

QTEST_MAIN(DesktopStatusWindowTest)
#include "DesktopStatusWindowTest.moc"
