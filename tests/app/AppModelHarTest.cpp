// The model's HAR commands: traffic that the real proxy captured, exported and opened again as
// imported history; a file with a bad entry; files that cannot be written or read.

#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <nlohmann/json.hpp>

using namespace qg;
using namespace qgtest;

namespace {

// Starts an export and waits for the message it hands back; nothing when the model refused
// to start it or it never finished.
std::optional<QString>
exportAndWait(AppModel& model, const QString& path, std::vector<TransactionPtr> transactions)
{
    std::optional<QString> message;
    if (!model.work().exportHar(
            path, std::move(transactions), [&](const QString& text) { message = text; }))
        return std::nullopt;
    (void)QTest::qWaitFor([&] { return message.has_value(); }, 10000);
    return message;
}

// A completed JSON exchange whose body is long enough that decoding and laying it out takes a
// while: n items of an array, one line each once pretty.
TransactionPtr largeJsonExchange(int n)
{
    CapturedRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "api.test";
    request.port = 80;
    request.path = "/items";
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now(),
                      request,
                      HTTPTransactionKind::live(),
                      "127.0.0.1",
                      false);
    std::string body = "[";
    for (int i = 0; i < n; ++i)
        body += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
    body += "]";
    CapturedResponse response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = Bytes(body);
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = t.startedAt;
    return std::make_shared<const HTTPTransaction>(std::move(t));
}

} // namespace

class AppModelHarTest : public QObject
{
    Q_OBJECT

  private slots:
    void capturedTrafficGoesOutAndComesBackAsImported()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QVERIFY(port);
        MockRule rule;
        rule.id = Uuid::random();
        rule.name = "hello";
        rule.method = "ANY";
        rule.urlPattern = "http://mock.test/*";
        rule.statusCode = 201;
        rule.headers = {{"Content-Type", "application/json"}};
        rule.body = "{\"hi\":true}";
        model->mocks().addMock(rule);

        SessionStore& store = model->session();
        TrafficList& list = model->trafficList();
        exchange(
            *port,
            "GET http://mock.test/a?x=1 HTTP/1.1\r\nHost: mock.test\r\nConnection: close\r\n\r\n");
        exchange(
            *port,
            "POST http://mock.test/b HTTP/1.1\r\nHost: mock.test\r\nContent-Type: text/plain\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nping");
        QTRY_VERIFY(store.size() == 2 && !store.at(0)->state.isInFlight() &&
                    !store.at(1)->state.isInFlight());

        const QString path = setup.folder.filePath("traffic.har");
        QCOMPARE(exportAndWait(*model, path, list.filtered()),
                 std::optional<QString>(QStringLiteral("Exported 2 requests to traffic.har")));
        QCOMPARE(model->lastActionMessage(),
                 std::optional<QString>(QStringLiteral("Exported 2 requests to traffic.har")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // Oldest first, as HAR files are.
        QVERIFY(text.indexOf("http://mock.test/a?x=1") < text.indexOf("http://mock.test/b"));
        QVERIFY(text.contains("\"_ruleName\": \"hello\""));

        const std::vector<TransactionPtr> before = store.transactions();
        const QStringList lines = model->work().importHar(path);
        QCOMPARE(lines, QStringList{"Opened 2 requests from traffic.har"});
        QCOMPARE(store.size(), std::size_t(4));
        // In the file's order: the last entry (the POST) is the newest.
        QCOMPARE(store.at(0)->request.method, std::string("POST"));
        QCOMPARE(store.at(0)->request.body, Bytes("ping"));
        QCOMPARE(store.at(1)->request.path, std::string("/a?x=1"));
        QVERIFY(store.isImported(store.at(0)->id));
        QVERIFY(store.isImported(store.at(1)->id));
        QVERIFY(!store.isImported(before[0]->id));
        QCOMPARE(store.at(1)->kind, HTTPTransactionKind::mocked("hello"));
        QCOMPARE(store.at(1)->response->body, Bytes("{\"hi\":true}"));
        list.setSearchText("is:imported method:post");
        QCOMPARE(list.filtered().size(), std::size_t(1));
        // History only: the proxy has no connection of its own for them, and a mock made from
        // one is the same as from the capture.
        QCOMPARE(Mocks::makeMockRule(*store.at(1)).body, Mocks::makeMockRule(*before[1]).body);
    }

    void badEntriesAreNamedAndTheRestOpens()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        const QString path = setup.folder.filePath("mixed.har");
        // Built, not written as a raw string: moc 6.4 loses the class after a multi-line one.
        auto entry = [](const char* url, bool withTime) {
            nlohmann::json e{{"startedDateTime", "2026-12-18T10:00:00.000Z"},
                             {"request", {{"method", "GET"}, {"url", url}}},
                             {"response", {{"status", 200}}}};
            if (withTime)
                e["time"] = 3;
            return e;
        };
        const nlohmann::json har{{"log",
                                  {{"version", "1.2"},
                                   {"entries",
                                    {entry("http://a.test/ok", true),
                                     entry("mailto:x@a.test", true),
                                     entry("http://a.test/no-time", false)}}}}};
        std::ofstream(path.toStdString()) << har.dump();
        const QStringList lines = model->work().importHar(path);
        QCOMPARE(lines,
                 (QStringList{"Opened 1 request from mixed.har; 2 of 3 entries refused",
                              "log.entries[1].request.url: \"mailto:x@a.test\" is not an absolute "
                              "http or https URL",
                              "log.entries[2].time: missing"}));
        QCOMPARE(model->lastActionMessage(), std::optional<QString>(lines.front()));
        QCOMPARE(model->session().size(), std::size_t(1));
    }

