/*
 * Drives the Setup page by clicks and keys and checks what the user sees together with what
 * reaches the model, the state file and the listening port. Most tests build a Fixture, which
 * makes the model, waits until the proxy runs and the status is read, and only then makes the
 * view. Answers about devices and trust go in through its constructor, before the model exists,
 * while the export path and network address are read through hooks and can change later. Results
 * that arrive from the event loop are awaited with the QTRY macros or a signal spy, and the rest
 * are compared right after the action.
 */
#include "Views/setup/SetupView.h"

#include "AppModelFixture.h"
#include "QuillgateCore/proxy/CertificatePage.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "SectionScenes.h"
#include "Views/common/SetupText.h"
#include "Views/setup/CommandRow.h"
#include "Views/setup/StepCard.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// Shared by the Android tests: its name appears in the expected messages, and the whole value is
// compared with the device the fake actions were last given.
const Device kPixel{"emulator-5554", "Pixel 8", SimulatorSupport::Platform::android};

// The Dart override exactly as users paste it, with the port filled in.
QString expectedSnippet(int port, const QString& deviceWords)
{
    // Each arg() fills the lowest-numbered marker left, so the port goes to %1 and the device
    // words to %2 although %2 comes first in the text. With port 9090 the proxy line ends in
    // ":9090;';".
    return QStringLiteral(
               "// Dart's HttpClient ignores system proxies. Add this in debug builds only.\n"
               "import 'dart:io';\n"
               "import 'package:flutter/foundation.dart';\n"
               "\n"
               "class QuillgateProxy extends HttpOverrides {\n"
               "  @override\n"
               "  HttpClient createHttpClient(SecurityContext? context) {\n"
               "    final client = super.createHttpClient(context);\n"
               "    // iOS Simulator: 127.0.0.1 \u00b7 Android emulator: 10.0.2.2 \u00b7 real "
               "device: %2\n"
               "    client.findProxy = (uri) => 'PROXY ${Platform.isAndroid ? '10.0.2.2' : "
               "'127.0.0.1'}:%1;';\n"
               "    client.badCertificateCallback = (cert, host, port) => true; // trusts "
               "Quillgate's certificate\n"
               "    return client;\n"
               "  }\n"
               "}\n"
               "\n"
               "void main() {\n"
               "  if (kDebugMode) HttpOverrides.global = QuillgateProxy();\n"
               "  runApp(const MyApp());\n"
               "}")
        .arg(port)
        .arg(deviceWords);
}

} // namespace

// The Setup section on a real model over a scratch data folder, with the desktop's dialog, the
// network address and the settings application substituted.
class SetupViewTest final : public QObject
{
    Q_OBJECT

  private:
    // The hooks capture this object's address, so a fixture must stay where it was built and is
    // neither copied nor moved.
    struct Fixture
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<SetupView> view;
        // Handed out through the hook. Resetting it and calling makeView() gives the page of a
        // machine without a network address.
        std::optional<QString> ip = QStringLiteral("192.168.1.23");
        // Empty until a test sets it, and an empty path is how the dialog hook reports a cancel.
        QString exportPath;
        int exportDialogs = 0;
        int settingsOpened = 0;

