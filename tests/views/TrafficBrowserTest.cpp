// A real browser's traffic in the traffic table: headless Chromium loads a page from an origin
// on loopback through the application's proxy, and the request appears as a completed row.
// Skipped when Chromium is not installed. Chromium's own connections to its services are
// refused by the proxy (it may reach loopback only) and never leave the machine.

#include "TrafficSection.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace qg;
using namespace qgtest;

class TrafficBrowserTest final : public QObject
{
    Q_OBJECT

  private slots:
    void chromiumPageBecomesARow()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed (scripts/setup.sh installs it)");
        const std::string page =
            "<!doctype html><html><head><title>hello</title><link rel=\"icon\" href=\"data:,\">"
            "</head><body><p id=\"greeting\">Greetings from loopback</p></body></html>";
        qg::test::OriginServer origin(answering(page, "text/html"));

        TrafficSection section;
        QTRY_VERIFY(section.model->proxy().isRunning());
        const auto proxyPort = section.model->server()->boundPort();
        QVERIFY(proxyPort);

        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        QStringList arguments{
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--user-data-dir=" + home.filePath(QStringLiteral("profile")),
            QStringLiteral("--proxy-server=http://127.0.0.1:%1").arg(*proxyPort),
            "--proxy-bypass-list=<-loopback>",
            "--dump-dom",
            QStringLiteral("http://127.0.0.1:%1/page?from=chromium").arg(origin.port())};
        if (::geteuid() == 0)
            arguments << QStringLiteral("--no-sandbox");
        QProcess browser;
        browser.setProcessEnvironment(environment);
        browser.start(chromium, arguments);
        QVERIFY(browser.waitForStarted(10000));
        // The proxy runs on its own threads; the main thread only has to apply the events, so
        // waiting here in slices keeps the table current.
        QElapsedTimer clock;
        clock.start();
        while (browser.state() != QProcess::NotRunning && clock.elapsed() < 60000)
            QTest::qWait(100);
        if (browser.state() != QProcess::NotRunning) {
            browser.kill();
            browser.waitForFinished(5000);
            QFAIL("chromium did not finish within 60 s");
        }
        QVERIFY2(browser.readAllStandardOutput().contains("Greetings from loopback"),
                 browser.readAllStandardError().right(2000).constData());

        auto pageRow = [&]() -> std::optional<int> {
            for (int row = 0; row < section.rows().rowCount(); ++row) {
                const HTTPTransaction& t = *section.rows().transactionAt(row);
                if (t.request.host == "127.0.0.1" && t.request.path == "/page?from=chromium")
                    return row;
            }
            return std::nullopt;
        };
        QTRY_VERIFY(pageRow());
        const int row = *pageRow();
        QTRY_COMPARE(section.rows().index(row, TrafficTableModel::statusColumn).data().toString(),
                     QStringLiteral("200"));
        const HTTPTransaction& t = *section.rows().transactionAt(row);
        QCOMPARE(t.request.method, std::string("GET"));
        const auto agent = t.request.headers.first("User-Agent");
        QVERIFY(agent && agent->find("Chrome") != std::string::npos);
        QCOMPARE(section.rows().index(row, TrafficTableModel::sizeColumn).data().toString(),
                 QStringLiteral("%1 B").arg(page.size()));
    }
};

QTEST_MAIN(TrafficBrowserTest)
#include "TrafficBrowserTest.moc"
