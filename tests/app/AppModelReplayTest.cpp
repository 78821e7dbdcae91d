// Replay and Edit and Resend over the real proxy: the origin gets the captured request's bytes
// again (or the edit), the new transaction carries its mark and selects its original, imported
// entries replay too; and what an edit changes, as a table. Https rows go through a CONNECT to
// a TLS origin on loopback: decrypted for a focused host (also a row curl sent over HTTP/2,
// which goes again as HTTP/1.1), tunnelled to the origin's own certificate for any other.

#include "../common/OriginServer.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

using namespace qg;
using namespace qgtest;

namespace {

// The scripted answer is a single send step, so a test that replays needs nothing more here: the
// origin gives the same 200 and body to each request. tlsAnswering builds on these options.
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
    // Keeps the order of store.transactions(). Each id is searched for linearly in known, which is
    // enough for the handful of ids the tests pass. An empty known returns the whole store.
    for (const TransactionPtr& t : store.transactions())
        if (std::find(known.begin(), known.end(), t->id) == known.end())
            out.push_back(t);
    return out;
}

// The origin's connections that carried a request, in order.
std::vector<qg::test::OriginServer::Connection> withRequests(const qg::test::OriginServer& origin)
{
    std::vector<qg::test::OriginServer::Connection> out;
    // Connections whose request never became complete are dropped, so indexes into the result
    // count requests, not connections. The result holds copies and does not follow later traffic;
    // call again to see more.
    for (auto& connection : origin.connections())
        if (connection.requestComplete)
            out.push_back(connection);
    return out;
}

qg::test::OriginServer::Options tlsAnswering(const std::string& body)
{
    qg::test::OriginServer::Options options = answering(body);
    options.certificate =
        qg::test::TestCertificate::make("replay origin", {"localhost"}, {"127.0.0.1"});
    return options;
}

// A state file where the proxy decrypts `focus` (none: tunnels every host) and checks origin
// certificates or not (the loopback origin's is self-signed).
void writeHttpsState(ModelSetup& setup, std::vector<std::string> focus, bool verifyOrigins)
{
    // Callers run this before makeModel(), so that the model starts from this configuration. They
    // still ask the server for boundPort() afterwards instead of keeping the port reserved here.
    ProxyConfiguration configuration = configurationOnPort(reservedPort());
    configuration.focusHosts = std::move(focus);
    configuration.verifyUpstreamCertificates = verifyOrigins;
    setup.writeState(configuration);
}

// curl through the proxy at port, trusting only the model's root; its exit code and output.
std::pair<int, QString> curlThrough(std::uint16_t port,
                                    const QString& rootFile,
                                    const QStringList& options,
                                    const QString& url)
{
    QProcess curl;
    // With -s the progress meter is off, and -S still prints errors. The 20 seconds of --max-time
    // are less than the 30 seconds waited below, so a stalled transfer normally ends with curl's
    // own exit code and message.
    curl.start(QStringLiteral("curl"),
               QStringList{"-s",
                           "-S",
                           "--max-time",
                           "20",
                           "--noproxy",
                           "",
                           "--proxy",
                           QStringLiteral("http://127.0.0.1:%1").arg(port),
                           "--cacert",
                           rootFile} +
                   options + QStringList{url});
    // Also false when curl could not be started. The pair then carries -1 as exit code, and the
    // QProcess destructor kills a process that still runs.
    if (!curl.waitForFinished(30000))
        return {-1, QStringLiteral("curl did not finish")};
    // Standard output comes first and errors after it. A successful run therefore gives just the
    // response body, which lets a caller compare the output with "secret" exactly, while a failed
    // run shows curl's message in the test log.
    return {curl.exitCode(),
            QString::fromUtf8(curl.readAllStandardOutput() + curl.readAllStandardError())};
}

} // namespace

// Each test makes its own model, and its own origin where it needs one, so no rows or marks carry
// over between tests. The replay tests share one order: put a finished row in the store, attach
// the signal spies, start the replay, wait for its signal, then look at the origin and the store.
class AppModelReplayTest : public QObject
{
    Q_OBJECT