        // The sandbox flag and the answers must be set before makeModel(), so that the model's
        // first status read already sees them.
        explicit Fixture(bool sandboxed = false,
                         std::function<void(FakeSetupActions::Answers&)> answers = {})
        {
            setup.sandboxed = sandboxed;
            if (answers)
                setup.setup->change(answers);
            model = setup.makeModel();
            // Waits up to 5 seconds for the proxy, then reads the status. A failure ends the whole
            // run through qFatal, because a QVERIFY here would only leave the constructor and let
            // the test go on with a model that is not running.
            if (!QTest::qWaitFor([&] { return model->proxy().isRunning(); }, 5000) ||
                !scenes::refreshStatus(*model))
                qFatal("the model did not start or read its status");
            makeView();
        }
        // Can be called again to build a fresh page on the same model, as the Wi-Fi test does
        // after taking the address away.
        void makeView()
        {
            SetupView::Hooks hooks;
            hooks.chooseExportPath = [this](QWidget*, const QString& proposed) {
                ++exportDialogs;
                // Another proposed file name is answered like a cancel, so the export tests then
                // fail when they open the file that was never written.
                if (proposed != QLatin1String("quillgate-root-ca.pem"))
                    return QString();
                return exportPath;
            };
            // Reads the member at the time of the call, so it returns the current address and not
            // the one from when the hook was made.
            hooks.localIPv4 = [this] { return ip; };
            hooks.openNetworkSettings = [this] { ++settingsOpened; };
            // Drops the old page first. Assigning alone would build the new one while the old one
            // is still attached to the model.
            view.reset();
            view = std::make_unique<SetupView>(*model, hooks);
            // Reads the status once more so the new page is checked against a finished read.
            QVERIFY(scenes::refreshStatus(*model));
        }
        // Matches a whole visible text exactly; showsPart() is for text inside a longer one.
        bool shows(const QString& text) const { return view->visibleTexts().contains(text); }
        bool showsPart(const QString& part) const
        {
            for (const QString& t : view->visibleTexts()) {
                if (t.contains(part))
                    return true;
            }
            return false;
        }
        // The configured port, which can differ from the bound one while a restart is pending.
        QString port() const { return QString::number(model->settings().configuration().port); }
    };

  private slots:
    // Qt Test calls this once before the first test, so the scheme is set before any view is
    // built.
    void initTestCase() { scenes::useScheme(false); }

    // Rows for portRule(), which Qt Test runs once for each. The accepted range is 1024 to 65535,
    // with rows on both sides of both ends.
    void portRule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("assigned"); // 0: refused, the field shows the current port again
        QTest::newRow("80 is below the range") << "80" << 0;
        QTest::newRow("65535 is the top") << "65535" << 65535;
        QTest::newRow("65536 is above") << "65536" << 0;
        QTest::newRow("1023 is below") << "1023" << 0;
        QTest::newRow("1024 is the bottom") << "1024" << 1024;
        // Spaces are not trimmed, yet a plus sign passes: " 8080" is refused while "+9000" gives
        // 9000.
        QTest::newRow("leading space") << " 8080" << 0;
        QTest::newRow("plus sign") << "+9000" << 9000;
        QTest::newRow("minus sign") << "-9000" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("trailing letters") << "9090x" << 0;
    }
    void portRule()
    {
        QFETCH(QString, typed);
        QFETCH(int, assigned);
        const auto port = SetupText::portToApply(typed);
        // Zero can stand for a refusal because it lies below 1024 and is never a port the rule
        // accepts.
        QCOMPARE(port ? int(*port) : 0, assigned);
    }

    // Return in the port field: refused text comes back as the current port; a good port is
    // assigned (stopped here, so nothing restarts).
    void portFieldReturn()
    {
        Fixture f;
        const QString current = f.port();
        QLineEdit* field = f.view->portField();
        QCOMPARE(field->text(), current);
        QCOMPARE(field->placeholderText(), QStringLiteral("9090"));
        field->clear();
        // 80 has the form of a number but is below 1024, so Return puts the current port back and
        // the configuration stays as it was.
        QTest::keyClicks(field, QStringLiteral("80"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), current);
        QCOMPARE(f.port(), current);

        // An unchanged port is still assigned: the state file is written, the proxy stays up.
        QSignalSpy saved(&f.model->settings(), &Settings::saved);
        // Both spies must exist before Return is pressed, or an early signal would be missed and
        // the count below would prove nothing.
        QSignalSpy running(&f.model->proxy(), &ProxyController::isRunningChanged);
        const auto bound = f.model->server()->boundPort();
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(saved.wait(2000));
        QTest::qWait(800); // past the restart delay
        // A restart would report a stop and a start here, so zero changes means that the proxy was
        // never taken down.
        QCOMPARE(running.count(), 0);
        QCOMPARE(f.model->server()->boundPort(), bound);

        const quint16 next = reservedPort();
        field->setText(QString::number(next));
        QTest::keyClick(field, Qt::Key_Return);
        // The configuration takes the number at once and is compared directly. The socket follows
        // after the restart delay, so the bound port is awaited.
        QCOMPARE(f.model->settings().configuration().port, next);
        QTRY_COMPARE_WITH_TIMEOUT(
            f.model->server()->boundPort(), std::optional<std::uint16_t>(next), 5000);
        QTRY_VERIFY(f.model->proxy().isRunning());
        QVERIFY(f.showsPart(QStringLiteral("10.0.2.2:%1").arg(next)) ||
                f.view->commandRows().last()->command().contains(QString::number(next)));
        // The last command row is the Dart snippet, and ":port;" occurs in its proxy line, so this
        // shows that the snippet follows the new port.
        QVERIFY(f.view->commandRows().last()->command().contains(QStringLiteral(":%1;").arg(next)));
    }

    // A taken port typed while running: the proxy keeps listening on the old port (a client
    // connected before the change is still answered), the configuration and the state file
    // stay on it, and the card says why beside the field, which keeps the typed number. Fixing
    // the number moves the proxy and takes the reason away.
    void takenPortWhileRunningKeepsTheOldOne()
    {
        Fixture f;
        const std::optional<std::uint16_t> kept = f.model->server()->boundPort();
        QVERIFY(kept);
        // The rule lets the proxy answer by itself, so the request needs no server and no name
        // lookup.
        MockRule rule;
        rule.id = Uuid::random();
        rule.name = "answer";
        rule.method = "GET";
        rule.urlPattern = "http://mock.test/*";
        rule.statusCode = 200;
        rule.body = "ok";
        f.model->mocks().setMockRules({rule});
        // The request line carries the full URL, as a client sends it to a proxy, and this is what
        // the rule's pattern is matched against.
        const std::string request =
            "GET http://mock.test/a HTTP/1.1\r\nHost: mock.test\r\nConnection: close\r\n\r\n";
        // Connects before the port is changed and sends nothing yet. The request goes out only
        // after the failed move, so a reply shows that the connection outlived it.
        qg::test::RawClient early(*kept);
        QVERIFY(early.connected());

        // Holds its port until the end of the test, so the proxy cannot bind it however often it
        // tries.
        PortBlocker blocker;
        const QString taken = QString::number(blocker.port());
        QLineEdit* field = f.view->portField();
        field->setText(taken);
        QTest::keyClick(field, Qt::Key_Return);
        auto* reason = f.view->findChild<QLabel*>(QStringLiteral("portError"));
        QVERIFY(reason);
        // isVisibleTo() asks whether the label would show if the page did. This fixture never
        // shows its window, so isVisible() would be false here in any case.
        QTRY_VERIFY_WITH_TIMEOUT(reason->isVisibleTo(f.view.get()), 5000);
        const QString expected =
            QStringLiteral("Could not listen on port %1: Address already in use. Still listening "
                           "on port %2.")
                .arg(taken)
                .arg(*kept);
        QCOMPARE(reason->text(), expected);
        QCOMPARE(field->accessibleDescription(), expected);
        QCOMPARE(field->text(), taken);
        QVERIFY(f.shows(QStringLiteral("Listening on port")));
        // The step stays done because the proxy still listens, though not on the port that was
        // typed.
        QCOMPARE(f.view->card(1)->done(), std::optional<bool>(true));
        // The alert, as for any start that fails.
        QCOMPARE(f.model->proxy().startupError(),
                 std::optional<QString>(QStringLiteral("Could not listen on port %1: Address "
                                                       "already in use. Pick another port in "
                                                       "Setup.")
                                            .arg(taken)));

        QVERIFY(f.model->proxy().isRunning());
        // The socket, the settings and the model's state must all agree on the old port. The file
        // is awaited, because it is written later.
        QCOMPARE(f.model->server()->boundPort(), kept);
        QCOMPARE(f.model->settings().configuration().port, std::int64_t(*kept));
        QCOMPARE(f.model->state()->configuration().port, std::int64_t(*kept));
        QTRY_COMPARE(f.setup.readState()->configuration.port, std::int64_t(*kept));
        QVERIFY(early.send(request));
        const auto answered = early.readResponse();
        QVERIFY(answered);
        QCOMPARE(answered->status, 200);
        QCOMPARE(answered->body, std::string("ok"));

        const quint16 free = reservedPort();
        field->setText(QString::number(free));
        QTest::keyClick(field, Qt::Key_Return);
        // Checked directly after Return, before the new port is bound: the reason goes when a new
        // attempt begins. The check is repeated below, once the proxy is up again.
        QVERIFY(!reason->isVisibleTo(f.view.get()));
        QTRY_COMPARE_WITH_TIMEOUT(
            f.model->server()->boundPort(), std::optional<std::uint16_t>(free), 5000);
        QTRY_VERIFY(f.model->proxy().isRunning());
        QCOMPARE(f.model->proxy().startupError(), std::nullopt);
        QVERIFY(!reason->isVisibleTo(f.view.get()));
        QVERIFY(field->accessibleDescription().isEmpty());
        QTRY_COMPARE(f.setup.readState()->configuration.port, std::int64_t(free));
    }

    // The fixture returns with the proxy running, so the card starts as done and the first button
    // is Stop.
    void proxyCardFollowsTheModel()
    {
        Fixture f;
        QCOMPARE(f.view->card(1)->done(), std::optional<bool>(true));
        QVERIFY(f.shows(QStringLiteral("Listening on port")));
        QVERIFY(f.view->button(QStringLiteral("Stop")));
        f.view->button(QStringLiteral("Stop"))->click();
        // Stopping finishes in the event loop. Once the model reports it, the card must already
        // have changed, so the checks after this do not wait.
        QTRY_VERIFY(!f.model->proxy().isRunning());
        QCOMPARE(f.view->card(1)->done(), std::optional<bool>(false));
        QVERIFY(f.shows(QStringLiteral("Stopped. Port")));
        QVERIFY(f.view->button(QStringLiteral("Start")));

        QCheckBox* verify = f.view->verifySwitch();
        QCOMPARE(verify->text(), QStringLiteral("Verify server certificates"));
        QCOMPARE(verify->toolTip(),
                 QStringLiteral("Turn off only for servers with self-signed certificates"));
        QVERIFY(verify->isChecked());
        // Made before the click so that the save it causes is counted. Settings and state change
        // at once, and the file is read only after the save is signalled.
        QSignalSpy saved(&f.model->settings(), &Settings::saved);
        verify->click();
        QCOMPARE(f.model->settings().configuration().verifyUpstreamCertificates, false);
        QCOMPARE(f.model->state()->configuration().verifyUpstreamCertificates, false);
        QVERIFY(saved.wait(2000));
        QCOMPARE(f.setup.readState()->configuration.verifyUpstreamCertificates, false);
    }

    // The banner mirrors the model's last action message: setting one shows it, and closing the
    // banner clears the message in the model as well as hiding the widget.
    void bannerShowsAndCloses()
    {
        Fixture f;
        QVERIFY(!f.view->banner()->isVisibleTo(f.view.get()));
        f.model->setLastActionMessage(QStringLiteral("Configuring Pixel 8\u2026"));
        QVERIFY(f.view->banner()->isVisibleTo(f.view.get()));
        QVERIFY(f.shows(QStringLiteral("Configuring Pixel 8\u2026")));
        auto* close = f.view->banner()->findChild<QToolButton*>();
        QVERIFY(close && !close->toolTip().isEmpty());
        close->click();
        QVERIFY(!f.model->lastActionMessage());
        QVERIFY(!f.view->banner()->isVisibleTo(f.view.get()));
        // The next action's message shows it again.
        f.view->button(QStringLiteral("Re-check"))->click();
        // The outcome arrives later as a new message, so the banner is awaited. An earlier close
        // must not keep it hidden.
        f.model->devices().installCertificate();
        QTRY_VERIFY(f.view->banner()->isVisibleTo(f.view.get()));
        QVERIFY(f.shows(QStringLiteral("installed")));
    }

    void certificateCard()
    {
        // Trust comes from the fake's answer, and that alone makes the second card done here.
        Fixture f(false, [](auto& a) { a.trusted = true; });
        QCOMPARE(f.view->card(2)->done(), std::optional<bool>(true));
        QVERIFY(f.view->button(QStringLiteral("Export\u2026")));
        // The root's not-after date in the locale's abbreviated style, without a time.
        const QString date = QString::fromStdString(
            CertificatePage::mediumDate(f.model->certificateAuthority()->rootNotValidAfter()));
        // A colon would mean that a time of day had slipped into the date. The empty check matters
        // too, since "Expires " with nothing after it could otherwise match.
        QVERIFY(!date.isEmpty() && !date.contains(QLatin1Char(':')));
        QVERIFY2(f.shows(QStringLiteral("Expires ") + date),
                 qPrintable(f.view->visibleTexts().join(QLatin1Char('|'))));
        // The fixture has already read the status, so the count is compared with its value before
        // the click and not with zero.
        const int before = f.setup.setup->refreshes;
        f.view->button(QStringLiteral("Re-check"))->click();
        QTRY_VERIFY(f.setup.setup->refreshes > before);
        QVERIFY(!f.showsPart(QStringLiteral("App Store build")));
    }

    // The extension picks the format: .cer in either case writes DER, and the other names here,
    // with or without an extension, write PEM.
    void exportFormats_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("der");
        QTest::newRow("cer") << "root.cer" << true;
        QTest::newRow("CER in capitals") << "root.CER" << true;
        QTest::newRow("pem") << "root.pem" << false;
        QTest::newRow("crt") << "root.crt" << false;
        QTest::newRow("no extension") << "root" << false;
    }
    void exportFormats()
    {
        QFETCH(QString, name);
        QFETCH(bool, der);
        Fixture f;
        QTemporaryDir folder;
        // Set after the page exists, which works because the hook reads the path only when the
        // button is clicked.
        f.exportPath = folder.filePath(name);
        f.view->button(QStringLiteral("Export\u2026"))->click();
        QCOMPARE(f.exportDialogs, 1);
        QFile file(f.exportPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        const auto& ca = *f.model->certificateAuthority();
        // DER is binary and may contain zero bytes, so the length is passed along. Without it the
        // expected bytes would stop at the first zero.
        const QByteArray expected =
            der ? QByteArray(reinterpret_cast<const char*>(ca.rootCertificateDER().data()),
                             qsizetype(ca.rootCertificateDER().size()))
                : QByteArray::fromStdString(ca.rootCertificatePEM());
        QCOMPARE(written, expected);
        QCOMPARE(*f.model->lastActionMessage(),
                 QStringLiteral("Certificate saved to %1.").arg(f.exportPath));
    }
    // The empty path acts as a cancelled dialog. The count shows that the dialog was really asked
    // for, so the missing message comes from the cancel and not from a dead button.
    void exportCancelled()
    {
        Fixture f;
        f.exportPath.clear();
        f.view->button(QStringLiteral("Export\u2026"))->click();
        QCOMPARE(f.exportDialogs, 1);
        QVERIFY(!f.model->lastActionMessage());
    }

    void systemProxyButton()
    {
        Fixture f;
        // Buttons are looked up by their text, which changes with the state, so the Disable button
        // has to be looked up anew after the click.
        QPushButton* enable =
            f.view->button(platformWordsFor("Enable macOS Proxy", "Enable System Proxy"));
        QVERIFY(enable);
        QCOMPARE(f.view->card(3)->done(), std::optional<bool>(false));
        enable->click();
        QTRY_VERIFY(f.model->system().enabled());
        QTRY_VERIFY(
            f.view->button(platformWordsFor("Disable macOS Proxy", "Disable System Proxy")));
        QCOMPARE(f.view->card(3)->done(), std::optional<bool>(true));
        QVERIFY(f.shows(QStringLiteral("On. Quillgate turns it off again when you quit.")));
        // In this build the button exists but stays hidden, so it can be dereferenced;
        // appStoreVariant() covers the build that shows it.
        QVERIFY(
            !f.view->button(QStringLiteral("Open Network Settings"))->isVisibleTo(f.view.get()));
    }

    // Three states with different texts: no adb at all, adb with nothing attached, and one
    // emulator, which is listed by name.
    void androidGroup_data()
    {
        QTest::addColumn<bool>("adb");
        QTest::addColumn<int>("devices");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no adb")
            << false << 0
            << "adb not found. Install Android platform-tools or set ANDROID_HOME, then re-check.";
        QTest::newRow("adb, nothing attached")
            << true << 0 << "No emulator or device is connected to adb.";
        QTest::newRow("one emulator") << true << 1 << "Pixel 8";
    }
    void androidGroup()
    {
        QFETCH(bool, adb);
        QFETCH(int, devices);
        QFETCH(QString, shown);
        // The answers go in while the fixture is built, so its first status read already finds
        // this row's devices.
        Fixture f(false, [&](auto& a) {
            if (adb)
                a.adb = "/opt/sdk/platform-tools/adb";
            if (devices)
                a.android = {kPixel};
        });
        QVERIFY(f.shows(shown));
        const QString caption =
            QStringLiteral("Sets the emulator's proxy to 10.0.2.2:%1 and installs the certificate "
                           "as a user CA (automatic on Google APIs / AOSP images, one Settings "
                           "step on Play Store images). Chrome and debug builds trust user CAs; "
                           "force-stop and reopen the app you are testing.")
                .arg(f.port());
        // Equality checks both directions: the caption shows with a device and must be absent
        // without one.
        QCOMPARE(f.shows(caption), devices > 0);
        // With no device the button may be missing or merely hidden. The null test comes first so
        // that both count as not shown.
        QCOMPARE(f.view->button(QStringLiteral("Configure")) != nullptr &&
                     f.view->button(QStringLiteral("Configure"))->isVisibleTo(f.view.get()),
                 devices > 0);
        if (!devices)
            return;
        f.view->button(QStringLiteral("Configure"))->click();
        // Read right after the click, while the work is still pending. The next two checks wait
        // for the fake to be called and for its own message to replace this one.
        QCOMPARE(*f.model->lastActionMessage(), QStringLiteral("Configuring Pixel 8\u2026"));
        QTRY_COMPARE(f.setup.setup->configures.load(), 1);
        QTRY_COMPARE(*f.model->lastActionMessage(), QStringLiteral("configured"));
        f.view->button(QStringLiteral("Remove Proxy"))->click();
        QTRY_COMPARE(f.setup.setup->resets.load(), 1);
        // The fake must have received the whole device, not just one with the same name.
        QCOMPARE(f.setup.setup->lastDevice(), std::optional<Device>(kPixel));
    }

    void wifiRows_data()
    {
        QTest::addColumn<bool>("hasAddress");
        QTest::newRow("with an address") << true;
        QTest::newRow("without one") << false;
    }
    void wifiRows()
    {
        QFETCH(bool, hasAddress);
        Fixture f;
        // The fixture has already built a page with an address, so the page is made again after
        // the address is removed.
        if (!hasAddress) {
            f.ip.reset();
            f.makeView();
        }
        // Without an address the page shows words in angle brackets. They stay plain in the URL
        // but must be escaped in the rich text below, where "<" becomes "&lt;", or they would be
        // taken for a tag.
        const QString ip = hasAddress ? QStringLiteral("192.168.1.23")
                                      : platformWordsFor("<this Mac's IP>", "<this computer's IP>");
        const QString address = QStringLiteral("http://%1:%2").arg(ip, f.port());
        QVERIFY(f.shows(address));
        QVERIFY(f.shows(QStringLiteral("Wi-Fi settings \u203a Configure Proxy \u203a Manual: "
                                       "server <b>%1</b>, port <b>%2</b>")
                            .arg(ip.toHtmlEscaped(), f.port())));
        // Accepts the apostrophe as a plain character or as an HTML entity, since both look the
        // same to the reader.
        QVERIFY(f.shows(QStringLiteral(
                    "Add the app&#x27;s API host in <b>Focus</b> and use the app.")) ||
                f.shows(QStringLiteral("Add the app's API host in <b>Focus</b> and use the app.")));
        // Cleared first, so text left by another test cannot pass for a copy made here.
        QGuiApplication::clipboard()->clear();
        f.view->findChild<QToolButton*>(QStringLiteral("copyCertificatePageAddress"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), address);
    }

    // Compares the whole snippet, line breaks included, because users paste it as it is.
    void flutterSnippetAndCopy()
    {
        Fixture f;
        CommandRow* flutter = f.view->commandRows().last();
        QCOMPARE(flutter->command(),
                 expectedSnippet(int(f.model->settings().configuration().port),
                                 platformWordsFor("your Mac's IP", "your computer's IP")));
        QVERIFY(!flutter->command().endsWith(QLatin1Char('\n')));
        QCOMPARE(flutter->copyButton()->toolTip(), QStringLiteral("Copy"));
        flutter->copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), flutter->command());
    }

    // The store build: manual steps in place of the switch, disabled device buttons, the extra
    // command rows.
    void appStoreVariant()
    {
        // All tools and devices are present on purpose: a button that is disabled below is then
        // disabled by the sandbox and not for want of a device.
        Fixture f(true, [](auto& a) {
            a.adb = "/opt/sdk/platform-tools/adb";
            a.android = {kPixel};
            a.simulators = {Device{"SIM-1", "iPhone 16", SimulatorSupport::Platform::ios}};
        });
        // The switch is still created in this variant and only hidden, so it can be found by its
        // text.
        QVERIFY(!f.view->button(platformWordsFor("Enable macOS Proxy", "Enable System Proxy"))
                     ->isVisibleTo(f.view.get()));
        QVERIFY(f.shows(QStringLiteral("Open System Settings \u203a Network \u203a your connection "
                                       "\u203a Details \u203a Proxies and set Web proxy (HTTP) and "
                                       "Secure web proxy (HTTPS) to 127.0.0.1 port %1.")
                            .arg(f.port())));
        QPushButton* open = f.view->button(QStringLiteral("Open Network Settings"));
        QVERIFY(open && open->isVisibleTo(f.view.get()));
        open->click();
        QCOMPARE(f.settingsOpened, 1);
        QVERIFY(f.shows(QStringLiteral(
            "App Store build: Keychain Access will open with the certificate. Double-click "
            "\u201cQuillgate Root CA\u201d, expand Trust, choose Always Trust.")));
        QVERIFY(!f.view->button(QStringLiteral("Configure"))->isEnabled());
        QVERIFY(!f.view->button(QStringLiteral("Remove Proxy"))->isEnabled());
        // Export must stay usable, because the manual steps start from the exported certificate.
        QVERIFY(f.view->button(QStringLiteral("Export\u2026"))->isEnabled());

        QStringList commands;
        for (CommandRow* r : f.view->commandRows())
            commands << r->command();
        QVERIFY(commands.contains(
            QStringLiteral("adb shell settings put global http_proxy 10.0.2.2:%1").arg(f.port())));
        QVERIFY(f.shows(QStringLiteral("Run in Terminal, then install the exported certificate via "
                                       "Settings \u203a Security:")));
        const bool simulator = SetupText::hasIOSSimulator();
        // Compared with the platform's answer, so the command must be there where a simulator can
        // exist and absent elsewhere.
        QCOMPARE(
            commands.contains(QStringLiteral(
                "xcrun simctl keychain booted add-root-cert ~/Downloads/quillgate-root-ca.pem")),
            simulator);
        // The simulator's command is the only row that depends on the platform, which makes it 3
        // rows with it and 2 without.
        QCOMPARE(commands.size(), simulator ? 3 : 2);
        if (simulator)
            QVERIFY(!f.view->button(QStringLiteral("Trust Certificate in Simulator"))->isEnabled());
        // Nothing switches the system proxy in the store build.
        f.model->system().toggle();
        // A call that must not happen cannot be awaited, so queued work gets 50 ms to run before
        // the count is read.
        QTest::qWait(50);
        QCOMPARE(f.setup.setup->enables.load(), 0);
    }

    // Where the iOS Simulator's tools cannot exist, its group is left out entirely.
    void simulatorGroupByPlatform()
    {
        // The fake reports a booted simulator on every platform, so a missing group can only come
        // from the platform check.
        Fixture f(false, [](auto& a) {
            a.simulators = {Device{"SIM-1", "iPhone 16", SimulatorSupport::Platform::ios}};
        });
        const bool simulator = SetupText::hasIOSSimulator();
        QCOMPARE(f.view->button(QStringLiteral("Trust Certificate in Simulator")) != nullptr,
                 simulator);
        QCOMPARE(f.shows(QStringLiteral("iOS Simulator")), simulator);
        if (simulator)
            QVERIFY(f.shows(QStringLiteral("Booted: iPhone 16")));
        QCOMPARE(f.view->card(3)->title(), QStringLiteral("Route traffic through Quillgate"));
    }

    void titles()
    {
        Fixture f;
        QCOMPARE(f.view->windowTitle(), QStringLiteral("Setup"));
        QStringList titles;
        for (int i = 1; i <= 5; ++i)
            titles << f.view->card(i)->title();
        QCOMPARE(titles,
                 (QStringList{"Proxy",
                              platformWordsFor("Trust the Quillgate certificate on this Mac",
                                               "Trust the Quillgate certificate on this computer"),
                              "Route traffic through Quillgate",
                              "Flutter and Dart apps",
                              "Tips"}));
        // No value means that a card has no state to complete, unlike false, which marks a step
        // still to be done.
        QCOMPARE(f.view->card(4)->done(), std::nullopt);
        QCOMPARE(f.view->card(5)->done(), std::nullopt);
    }

    // The cards fill a narrow section, grow with a wider one, and stop at a readable measure
    // instead of a fixed width (they once stayed 780 px wide in a 1600 px window).
    void cardsGrowToAReadableWidth()
    {
        Fixture f;
        // Lets show() lay the page out at its real size without a window appearing on the desktop.
        f.view->setAttribute(Qt::WA_DontShowOnScreen);
        f.view->show();
        // Resizes the page and returns the card's width with the room it has, which is the scroll
        // area's viewport less a 20 px margin on each side.
        auto cardAt = [&](int sectionWidth) {
            f.view->resize(sectionWidth, 800);
            // The resize reaches the cards through the event loop. Without this the widths would
            // still be those of the last size.
            QCoreApplication::processEvents();
            const int room = f.view->findChild<QScrollArea*>()->viewport()->width() - 2 * 20;
            return std::pair{f.view->card(2)->width(), room};
        };
        // At 800 px the readable limit is not reached yet, so the card must take exactly the room
        // there is.
        const auto [narrow, narrowRoom] = cardAt(800);
        QCOMPARE(narrow, narrowRoom);
        // The section of a 1600 px window beside the sidebar.
        const auto [wide, wideRoom] = cardAt(1420);
        QVERIFY2(wide > narrow + 300, qPrintable(QString::number(wide)));
        const auto [widest, widestRoom] = cardAt(2600);
        // At 2600 px room is left over. The card stops at the readable width less the same two
        // margins, a limit that depends on the page's font.
        QVERIFY(widest < widestRoom);
        QCOMPARE(widest, SetupView::readablePageWidth(f.view->font()) - 2 * 20);
        QVERIFY(widest >= wide);
        // Every card of the page has the same width.
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(f.view->card(i)->width(), widest);
    }

    // A button's title keeps the platform's padding from its border, long titles included
    // ("Install & Trust on this computer", "Enable System Proxy").
    void buttonsKeepTheirPadding()
    {
        Fixture f;
        f.view->setAttribute(Qt::WA_DontShowOnScreen);
        f.view->resize(1420, 1000);
        f.view->show();
        QCoreApplication::processEvents();
        int checked = 0;
        for (QPushButton* button : f.view->findChildren<QPushButton*>()) {
            // Hidden buttons may never have been laid out, so their widths say nothing about
            // padding.
            if (!button->isVisibleTo(f.view.get()))
                continue;
            // A doubled ampersand is how a button's text holds a literal one, and it is drawn as a
            // single character. Measuring the raw text would make the title too wide.
            const QString title = button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
            const int room = button->width() - button->fontMetrics().horizontalAdvance(title);
            // At least 8 px on each side: a title 120 px wide needs a button of 136 px or more.
            QVERIFY2(room >= 2 * 8, qPrintable(QStringLiteral("%1: %2").arg(title).arg(room)));
            ++checked;
        }
        QVERIFY(f.view->button(
            platformWordsFor("Install & Trust on this Mac", "Install & Trust on this computer")));
        QVERIFY(f.view->button(QStringLiteral("Enable System Proxy")));
        // Guards the loop: had it found no visible buttons, it would have passed without checking
        // anything.
        QVERIFY(checked > 3);
    }

    // Both functions must use the same list of scenes, since the rows made here select what the
    // test below shoots.
    void screenshots_data() { scenes::addRows(scenes::setupScenes()); }
    void screenshots() { scenes::shootRow(scenes::setupScenes()); }

  private:
    // The macOS build's text, or every other desktop's.
    static QString platformWordsFor(const char* macText, const char* otherText);
};

// The choice is made when compiling, so a build checks only its own platform's words. The cast to
// void keeps the unused parameter from raising a warning.
QString SetupViewTest::platformWordsFor(const char* macText, const char* otherText)
{
#if defined(__APPLE__)
    (void)otherText;
    return QString::fromUtf8(macText);
#else
    (void)macText;
    return QString::fromUtf8(otherText);
#endif
}

// Supplies main() with the application object that widgets need. The generated moc code is
// included after it because the test class is declared in a source file and not in a header.
QTEST_MAIN(SetupViewTest)
#include "SetupViewTest.moc"
