// The main window over the real application model (scratch data folder, proxy on a loopback
// port): the sidebar and its two-way selection, the detail column, the toolbar button, the
// "Proxy" menu and its shortcuts, the status footer, the startup alert, and quitting.

#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Shell/QuillgateApp.h"
#include "Views/common/Theme.h"
#include "Views/frame/ContentView.h"
#include "Views/frame/StatusFooter.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

Q_DECLARE_METATYPE(qg::ColorRole)
Q_DECLARE_METATYPE(qg::TrustReport)

namespace {

// One model over a scratch folder and the application (window and menus) over it.
struct Window
{
    ModelSetup setup;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QuillgateApp> app;

    // port: the state file's port, when the test needs a particular one.
    explicit Window(bool sandboxed = false, std::optional<std::uint16_t> port = std::nullopt)
    {
        setup.sandboxed = sandboxed;
        if (port)
            setup.writeState(configurationOnPort(*port));
        model = setup.makeModel();
        app = std::make_unique<QuillgateApp>(*model);
    }
    ~Window()
    {
        // The window goes before the model it observes.
        app.reset();
        model.reset();
    }

    ContentView& window() { return app->window(); }
    StatusFooter& footer() { return *window().statusFooter(); }

    bool showActive()
    {
        app->show();
        QApplication::setActiveWindow(&window());
        return QTest::qWaitForWindowActive(&window());
    }

    // What the three places that show the proxy's state read now.
    QStringList proxyTexts()
    {
        return {window().startStopAction()->text(),
                app->toggleRunningAction()->text(),
                footer().texts().value(0)};
    }

    // One mocked exchange through the real proxy, waited for until the store has it completed.
    bool captureOne(std::uint16_t port)
    {
        MockRule rule;
        rule.id = Uuid::random();
        rule.name = "answer";
        rule.method = "GET";
        rule.urlPattern = "http://mock.test/*";
        rule.statusCode = 200;
        rule.body = "ok";
        model->mocks().setMockRules({rule});
        const std::string response = exchange(
            port,
            "GET http://mock.test/a HTTP/1.1\r\nHost: mock.test\r\nConnection: close\r\n\r\n");
        if (response.rfind("HTTP/1.1 200", 0) != 0)
            return false;
        return QTest::qWaitFor([&] {
            return model->session().size() > 0 && !model->session().at(0)->state.isInFlight();
        });
    }
};

std::uint16_t boundPort(AppModel& model)
{
    const auto port = model.server() ? model.server()->boundPort() : std::nullopt;
    return port ? static_cast<std::uint16_t>(*port) : 0;
}

} // namespace

class MainWindowTest final : public QObject
{
    Q_OBJECT