  private slots:
    // Needs no proxy or model: Replays::changes is called on two plain requests, and its lines are
    // compared in order, so both wording and sequence are fixed here.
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
            // Used as the failure message, so that a failing row can be told from the others in
            // the loop.
            const char* what;
            std::function<void(CapturedRequest&)> edit;
            QStringList expected;
        };
        const Case cases[] = {
            {"nothing", [](CapturedRequest&) {}, {}},
            {"method and URL",
             [](CapturedRequest& r) {
                 r.method = "POST";
                 // The URL line is expected to show the full URL built from scheme, host and path,
                 // and port 80 does not appear in it for http.
                 r.path = "/items?x=1";
             },
             {"Method changed: GET → POST",
              "URL changed: http://api.test/items → http://api.test/items?x=1"}},
            {"a header added, one removed, one changed (name case ignored)",
             [](CapturedRequest& r) {
                 // Against the original, Host is equal and gives no line, X-B is new, X-A is gone,
                 // and accept pairs with Accept despite its case. The changed line uses the
                 // original's spelling. Added comes before removed, and removed before changed,
                 // although the list here has the changed header ahead of the added one.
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
            // A fresh copy for each case keeps one case's edit from showing up in the next.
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
        // The body {"qty":2} is 9 bytes, as Content-Length says. The request has a query, a body
        // and a Proxy-Connection header, so the comparison of bytes further down covers more than
        // a bare GET would.
        const std::string response = qgtest::exchange(
            *port,
            "POST http://" + authority + "/orders?id=7 HTTP/1.1\r\nHost: " + authority +
                "\r\nProxy-Connection: keep-alive\r\nContent-Type: application/json\r\n"
                "Content-Length: 9\r\n\r\n{\"qty\":2}");
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // whole response is the failure message.
        QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.c_str());
        SessionStore& store = model->session();
        // The client can have its response before the store has the finished row. QTRY_VERIFY
        // keeps the event loop running until the row is there and completed; only then is it a fit
        // original for a replay.
        QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
        const TransactionPtr original = store.at(0);
        // An empty refusal means the row may be replayed.
        QVERIFY(!model->replays().refusal(*original));

        // The spy has to exist before replay() is called, or a signal sent early would be missed.
        QSignalSpy marked(&model->replays(), &Replays::marked);
        QVERIFY(model->replays().replay(original->id));
        // The true from replay() only tells that it was accepted. The id of the new transaction
        // arrives with this signal.
        QTRY_VERIFY(marked.count() == 1);
        // The captured request was the first one the origin saw, so the replay makes it two.
        // Without this wait, connections[1] below might not exist or might hold only part of the
        // request.
        QVERIFY(origin.waitForRequests(2));
        const auto connections = origin.connections();
        // Compares what the origin received both times, not what the client sent. Whatever the
        // proxy does to a request on the way must therefore come out the same for the replay.
        QCOMPARE(connections[1].received, connections[0].received);

        // The signal's first argument is the id of the replay, not of the original; the original
        // is found through the mark.
        const Uuid replayId = marked.at(0).at(0).value<Uuid>();
        const Replays::Mark* mark = model->replays().mark(replayId);
        QVERIFY(mark);
        QCOMPARE(mark->originalId, original->id);
        // Nothing was edited, so the mark lists no changes.
        QVERIFY(mark->changes.isEmpty());
        // Only the two ends are checked. What stands between them is left open, and the message
        // prints the full text on failure.
        QVERIFY2(mark->text.startsWith("Replayed from ") &&
                     mark->text.endsWith(" POST /orders?id=7"),
                 qPrintable(mark->text));
        // The mark belongs to the new transaction alone; the original stays unmarked.
        QVERIFY(!model->replays().mark(original->id));
        // The mark is not taken as proof that the replay is already stored and finished, so both
        // are waited for before the selection is tried.
        QTRY_VERIFY(store.transaction(replayId) &&
                    store.transaction(replayId)->state.isCompleted());
        // Goes from the replay's id back to its original and moves the store's selection there.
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
        // The response is not looked at; the wait for a completed row below shows that the
        // exchange went through.
        qgtest::exchange(*port,
                         "GET http://" + authority + "/a HTTP/1.1\r\nHost: " + authority +
                             "\r\nX-Token: old\r\n\r\n");
        SessionStore& store = model->session();
        QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
        const TransactionPtr original = store.at(0);

        // Starting from the captured request keeps scheme, host, port and path, so only what is
        // set below can differ.
        CapturedRequest edited = original->request;
        edited.method = "PUT";
        // Replaces the whole header list. Host is given again with the same value, so it must not
        // appear among the changes.
        edited.headers = {{"Host", authority}, {"X-Token", "new"}};
        edited.body = Bytes("edited body");
        QSignalSpy marked(&model->replays(), &Replays::marked);
        // Takes the original's id for the mark and the edited request for the wire; the stored
        // original itself is not altered by the edit.
        QVERIFY(model->replays().resend(original->id, edited));
        QTRY_VERIFY(marked.count() == 1);
        QVERIFY(origin.waitForRequests(2));
        const std::string received = origin.connections()[1].received;
        // The edit sets neither Connection nor Content-Length, yet both reach the origin: "edited
        // body" is 11 bytes. The exact comparison also fixes the header order and the request
        // line, which holds the path without scheme or host.
        QCOMPARE(
            received,
            "PUT /a HTTP/1.1\r\nHost: " + authority +
                "\r\nX-Token: new\r\nConnection: close\r\nContent-Length: 11\r\n\r\nedited body");
        const Replays::Mark* mark = model->replays().mark(marked.at(0).at(0).value<Uuid>());
        QVERIFY(mark);
        // The added Connection and Content-Length are not listed, since the changes compare the
        // edit with the captured request and not the bytes on the wire. The original had no body,
        // hence 0 → 11.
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
        // Built by hand in place of a HAR file. The port is that of the running origin, so the
        // replay has somewhere real to go.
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
            // The end time equals the start time, so the entries have a duration of zero.
            t->completedAt = t->startedAt;
            t->state = HTTPTransactionState::completed();
        }
        // Copied after the loop, so it is already completed. It needs an id of its own, as the
        // import below must take three separate entries and each is looked up by id.
        HTTPTransaction secure = imported;
        secure.id = Uuid::random();
        secure.request.scheme = "https";
        SessionStore& store = model->session();
        QCOMPARE(store.importTransactions({imported, tunnel, secure}), std::size_t(3));
        // The imported rows keep the ids they were given, which is why they can be fetched this
        // way. A CONNECT row is a tunnel and holds no request to send again, so a refusal is
        // expected.
        QVERIFY(model->replays().refusal(*store.transaction(tunnel.id)));
        // An https entry goes through a CONNECT (the tunnel cases below send one).
        QVERIFY(!model->replays().refusal(*store.transaction(secure.id)));
        QSignalSpy failed(&model->replays(), &Replays::failed);
        QVERIFY(!model->replays().replay(tunnel.id));
        // No waiting here: a refused replay returns false and has already sent failed by then.
        QCOMPARE(failed.count(), 1);

        QSignalSpy marked(&model->replays(), &Replays::marked);
        QVERIFY(model->replays().replay(imported.id));
        QTRY_VERIFY(marked.count() == 1);
        // One request is enough, because the refused tunnel replay never reached the origin and
        // the https entry is not replayed.
        QVERIFY(origin.waitForRequests(1));
        QVERIFY(origin.connections()[0].received.rfind("GET /from-har HTTP/1.1\r\n", 0) == 0);
        // Leaving out the three imported ids leaves just the row the replay made, and its mark has
        // to name the imported entry.
        QTRY_VERIFY(newOnes(store, {imported.id, tunnel.id, secure.id}).size() == 1);
        QCOMPARE(model->replays()
                     .mark(newOnes(store, {imported.id, tunnel.id, secure.id})[0]->id)
                     ->originalId,
                 imported.id);
    }

    // Rows curl sent to a focused host over HTTP/1.1 and over HTTP/2: each replay reaches the
    // origin with the bytes the original reached it with, is recorded decrypted over HTTP/1.1,
    // and a replay of the HTTP/2 row says how it went.
    void anHttpsReplayOfAFocusedHostIsDecryptedAndIdentical()
    {
        // Without curl the test is skipped, not failed, as nothing else here makes the HTTP/2
        // request.
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("curl is not installed (scripts/setup.sh installs it)");
        struct Case
        {
            const char* what;
            QStringList curlOptions;
            std::string_view recordedProtocol;
            QStringList notes;
        };
        const Case cases[] = {
            {"HTTP/1.1", {"--http1.1"}, kHttp11Protocol, {}},
            {"HTTP/2",
             {"--http2"},
             kHttp2Protocol,
             {"Sent as HTTP/1.1: the original came over HTTP/2."}},
        };
        for (const Case& c : cases) {
            // Origin, model and root file are made anew for each row, so the counts of 1 and 2
            // below hold in both.
            qg::test::OriginServer origin(tlsAnswering("secret"));
            ModelSetup setup;
            writeHttpsState(setup, {"127.0.0.1"}, false);
            auto model = setup.makeModel();
            QTRY_VERIFY(model->proxy().isRunning());
            const auto port = model->server()->boundPort();
            QVERIFY(port);
            QTemporaryFile root;
            QVERIFY(root.open());
            root.write(
                QByteArray::fromStdString(model->certificateAuthority()->rootCertificatePEM()));
            // curl is another process and opens the file by name, so the buffered certificate must
            // be on disk before it starts. The file lasts as long as root does.
            root.flush();
            const auto [exit, output] =
                curlThrough(*port,
                            root.fileName(),
                            c.curlOptions + QStringList{"-H", "X-Token: 7"},
                            QStringLiteral("https://127.0.0.1:%1/items?page=2").arg(origin.port()));
            QVERIFY2(exit == 0 && output == "secret", qPrintable(output));
            SessionStore& store = model->session();
            // curlThrough blocks without running the event loop, so the store can catch up only
            // while this line waits.
            QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
            const TransactionPtr original = store.at(0);
            // Shows that curl really used the protocol of this row. Otherwise the HTTP/2 case
            // could pass without testing HTTP/2.
            QVERIFY2(original->isFocused && original->protocol == c.recordedProtocol, c.what);
            QVERIFY(!model->replays().refusal(*original));

            QSignalSpy marked(&model->replays(), &Replays::marked);
            QSignalSpy failed(&model->replays(), &Replays::failed);
            QVERIFY(model->replays().replay(original->id));
            QTRY_VERIFY2(marked.count() == 1, c.what);
            // The requests the origin logged: for the HTTP/2 row the proxy also opens a
            // connection that carries none.
            std::vector<qg::test::OriginServer::Connection> requests;
            // The assignment is inside the condition on purpose: the list is read anew on each
            // try, and the one that satisfied the wait is used below.
            QTRY_VERIFY((requests = withRequests(origin)).size() == 2);
            QVERIFY2(requests[1].received == requests[0].received,
                     qPrintable(QString::fromStdString(requests[0].received + "|" +
                                                       requests[1].received)));
            QCOMPARE(requests[1].serverName, requests[0].serverName);

            const Uuid replayId = marked.at(0).at(0).value<Uuid>();
            const Replays::Mark* mark = model->replays().mark(replayId);
            QVERIFY(mark);
            QCOMPARE(mark->originalId, original->id);
            QVERIFY2(mark->text.endsWith(" GET /items?page=2"), qPrintable(mark->text));
            // Empty for the HTTP/1.1 row; the HTTP/2 row must carry its one sentence about the
            // protocol.
            QCOMPARE(mark->notes, c.notes);
            QTRY_VERIFY(store.transaction(replayId) &&
                        store.transaction(replayId)->state.isCompleted());
            const TransactionPtr replayed = store.transaction(replayId);
            QVERIFY(replayed->isFocused && replayed->request.scheme == "https");
            // HTTP/1.1 is expected in both cases, including the one where the original was
            // recorded as HTTP/2.
            QCOMPARE(replayed->protocol, std::string(kHttp11Protocol));
            QVERIFY(replayed->response && replayed->response->statusCode == 200);
            QCOMPARE(replayed->response->body.view(), std::string_view("secret"));
            // Checked last, after the replay has finished, so that a failure sent along the way
            // would be counted.
            QCOMPARE(failed.count(), 0);
        }
    }

    void anEditedHttpsResendReachesTheOriginWithTheEdit()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("curl is not installed (scripts/setup.sh installs it)");
        qg::test::OriginServer origin(tlsAnswering("ok"));
        ModelSetup setup;
        writeHttpsState(setup, {"127.0.0.1"}, false);
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QTemporaryFile root;
        QVERIFY(root.open());
        root.write(QByteArray::fromStdString(model->certificateAuthority()->rootCertificatePEM()));
        root.flush();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        // Forcing HTTP/1.1 keeps this test to the edit alone and lets connections() be indexed
        // directly below, without the filter the HTTP/2 row needs.
        const auto [exit, output] =
            curlThrough(*port,
                        root.fileName(),
                        {"--http1.1", "-H", "X-Token: old"},
                        QString::fromStdString("https://" + authority + "/a"));
        QVERIFY2(exit == 0, qPrintable(output));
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
        // The same bytes as for the edited plain http request: going through TLS leaves no trace
        // in the request line or headers.
        QCOMPARE(
            origin.connections()[1].received,
            "PUT /a HTTP/1.1\r\nHost: " + authority +
                "\r\nX-Token: new\r\nConnection: close\r\nContent-Length: 11\r\n\r\nedited body");
        const Replays::Mark* mark = model->replays().mark(marked.at(0).at(0).value<Uuid>());
        QVERIFY(mark);
        // Only the header line is looked for; the full list of changes is checked in the plain
        // http test.
        QVERIFY(mark->changes.contains("Header changed: X-Token: old → new"));
    }

    // An https entry of a host the proxy does not decrypt: the tunnel carries the origin's own
    // certificate, checked as the proxy's setting says; the replay is a tunnel row, not marked.
    void anHttpsReplayOfAnotherHostGoesThroughATunnel()
    {
        struct Case
        {
            const char* what;
            bool verifyOrigins;
            bool reached; // false: the self-signed certificate is refused before any request
        };
        const Case cases[] = {
            {"origin certificates not checked", false, true},
            {"origin certificates checked: the self-signed one is refused", true, false},
        };
        for (const Case& c : cases) {
            qg::test::OriginServer origin(tlsAnswering("plain"));
            ModelSetup setup;
            writeHttpsState(setup, {}, c.verifyOrigins);
            auto model = setup.makeModel();
            QTRY_VERIFY(model->proxy().isRunning());
            const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
            HTTPTransaction imported(Uuid::random(),
                                     std::chrono::system_clock::now(),
                                     {"GET",
                                      "https",
                                      "127.0.0.1",
                                      origin.port(),
                                      "/from-har",
                                      {{"Host", authority}},
                                      {}},
                                     HTTPTransactionKind::live(),
                                     "?",
                                     false);
            imported.completedAt = imported.startedAt;
            imported.state = HTTPTransactionState::completed();
            SessionStore& store = model->session();
            QCOMPARE(store.importTransactions({imported}), std::size_t(1));

            QSignalSpy notice(&model->replays(), &Replays::notice);
            QSignalSpy failed(&model->replays(), &Replays::failed);
            QSignalSpy marked(&model->replays(), &Replays::marked);
            // True in the refused case too: the replay was started, and its failure is reported
            // later through the failed signal.
            QVERIFY(model->replays().replay(imported.id));
            // Counted without waiting, so the notice must be sent before replay() returns,
            // whatever the connection then comes to.
            QCOMPARE(notice.count(), 1);
            QCOMPARE(notice.at(0).at(0).toString(),
                     QStringLiteral("127.0.0.1 is not a focused host: the replay went through a "
                                    "tunnel and is not recorded as decrypted."));
            // The tunnel row, and for a refused certificate the failure.
            QTRY_VERIFY2(newOnes(store, {imported.id}).size() == 1 &&
                             newOnes(store, {imported.id})[0]->state.isCompleted(),
                         c.what);
            // The wait above ended with exactly one new row, so index 0 is the tunnel. It
            // completes in both cases, even when the certificate inside it was refused.
            const TransactionPtr row = newOnes(store, {imported.id})[0];
            QVERIFY(row->kind.isTunnel());
            if (c.reached) {
                QVERIFY(origin.waitForRequests(1));
                // The origin gets the entry's request line and Host with Connection: close added,
                // and no Content-Length as there is no body.
                QCOMPARE(origin.connections()[0].received,
                         "GET /from-har HTTP/1.1\r\nHost: " + authority +
                             "\r\nConnection: close\r\n\r\n");
                QCOMPARE(failed.count(), 0);
            } else {
                // The handshake has to take place first, so this failure is waited for, unlike the
                // one for a refused tunnel row.
                QTRY_VERIFY(failed.count() == 1);
                QVERIFY2(failed.at(0).at(0).toString().contains(
                             "The origin's certificate was refused: "),
                         qPrintable(failed.at(0).at(0).toString()));
                // Waiting for the connection to close makes the next check final: no request bytes
                // can arrive after it.
                QVERIFY(origin.waitForClosed(1));
                QVERIFY(origin.connections()[0].received.empty());
            }
            // Holds for both outcomes, as no decrypted transaction exists that a mark could belong
            // to.
            QCOMPARE(marked.count(), 0);
        }
    }
};

// Runs the tests under a QCoreApplication, which gives the event loop that the QTRY waits need
// without a display.
QTEST_GUILESS_MAIN(AppModelReplayTest)
#include "AppModelReplayTest.moc"
