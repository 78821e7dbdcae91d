// Replay and Edit and Resend over the real proxy: the origin gets the captured request's bytes
// again (or the edit), the new transaction carries its mark and selects its original, imported
// entries replay too; and what an edit changes, as a table.

#include "../common/OriginServer.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QSignalSpy>
#include <QTest>

using namespace qg;
using namespace qgtest;

namespace {

qg::test::OriginServer::Options answering(const std::string& body)
{
    qg::test::OriginServer::Options options;
    options.answer = {
        qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(200, body))};
    return options;
}

// The transactions of the store that are not in `known`.
std::vector<TransactionPtr> newOnes(const SessionStore& store, const std::vector<Uuid>& known)
{
    std::vector<TransactionPtr> out;
    for (const TransactionPtr& t : store.transactions())
        if (std::find(known.begin(), known.end(), t->id) == known.end())
            out.push_back(t);
    return out;
}

} // namespace

class AppModelReplayTest : public QObject
{
    Q_OBJECT

  private slots:
    void anEditListsWhatItChanged()
    {
        const CapturedRequest original{"GET",
                                       "http",
                                       "api.test",
                                       80,
                                       "/items",
                                       {{"Host", "api.test"}, {"Accept", "*/*"}, {"X-A", "1"}},
                                       {}};
        struct Case
        {
            const char* what;
            std::function<void(CapturedRequest&)> edit;
            QStringList expected;
        };
        const Case cases[] = {
            {"nothing", [](CapturedRequest&) {}, {}},
            {"method and URL",
             [](CapturedRequest& r) {
                 r.method = "POST";
                 r.path = "/items?x=1";
             },
             {"Method changed: GET → POST",
              "URL changed: http://api.test/items → http://api.test/items?x=1"}},
            {"a header added, one removed, one changed (name case ignored)",
             [](CapturedRequest& r) {
                 r.headers = {{"Host", "api.test"}, {"accept", "text/plain"}, {"X-B", "2"}};
             },
             {"Header added: X-B: 2",
              "Header removed: X-A",
              "Header changed: Accept: */* → text/plain"}},
            {"the body",
             [](CapturedRequest& r) { r.body = Bytes("{}"); },
             {"Body changed: 0 → 2 bytes"}},
        };
        for (const Case& c : cases) {
            CapturedRequest sent = original;
            c.edit(sent);
            QVERIFY2(Replays::changes(original, sent) == c.expected, c.what);
        }
    }