  private slots:
    // The footer's rows for every combination the model can be in.
    void footerRows_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<bool>("systemProxy");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<qg::ColorRole>>("circles");
        QTest::addColumn<QList<qreal>>("opacities");
        const auto green = ColorRole::green;
        const auto grey = ColorRole::secondary;
        QTest::newRow("all off") << false << qint64(9090) << false << false
                                 << QStringList{"Stopped",
                                                "System proxy off",
                                                "Certificate not trusted"}
                                 << QList<ColorRole>{grey, grey, grey}
                                 << QList<qreal>{1.0, 0.4, 0.4};
        QTest::newRow("all on") << true << qint64(9090) << true << true
                                << QStringList{"Listening on :9090",
                                               "System proxy on",
                                               "Certificate trusted"}
                                << QList<ColorRole>{green, green, green}
                                << QList<qreal>{1.0, 1.0, 1.0};
        // Five plain digits: no thousands separator from the locale.
        QTest::newRow("highest port")
            << true << qint64(65535) << false << true
            << QStringList{"Listening on :65535", "System proxy off", "Certificate trusted"}
            << QList<ColorRole>{green, grey, green} << QList<qreal>{1.0, 0.4, 1.0};
        // A stopped proxy never shows its port.
        QTest::newRow("stopped on another port")
            << false << qint64(8080) << true << false
            << QStringList{"Stopped", "System proxy on", "Certificate not trusted"}
            << QList<ColorRole>{grey, green, grey} << QList<qreal>{1.0, 1.0, 0.4};
    }
    void footerRows()
    {
        QFETCH(bool, running);
        QFETCH(qint64, port);
        QFETCH(bool, systemProxy);
        QFETCH(bool, trusted);
        QFETCH(QStringList, texts);
        QFETCH(QList<qg::ColorRole>, circles);
        QFETCH(QList<qreal>, opacities);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const auto rows =
            StatusFooter::rows(running, port, systemProxy, TrustReport{{"this computer", trusted}});
        for (int i = 0; i < 3; ++i) {
            const auto& row = rows[static_cast<std::size_t>(i)];
#if defined(__APPLE__)
            QCOMPARE(row.text, QString(texts[i]).replace("System proxy", "macOS proxy"));
#else
            QCOMPARE(row.text, texts[i]);
#endif
            QCOMPARE(row.circle, circles[i]);
            QCOMPARE(row.circleOpacity, opacities[i]);
            // Only the proxy row is in the primary colour.
            QCOMPARE(row.textRole, i == 0 ? ColorRole::primary : ColorRole::secondary);
        }
    }

    // The certificate row by what each store said: trusted only when every store reported on
    // trusts the root, partly when some do (the tooltip names the ones missing), and not
    // trusted when none does or nothing could be checked.
    void certificateRowByStores_data()
    {
        QTest::addColumn<TrustReport>("report");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qg::ColorRole>("circle");
        QTest::addColumn<QString>("toolTip");
        const TrustStore chromeYes{"Chromium and Chrome", true};
        const TrustStore chromeNo{"Chromium and Chrome", false};
        const TrustStore firefoxYes{"Firefox", true};
        const TrustStore firefoxNo{"Firefox", false};
        const TrustStore systemYes{"system tools", true};
        const TrustStore systemNo{"system tools", false};
        QTest::newRow("every store")
            << TrustReport{chromeYes, firefoxYes, systemYes} << "Certificate trusted"
            << ColorRole::green << "Trusted by: Chromium and Chrome, Firefox, system tools";
        // The message said system tools do not trust it: neither may the footer.
        QTest::newRow("browsers, not system tools")
            << TrustReport{chromeYes, systemNo} << "Certificate partly trusted" << ColorRole::orange
            << "Not trusted by: system tools\nTrusted by: Chromium and Chrome";
        QTest::newRow("system tools only")
            << TrustReport{chromeNo, firefoxNo, systemYes} << "Certificate partly trusted"
            << ColorRole::orange
            << "Not trusted by: Chromium and Chrome, Firefox\nTrusted by: system tools";
        QTest::newRow("no store") << TrustReport{chromeNo, systemNo} << "Certificate not trusted"
                                  << ColorRole::secondary
                                  << "Not trusted by: Chromium and Chrome, system tools";
        // Without certutil only the system store is checked; it alone decides.
        QTest::newRow("the one store checked") << TrustReport{systemYes} << "Certificate trusted"
                                               << ColorRole::green << "Trusted by: system tools";
        // No root, or no check yet: never trusted.
        QTest::newRow("nothing checked")
            << TrustReport{} << "Certificate not trusted" << ColorRole::secondary << QString();
    }
    void certificateRowByStores()
    {
        QFETCH(TrustReport, report);
        QFETCH(QString, text);
        QFETCH(qg::ColorRole, circle);
        QFETCH(QString, toolTip);
        const StatusFooter::Row row = StatusFooter::certificateRow(report);
        QCOMPARE(row.text, text);
        QCOMPARE(row.circle, circle);
        QCOMPARE(row.toolTip, toolTip);
        QCOMPARE(StatusFooter::rows(true, 9090, true, report)[2], row);
    }

    // Stopped, then started, then stopped again from the toolbar: the toolbar, the menu and the
    // footer agree at each step.
    void startStopTextsFollowTheModel()
    {
        Window w;
        QTRY_VERIFY(w.model->proxy().isRunning());
        const QString listening =
            QStringLiteral("Listening on :%1").arg(w.model->settings().configuration().port);
        QCOMPARE(w.proxyTexts(), (QStringList{"Stop", "Stop Proxy", listening}));
        QCOMPARE(w.window().startStopAction()->toolTip(), QStringLiteral("Stop the proxy"));

        w.window().startStopAction()->trigger();
        QTRY_VERIFY(!w.model->proxy().isRunning());
        QCOMPARE(w.proxyTexts(), (QStringList{"Start", "Start Proxy", "Stopped"}));
        QCOMPARE(w.window().startStopAction()->toolTip(), QStringLiteral("Start the proxy"));
        // The icon changes with the label; "play.fill" and "stop.fill" differ in their pixels.
        const QImage play = w.window().startStopAction()->icon().pixmap(16).toImage();
        w.window().startStopAction()->trigger();
        QTRY_VERIFY(w.model->proxy().isRunning());
        const QImage stop = w.window().startStopAction()->icon().pixmap(16).toImage();
        QVERIFY(!play.isNull() && !stop.isNull());
        QVERIFY(play != stop);
    }

    // The footer names the port that listens: the old one while a port change waits for its
    // restart and for good when the new one is taken (the alert says why), the new one once
    // the proxy moved.
    void footerNamesTheListeningPortAcrossAPortChange()
    {
        Window w;
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.model->proxy().isRunning());
        const std::uint16_t working = boundPort(*w.model);
        const QString listening = QStringLiteral("Listening on :%1");
        QCOMPARE(w.footer().texts().value(0), listening.arg(working));

        PortBlocker blocker;
        w.model->settings().setPort(blocker.port());
        QCOMPARE(w.footer().texts().value(0), listening.arg(working));
        QTRY_VERIFY(w.window().startupAlert() != nullptr);
        QVERIFY(w.window().startupAlert()->informativeText().startsWith(
            QStringLiteral("Could not listen on port %1: ").arg(blocker.port())));
        QCOMPARE(w.footer().texts().value(0), listening.arg(working));
        QCOMPARE(w.proxyTexts().value(0), QStringLiteral("Stop"));
        w.window().startupAlert()->accept();

        const std::uint16_t next = reservedPort();
        w.model->settings().setPort(next);
        QCOMPARE(w.footer().texts().value(0), listening.arg(working));
        QTRY_COMPARE(w.footer().texts().value(0), listening.arg(next));
        QCOMPARE(boundPort(*w.model), next);
    }

    // The port is held by another socket: the start fails and the alert shows why.
    void failedStartShowsTheAlertUntilDismissed()
    {
        PortBlocker blocker;
        Window w(false, blocker.port());
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.model->proxy().startupError().has_value());
        QVERIFY(!w.model->proxy().isRunning());
        QCOMPARE(w.footer().texts().value(0), QStringLiteral("Stopped"));

        QTRY_VERIFY(w.window().startupAlert() != nullptr);
        QMessageBox* alert = w.window().startupAlert();
        QCOMPARE(alert->windowTitle(), QStringLiteral("Something went wrong"));
        QCOMPARE(alert->informativeText(), *w.model->proxy().startupError());
        QVERIFY(alert->informativeText().startsWith(
            QStringLiteral("Could not listen on port %1: ").arg(blocker.port())));
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().front()->text().remove('&'), QStringLiteral("OK"));

        alert->buttons().front()->click();
        QVERIFY(!w.model->proxy().startupError().has_value());
        QVERIFY(w.window().startupAlert() == nullptr);
        QVERIFY(!w.model->proxy().isRunning());

        // Escape dismisses it as well, after the next failed start brings it back.
        w.window().startStopAction()->trigger();
        QTRY_VERIFY(w.window().startupAlert() != nullptr);
        QTest::keyClick(w.window().startupAlert(), Qt::Key_Escape);
        QTRY_VERIFY(w.window().startupAlert() == nullptr);
        QVERIFY(!w.model->proxy().startupError().has_value());
    }

    // An error text is shown verbatim, never read as markup.
    void alertTextIsPlain()
    {
        PortBlocker blocker;
        Window w(false, blocker.port());
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.window().startupAlert() != nullptr);
        auto* label = w.window().startupAlert()->findChild<QLabel*>("qt_msgbox_informativelabel");
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), *w.model->proxy().startupError());
    }

    void shortcutToggleStartsAndStops()
    {
        Window w;
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.model->proxy().isRunning());
        QCOMPARE(w.app->toggleRunningAction()->shortcut(),
                 QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
        QTest::keyClick(&w.window(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(!w.model->proxy().isRunning());
        QTest::keyClick(&w.window(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(w.model->proxy().isRunning());
    }

    // Captured traffic and its selection go, whichever section is shown.
    void shortcutClearsTrafficFromAnotherSection()
    {
        Window w;
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.model->proxy().isRunning());
        QVERIFY(w.captureOne(boundPort(*w.model)));
        w.model->session().setSelectedID(w.model->session().at(0)->id);
        w.model->setSelection(SidebarItem::focus);
        QCOMPARE(w.app->clearTrafficAction()->text(), QStringLiteral("Clear Traffic"));
        QTest::keyClick(w.window().sectionView(), Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(w.model->session().size(), std::size_t(0));
        QVERIFY(!w.model->session().selectedID().has_value());
        QCOMPARE(w.model->selection(), SidebarItem::focus);
    }

    void systemProxyItem_data()
    {
        QTest::addColumn<bool>("sandboxed");
        QTest::newRow("desktop build") << false;
        QTest::newRow("store build") << true;
    }
    void systemProxyItem()
    {
        QFETCH(bool, sandboxed);
        Window w(sandboxed);
        QAction* item = w.app->systemProxyAction();
        QCOMPARE(item->isEnabled(), !sandboxed);
#if defined(__APPLE__)
        QCOMPARE(item->text(), QStringLiteral("Enable macOS Proxy"));
#else
        QCOMPARE(item->text(), QStringLiteral("Enable System Proxy"));
#endif
        // The menu holds the four rows in order, the third a separator.
        const auto actions = w.app->proxyMenu()->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0], w.app->toggleRunningAction());
        QCOMPARE(actions[1], w.app->clearTrafficAction());
        QVERIFY(actions[2]->isSeparator());
        QCOMPARE(actions[3], item);
        if (sandboxed)
            return;
        // The title follows the state the status refresh reports after the switch.
        QSignalSpy refreshed(&w.model->status(), &StatusPolling::refreshed);
        item->trigger();
        QTRY_VERIFY(w.model->system().enabled());
        QCOMPARE(w.setup.setup->enables.load(), 1);
#if defined(__APPLE__)
        QCOMPARE(item->text(), QStringLiteral("Disable macOS Proxy"));
#else
        QCOMPARE(item->text(), QStringLiteral("Disable System Proxy"));
        QCOMPARE(w.footer().texts().value(1), QStringLiteral("System proxy on"));
#endif
    }

    // Every section gets a new view each time it is opened, the sidebar and the model agree
    // whichever side changes, and the window's title is the section's.
    void sectionsAreMadeAnewAndTitled()
    {
        Window w;
        QVERIFY(w.showActive());
        QCOMPARE(w.window().sidebar()->count(), 4);
        const QStringList titles{"Traffic", "Focus", "Mocks", "Setup"};
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(w.window().sidebar()->item(row)->text(), titles[row]);
            QVERIFY(!w.window().sidebar()->item(row)->icon().isNull());
        }
        QCOMPARE(w.window().sidebar()->currentRow(), 0);
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Traffic"));

        QPointer<QWidget> first = w.window().sectionView();
        // A click on a row assigns the selection.
        const QRect focusRow = w.window().sidebar()->visualItemRect(w.window().sidebar()->item(1));
        QTest::mouseClick(w.window().sidebar()->viewport(), Qt::LeftButton, {}, focusRow.center());
        QCOMPARE(w.model->selection(), SidebarItem::focus);
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Focus"));
        QPointer<QWidget> focus = w.window().sectionView();
        QVERIFY(focus != first);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());

        // A change made elsewhere (adding a mock opens Mocks) moves the highlight.
        MockRule rule;
        rule.id = Uuid::random();
        w.model->mocks().addMock(rule);
        QCOMPARE(w.window().sidebar()->currentRow(), 2);
        QCOMPARE(w.window().sidebar()->selectedItems().size(), 1);
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Mocks"));

        // Back to Focus: not the view from before.
        w.model->setSelection(SidebarItem::focus);
        QVERIFY(w.window().sectionView() != nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(focus.isNull());

        // A section that retitles itself later retitles the window.
        w.window().sectionView()->setWindowTitle(QStringLiteral("Focus — 2 hosts"));
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Focus — 2 hosts"));
    }

    // The sidebar works from the keyboard, and always shows one section selected: a Ctrl-click
    // on the selected row does not leave the window without a highlighted section.
    void sidebarKeyboardAndNoEmptySelection()
    {
        Window w;
        QVERIFY(w.showActive());
        QListWidget* sidebar = w.window().sidebar();
        sidebar->setFocus();
        QTest::keyClick(sidebar, Qt::Key_Down);
        QCOMPARE(w.model->selection(), SidebarItem::focus);
        QTest::keyClick(sidebar, Qt::Key_End);
        QCOMPARE(w.model->selection(), SidebarItem::setup);
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Setup"));

        const QRect setupRow = sidebar->visualItemRect(sidebar->item(3));
        QTest::mouseClick(
            sidebar->viewport(), Qt::LeftButton, Qt::ControlModifier, setupRow.center());
        QCOMPARE(sidebar->selectedItems().size(), 1);
        QCOMPARE(sidebar->currentRow(), 3);
        QCOMPARE(w.model->selection(), SidebarItem::setup);
    }

    // A section's own button may be what changes the selection; its view goes away only after
    // the click is handled.
    void sectionMaySwitchFromInsideItself()
    {
        Window w;
        QVERIFY(w.showActive());
        auto* button = new QPushButton(QStringLiteral("Open Setup"), w.window().sectionView());
        AppModel* model = w.model.get();
        connect(button, &QPushButton::clicked, model, [model, button] {
            model->setSelection(SidebarItem::setup);
            // Still alive here.
            button->setText(QStringLiteral("Opened"));
        });
        button->show();
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(w.model->selection(), SidebarItem::setup);
        QCOMPARE(w.window().windowTitle(), QStringLiteral("Setup"));
    }

    void windowGeometryAndSidebarWidth()
    {
        Window w;
        QVERIFY(w.showActive());
        QCOMPARE(w.window().size(), QSize(1280, 800));
        QCOMPARE(w.window().minimumSize(), QSize(980, 600));
        QWidget* column = w.window().splitter()->widget(0);
        QCOMPARE(column->width(), ContentView::kSidebarIdealWidth);
        // Dragging the divider stays within 160 to 220.
        w.window().splitter()->setSizes({400, 880});
        QCOMPARE(column->width(), ContentView::kSidebarMaximumWidth);
        w.window().splitter()->setSizes({50, 1230});
        QCOMPARE(column->width(), ContentView::kSidebarMinimumWidth);
    }

    // Tool buttons name themselves to assistive technology and have a tooltip; every shortcut
    // is a menu item's.
    void controlsAreNamedAndShortcutsAreMenuItems()
    {
        Window w;
        QVERIFY(w.showActive());
        QTRY_VERIFY(w.model->proxy().isRunning());
        const auto buttons = w.window().findChildren<QToolButton*>();
        int checked = 0;
        for (QToolButton* button : buttons) {
            if (!button->isVisible() || !button->defaultAction())
                continue;
            ++checked;
            QAccessibleInterface* access = QAccessible::queryAccessibleInterface(button);
            QVERIFY(access);
            QVERIFY2(!access->text(QAccessible::Name).isEmpty(), qPrintable(button->objectName()));
            QVERIFY(!button->toolTip().isEmpty());
        }
        QVERIFY(checked >= 1);
        QList<QAction*> inMenus;
        for (QMenu* menu : w.window().menuBar()->findChildren<QMenu*>())
            inMenus += menu->actions();
        for (QAction* action : w.window().findChildren<QAction*>()) {
            if (!action->shortcut().isEmpty())
                QVERIFY2(inMenus.contains(action), qPrintable(action->text()));
        }
        QCOMPARE(w.app->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        // No command opens a second main window: File holds the HAR files, the saved sessions
        // (each opens read-only in a window of its own) and Quit.
        const auto menus = w.window().menuBar()->actions();
        QCOMPARE(menus.size(), 2);
        QList<QAction*> fileItems;
        for (QAction* action : menus[0]->menu()->actions())
            if (!action->isSeparator())
                fileItems << action;
        QCOMPARE(fileItems,
                 (QList<QAction*>{w.app->openHarAction(),
                                  w.app->exportHarAction(),
                                  w.app->openSessionAction(),
                                  w.app->reopenLastSessionAction(),
                                  w.app->quitAction()}));
        QCOMPARE(menus[1]->menu(), w.app->proxyMenu());
    }

    // A root certificate that cannot be made is known before the window exists; the alert
    // shows it as soon as the window is on screen, and the footer reads "Stopped".
    void certificateFailureAlertsOnShow()
    {
        ModelSetup setup;
        // A folder where the certificate file should be: it can be neither read nor written.
        QVERIFY(QDir(setup.folder.path()).mkpath(QStringLiteral("root-ca.cert.pem")));
        auto model = setup.makeModel();
        QVERIFY(model->proxy().startupError().has_value());
        QVERIFY(model->proxy().startupError()->startsWith(
            QStringLiteral("Could not create the root certificate: ")));
        QuillgateApp app(*model);
        QVERIFY(app.window().startupAlert() == nullptr);
        app.show();
        QTRY_VERIFY(app.window().startupAlert() != nullptr);
        QCOMPARE(app.window().startupAlert()->informativeText(), *model->proxy().startupError());
        QCOMPARE(app.window().statusFooter()->texts().value(0), QStringLiteral("Stopped"));
        // Starting again changes nothing without a certificate authority.
        app.toggleRunningAction()->trigger();
        QTest::qWait(50);
        QVERIFY(!model->proxy().isRunning());
        QCOMPARE(app.toggleRunningAction()->text(), QStringLiteral("Start Proxy"));
    }

    // The symbols are drawn for the scheme on screen: after a switch to dark the toolbar's
    // symbol is light, not the black of the light scheme, and the sidebar's takes the dark
    // accent.
    void iconsFollowTheScheme()
    {
        QApplication::setPalette(theme::lightPalette());
        Window w;
        QVERIFY(w.showActive());
        QApplication::setPalette(theme::darkPalette());
        const QPalette dark = theme::darkPalette();
        // The application's palette reaches the widgets through posted events.
        QCoreApplication::processEvents();
        auto hasColour = [](const QIcon& icon, const QColor& colour) {
            const QImage image = icon.pixmap(QSize(16, 16), 1.0).toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y).alpha() == 255 &&
                        image.pixelColor(x, y).rgb() == colour.rgb())
                        return true;
            return false;
        };
        QVERIFY(hasColour(w.window().startStopAction()->icon(),
                          theme::color(ColorRole::primary, dark)));
        QVERIFY(hasColour(w.window().sidebar()->item(0)->icon(),
                          theme::color(ColorRole::accent, dark)));
        QApplication::setPalette(theme::lightPalette());
        QCoreApplication::processEvents();
        QVERIFY(hasColour(w.window().startStopAction()->icon(),
                          theme::color(ColorRole::primary, theme::lightPalette())));
    }

    // Closing the window and the Quit shortcut each end the event loop after the model has
    // prepared for termination, and the state file holds the last edit of the run (made
    // within the 0.3 s before quitting).
    void quittingPreparesForTermination_data()
    {
        QTest::addColumn<bool>("byClosing");
        QTest::newRow("closing the window") << true;
        QTest::newRow("quit shortcut") << false;
    }
    void quittingPreparesForTermination()
    {
        QFETCH(bool, byClosing);
        Window w;
        QVERIFY(w.showActive());
        QSignalSpy saved(&w.model->settings(), &Settings::saved);
        QTimer::singleShot(0, w.model.get(), [&] {
            w.model->settings().addFocusHost(QStringLiteral("last.edit.test"));
            if (byClosing)
                w.window().close();
            else
                QTest::keyClick(&w.window(), Qt::Key_Q, Qt::ControlModifier);
        });
        // Would the loop not end, this ends it with another code.
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(3); });
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(saved.count(), 1);
        const auto stored = w.setup.readState();
        QVERIFY(stored);
        QCOMPARE(stored->configuration.focusHosts, std::vector<std::string>{"last.edit.test"});
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
