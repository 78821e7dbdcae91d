// The application model over the real proxy: a request through the listening port reaches the
// session store on the main thread, first as started, then as updated; large downloads stay
// within the store's body bound.

#include "../common/NoNewDescriptors.h"
#include "../common/OriginServer.h"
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

    // Downloads through the real proxy from a loopback origin: the store never holds more body
    // bytes than its bound, the newest bodies are whole and the older ones released with their
    // sizes kept.
    void largeDownloadsStayWithinTheBodyBound()
    {
        constexpr std::size_t kBody = 6u << 20;
        constexpr std::size_t kBound = 64u << 20;
        constexpr int kDownloads = 40;
        qg::test::OriginServer::Options originOptions;
        originOptions.answer = {
            qg::test::OriginServer::Step::send("HTTP/1.1 200 OK\r\nContent-Type: "
                                               "application/octet-stream\r\nContent-Length: " +
                                               std::to_string(kBody) + "\r\n\r\n"),
            qg::test::OriginServer::Step::generate(kBody)};
        qg::test::OriginServer origin(std::move(originOptions));

        ModelSetup setup;
        setup.sessionBodyByteBound = kBound;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QVERIFY(port);
        SessionStore& store = model->session();
        QCOMPARE(store.bodyByteBound(), kBound);

        std::vector<Uuid> ids; // oldest first
        for (int i = 0; i < kDownloads; ++i) {
            const std::string response = qgtest::exchange(
                *port,
                "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/file/" +
                    std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(origin.port()) + "\r\nConnection: close\r\n\r\n");
            QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.substr(0, 200).c_str());
            QCOMPARE(response.size() - response.find("\r\n\r\n") - 4, kBody);
            QTRY_VERIFY(store.size() == ids.size() + 1 && store.at(0)->state.isCompleted());
            ids.push_back(store.at(0)->id);
            QVERIFY(store.bodyBytes() <= kBound);
        }

        const std::string expected = qg::test::OriginServer::patternBytes(0, kBody);
        const std::size_t whole = kBound / kBody; // the newest that fit together
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const TransactionPtr t = store.transaction(ids[i]);
            QVERIFY(t && t->response);
            QCOMPARE(responseBodySize(t), kBody);
            const bool newest = i >= ids.size() - whole;
            QCOMPARE(releasedBodies(t).has_value(), !newest);
            if (newest)
                QVERIFY(t->response->body.view() == expected);
            else
                QVERIFY(t->response->body.empty());
        }
        QCOMPARE(store.bodyBytes(), whole * kBody);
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
                for (const StoreEntry& row : *rows)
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