    void unreadableAndUnwritableFilesSaySo()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QCOMPARE(model->work().importHar(setup.folder.filePath("missing.har")),
                 QStringList{"Could not open missing.har: No such file or directory"});
        const QString notJson = setup.folder.filePath("notes.har");
        std::ofstream(notJson.toStdString()) << "hello";
        QCOMPARE(model->work().importHar(notJson),
                 QStringList{"Could not open notes.har: not JSON (at byte 1)"});
        QVERIFY(model->session().size() == 0);

        const QString inMissingFolder = setup.folder.filePath("no/such/folder/out.har");
        const QString message = exportAndWait(*model, inMissingFolder, {}).value_or(QString());
        QVERIFY2(message.startsWith("Could not export out.har: Could not create"),
                 qPrintable(message));
        QVERIFY(message.contains("No such file or directory"));
    }

    // Both long jobs: the call returns at once with the model busy, a second one of the same
    // kind is refused meanwhile, and the result lands on a later turn of the main loop, after
    // which the model is idle again. A body of 400,000 items takes far longer to decode and
    // lay out than the call takes to return.
    // A body the store let go is not written or copied as if it were the body: the HAR entry
    // leaves the text out and says why, the copy says so, and a kept body beside it is whole.
    void releasedBodiesSaySoInExportAndCopy()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        HTTPTransaction value = *largeJsonExchange(3);
        value.request.method = "POST";
        value.request.headers = {{"Content-Type", "application/json"}};
        value.request.body = Bytes(std::string("{\"q\":1}"));
        const TransactionPtr released = withBodiesReleased(value);
        const TransactionPtr kept = largeJsonExchange(2);
        const QString path = setup.folder.filePath("released.har");
        QCOMPARE(exportAndWait(*model, path, {kept, released}),
                 QStringLiteral("Exported 2 requests to released.har"));

        std::ifstream file(path.toStdString());
        const auto har = nlohmann::json::parse(file);
        const auto& entries = har.at("log").at("entries");
        QCOMPARE(entries.size(), std::size_t(2));
        // Oldest first: the released one (given last, newest first) comes first.
        const auto& gone = entries[0];
        const std::string note = kReleasedBodyText;
        QCOMPARE(gone.at("comment").get<std::string>(), note);
        const auto& content = gone.at("response").at("content");
        QVERIFY(!content.contains("text"));
        QCOMPARE(content.at("comment").get<std::string>(), note);
        QCOMPARE(gone.at("response").at("bodySize").get<std::size_t>(),
                 value.response->body.size());
        QVERIFY(!gone.at("request").at("postData").contains("text"));
        QCOMPARE(gone.at("request").at("bodySize").get<std::size_t>(), std::size_t(7));
        const auto& whole = entries[1];
        QVERIFY(!whole.contains("comment"));
        QCOMPARE(whole.at("response").at("content").at("text").get<std::string>(),
                 kept->response->body.str());

        std::optional<QString> copied;
        QVERIFY(
            model->work().responseBodyText(released, [&](const QString& text) { copied = text; }));
        QTRY_VERIFY(copied.has_value());
        QCOMPARE(*copied, QString::fromLatin1(kReleasedBodyText));
    }

    void longJobsRunInTheBackgroundOneAtATime_data()
    {
        QTest::addColumn<bool>("exportFile");
        QTest::newRow("copy response body") << false;
        QTest::newRow("HAR export") << true;
    }
    void longJobsRunInTheBackgroundOneAtATime()
    {
        QFETCH(bool, exportFile);
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy busy(&model->work(), &BackgroundWork::busyChanged);
        const TransactionPtr large = largeJsonExchange(400000);
        const QString path = setup.folder.filePath("large.har");

        std::optional<QString> result;
        const auto start = [&](std::function<void(const QString&)> done) {
            return exportFile ? model->work().exportHar(path, {large}, std::move(done))
                              : model->work().responseBodyText(large, std::move(done));
        };
        QVERIFY(start([&](const QString& text) { result = text; }));
        QVERIFY(!result);
        QVERIFY(model->work().isBusy());
        QCOMPARE(busy.count(), 1);
        bool secondRan = false;
        QVERIFY(!start([&](const QString&) { secondRan = true; }));

        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QVERIFY(!model->work().isBusy());
        QCOMPARE(busy.count(), 2);
        QVERIFY(!secondRan);
        if (exportFile) {
            QCOMPARE(*result, QStringLiteral("Exported 1 request to large.har"));
            QCOMPARE(model->lastActionMessage(), result);
            QVERIFY(QFile(path).size() > qint64(large->response->body.size()));
        } else {
            QVERIFY(result->startsWith(QStringLiteral("[\n  {\n    \"id\": 0\n  },")));
            QVERIFY(result->endsWith(QStringLiteral("\"id\": 399999\n  }\n]")));
        }
        // Idle again: the next one starts.
        result.reset();
        QVERIFY(start([&](const QString& text) { result = text; }));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
    }
};

QTEST_GUILESS_MAIN(AppModelHarTest)
#include "AppModelHarTest.moc"