    void aReplayReachesTheOriginWithTheSameBytesAndIsMarked()
    {
        qg::test::OriginServer origin(answering("first"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QVERIFY(port);
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        const std::string response = qgtest::exchange(
            *port,
            "POST http://" + authority + "/orders?id=7 HTTP/1.1\r\nHost: " + authority +
                "\r\nProxy-Connection: keep-alive\r\nContent-Type: application/json\r\n"
                "Content-Length: 9\r\n\r\n{\"qty\":2}");
        QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.c_str());
        SessionStore& store = model->session();
        QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
        const TransactionPtr original = store.at(0);
        QVERIFY(!model->replays().refusal(*original));

        QSignalSpy marked(&model->replays(), &Replays::marked);
        QVERIFY(model->replays().replay(original->id));
        QTRY_VERIFY(marked.count() == 1);
        QVERIFY(origin.waitForRequests(2));
        const auto connections = origin.connections();
        QCOMPARE(connections[1].received, connections[0].received);

        const Uuid replayId = marked.at(0).at(0).value<Uuid>();
        const Replays::Mark* mark = model->replays().mark(replayId);
        QVERIFY(mark);
        QCOMPARE(mark->originalId, original->id);
        QVERIFY(mark->changes.isEmpty());
        QVERIFY2(mark->text.startsWith("Replayed from ") &&
                     mark->text.endsWith(" POST /orders?id=7"),
                 qPrintable(mark->text));
        QVERIFY(!model->replays().mark(original->id));
        QTRY_VERIFY(store.transaction(replayId) &&
                    store.transaction(replayId)->state.isCompleted());
        QVERIFY(model->replays().selectOriginal(replayId));
        QCOMPARE(store.selectedID(), std::optional<Uuid>(original->id));
    }

    void anEditedResendReachesTheOriginWithTheEdit()
    {
        qg::test::OriginServer origin(answering("ok"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        qgtest::exchange(*port,
                         "GET http://" + authority + "/a HTTP/1.1\r\nHost: " + authority +
                             "\r\nX-Token: old\r\n\r\n");
        SessionStore& store = model->session();
        QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
        const TransactionPtr original = store.at(0);

        CapturedRequest edited = original->request;
        edited.method = "PUT";
        edited.headers = {{"Host", authority}, {"X-Token", "new"}};
        edited.body = Bytes("edited body");
        QSignalSpy marked(&model->replays(), &Replays::marked);
        QVERIFY(model->replays().resend(original->id, edited));
        QTRY_VERIFY(marked.count() == 1);
        QVERIFY(origin.waitForRequests(2));
        const std::string received = origin.connections()[1].received;
        QCOMPARE(
            received,
            "PUT /a HTTP/1.1\r\nHost: " + authority +
                "\r\nX-Token: new\r\nConnection: close\r\nContent-Length: 11\r\n\r\nedited body");
        const Replays::Mark* mark = model->replays().mark(marked.at(0).at(0).value<Uuid>());
        QVERIFY(mark);
        QCOMPARE(mark->changes,
                 QStringList({"Method changed: GET → PUT",
                              "Header changed: X-Token: old → new",
                              "Body changed: 0 → 11 bytes"}));
    }

    void anImportedEntryReplaysAndTunnelsDoNot()
    {
        qg::test::OriginServer origin(answering("ok"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        HTTPTransaction imported(
            Uuid::random(),
            std::chrono::system_clock::now(),
            {"GET", "http", "127.0.0.1", origin.port(), "/from-har", {{"Host", authority}}, {}},
            HTTPTransactionKind::live(),
            "?",
            false);
        HTTPTransaction tunnel(Uuid::random(),
                               std::chrono::system_clock::now(),
                               {"CONNECT", "https", "example.test", 443, "", {}, {}},
                               HTTPTransactionKind::tunnel(),
                               "?",
                               false);
        // As a HAR file gives them: finished.
        for (HTTPTransaction* t : {&imported, &tunnel}) {
            t->completedAt = t->startedAt;
            t->state = HTTPTransactionState::completed();
        }
        HTTPTransaction secure = imported;
        secure.id = Uuid::random();
        secure.request.scheme = "https";
        SessionStore& store = model->session();
        QCOMPARE(store.importTransactions({imported, tunnel, secure}), std::size_t(3));
        QVERIFY(model->replays().refusal(*store.transaction(tunnel.id)));
        QVERIFY(model->replays().refusal(*store.transaction(secure.id)));
        QSignalSpy failed(&model->replays(), &Replays::failed);
        QVERIFY(!model->replays().replay(tunnel.id));
        QCOMPARE(failed.count(), 1);

        QSignalSpy marked(&model->replays(), &Replays::marked);
        QVERIFY(model->replays().replay(imported.id));
        QTRY_VERIFY(marked.count() == 1);
        QVERIFY(origin.waitForRequests(1));
        QVERIFY(origin.connections()[0].received.rfind("GET /from-har HTTP/1.1\r\n", 0) == 0);
        QTRY_VERIFY(newOnes(store, {imported.id, tunnel.id, secure.id}).size() == 1);
        QCOMPARE(model->replays()
                     .mark(newOnes(store, {imported.id, tunnel.id, secure.id})[0]->id)
                     ->originalId,
                 imported.id);
    }
};

QTEST_GUILESS_MAIN(AppModelReplayTest)
#include "AppModelReplayTest.moc"
