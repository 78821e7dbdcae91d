// The application model over the real proxy: a request through the listening port reaches the
// session store on the main thread, first as started, then as updated.

#include "../common/NoNewDescriptors.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace qg;
using namespace qgtest;

class AppModelProxyTest : public QObject
{
    Q_OBJECT

  private slots:
    // The server's event loops are made by start(); without descriptors that fails, and the
    // failure reaches the startup alert instead of escaping the queued start as an exception.
    void aStartThatCannotMakeItsEventLoopsShowsWhy()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        model->proxy().toggleRunning();
        QTRY_VERIFY(!model->proxy().isRunning());

        qg::test::NoNewDescriptors limit;
        QVERIFY(limit.active());
        model->proxy().start();
        limit.restore();

        QVERIFY(!model->proxy().isRunning());
        QVERIFY(model->proxy().startupError());
        QVERIFY2(model->proxy().startupError()->contains(
                     QStringLiteral(": its event loops could not be made (")) &&
                     model->proxy().startupError()->contains(QStringLiteral("Too many open files")),
                 qPrintable(*model->proxy().startupError()));
        model->proxy().start();
        QVERIFY(model->proxy().isRunning());
        QCOMPARE(model->proxy().startupError(), std::nullopt);
    }

    void mockedRequestIsStartedThenUpdatedInTheStore()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QVERIFY(port);

        MockRule rule;
        rule.id = Uuid::random();
        rule.name = "hello";
        rule.method = "GET";
        rule.urlPattern = "http://mock.test/hello";
        rule.statusCode = 201;
        rule.headers = {{"Content-Type", "text/plain"}};
        rule.body = "hi there";
        model->mocks().addMock(rule);

        struct Seen
        {
            Uuid id;
            HTTPTransactionState::Type state;
            bool onMainThread;
        };
        std::vector<Seen> seen;
        QObject context;
        SessionStore& store = model->session();
        // The started and updated events may reach the store in one batch or in two; either
        // way each change tells the entry's value as it stands after it.
        connect(&store, &SessionStore::changed, &context, [&](const SessionChange& change) {
            for (const auto* rows : {&change.inserted, &change.replaced})
                for (const StoredTransaction& row : *rows)
                    seen.push_back({row.transaction->id,
                                    row.transaction->state.type,
                                    QThread::currentThread() == qApp->thread()});
        });

        const std::string response = exchange(*port,
                                              "GET http://mock.test/hello?x=1 HTTP/1.1\r\nHost: "
                                              "mock.test\r\nConnection: close\r\n\r\n");
        QVERIFY2(response.rfind("HTTP/1.1 201", 0) == 0, response.c_str());
        QVERIFY(response.find("X-Quillgate-Mock: hello") != std::string::npos);
        QVERIFY(response.size() >= 8 && response.compare(response.size() - 8, 8, "hi there") == 0);

        // An updated applied before its started would leave the entry in flight: completed last
        // shows the order.
        QTRY_VERIFY(!seen.empty() && seen.back().state == HTTPTransactionState::Type::completed);
        QVERIFY(seen.size() <= 2);
        if (seen.size() == 2)
            QCOMPARE(seen[0].state, HTTPTransactionState::Type::inFlight);
        for (const Seen& one : seen) {
            QCOMPARE(one.id, seen.front().id);
            QVERIFY(one.onMainThread);
        }
        const Uuid id = seen.back().id;

        QCOMPARE(store.size(), std::size_t(1));
        const auto stored = store.transaction(id);
        QVERIFY(stored);
        QVERIFY(stored->isMocked());
        QCOMPARE(stored->kind.ruleName, std::string("hello"));
        QCOMPARE(stored->request.host, std::string("mock.test"));
        QCOMPARE(stored->response->statusCode, std::int64_t(201));
        QCOMPARE(stored->clientAddress, std::string("127.0.0.1"));

        // A rule removed in the model no longer answers: the proxy state follows at once.
        model->mocks().removeMock(rule.id);
        QVERIFY(model->state()->mockRules().empty());
    }
};

QTEST_GUILESS_MAIN(AppModelProxyTest)
#include "AppModelProxyTest.moc"
