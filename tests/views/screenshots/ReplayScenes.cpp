/*
 * Stages the replay pictures from real exchanges: a POST goes through the proxy to a loopback
 * origin, and its captured transaction is then opened in the resend editor or sent again. Control
 * moves by polling: each step settles the event loop until the store holds a completed
 * transaction, then selects it for the picture. A replay is followed by the id its signal carries,
 * not by its URL, which the original shares. When a needed step fails, the scene ends early and
 * the stage stays as it was.
 */
#include "../common/OriginServer.h"
#include "App/AppModel.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Scenes.h"
#include "TrafficScenes.h"
#include "Views/detail/ResendEditor.h"
#include "Views/frame/ContentView.h"

#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <cstdio>
#include <memory>

namespace qgshot {

namespace {

// A loopback origin for the scene's real requests; replaced by the next scene that needs one,
// so it outlives the picture.
std::uint16_t startOrigin()
{
    // Static so the server outlives the call; a later call builds its successor first and then
    // drops this one.
    static std::unique_ptr<qg::test::OriginServer> origin;
    qg::test::OriginServer::Options options;
    options.answer = {qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(
        201, "{\"id\":42,\"status\":\"created\"}", "Content-Type: application/json\r\n"))};
    origin = std::make_unique<qg::test::OriginServer>(std::move(options));
    return origin->port();
}

// Mixed traffic, then one POST sent through the proxy to the origin; its transaction, once
// the store has it whole.
qg::TransactionPtr capturedPost(Stage& stage)
{
    stage.open();
    qg::SessionStore& store = stage.model->session();
    qgtest::fillMixedTraffic(store, 120, 7);
    const std::uint16_t origin = startOrigin();
    const std::string authority = "127.0.0.1:" + std::to_string(origin);
    // Empty both when there is no server and when it has no bound port, so one check covers the
    // two.
    const auto port = stage.model->server() ? stage.model->server()->boundPort() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "replay scene: the proxy is not listening\n");
        return nullptr;
    }
    const std::string body = "{\"item\":7,\"qty\":2,\"note\":\"gift wrap\"}";
    const std::string answer = qgtest::exchange(
        *port,
        "POST http://" + authority + "/api/orders?source=app HTTP/1.1\r\nHost: " + authority +
            "\r\nUser-Agent: ShopApp/3.2\r\nAuthorization: Bearer abc123\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Another answer is printed but does not end the scene; the wait below decides.
    if (answer.rfind("HTTP/1.1 201", 0) != 0)
        std::fprintf(
            stderr, "replay scene: the proxy answered %s\n", answer.substr(0, 200).c_str());
    // The client can have its answer before the store has the transaction, so this gives it up to
    // 100 rounds of 30 ms, about three seconds.
    for (int i = 0; i < 100; ++i) {
        Stage::settle(30);
        for (const qg::TransactionPtr& t : store.transactions())
            if (t->request.path == "/api/orders?source=app" && t->state.isCompleted())
                return t;
    }
    std::fprintf(stderr, "replay scene: the POST never reached the store\n");
    return nullptr;
}

void resendEditor(Stage& stage)
{
    const qg::TransactionPtr original = capturedPost(stage);
    if (!original)
        return;
    stage.model->session().setSelectedID(original->id);
    stage.model->setSelection(qg::SidebarItem::traffic);
    auto* editor = new qg::ResendEditor(*stage.model, original, &stage.app->window());
    // The dialog flag makes the editor a top-level window of its own instead of a widget drawn
    // inside the main window.
    editor->setWindowFlag(Qt::Dialog);
    // Changes only the editor's text, so the captured request keeps its token and the two differ
    // in the picture.
    editor->headersEditor()->setPlainText(editor->headersEditor()->toPlainText().replace(
        QStringLiteral("Bearer abc123"), QStringLiteral("Bearer expired-token")));
    editor->show();
    Stage::settle(300);
}

// Sends the captured POST again, as it was or with edits, and selects the new transaction. The
// edited form changes a header, adds one and replaces the body, so the replay differs from its
// original in each of these ways.
void replayedDetail(Stage& stage, bool edited)
{
    const qg::TransactionPtr original = capturedPost(stage);
    if (!original)
        return;
    // Set up before the replay is asked for, so the signal cannot slip by unrecorded. The wait
    // below counts only signals that arrive while it runs, so it relies on this one coming through
    // the event loop.
    QSignalSpy marked(&stage.model->replays(), &qg::Replays::marked);
    if (edited) {
        // A copy, because the original transaction is shared with the store and has to stay as
        // captured.
        qg::CapturedRequest request = original->request;
        for (qg::HTTPHeader& header : request.headers)
            if (header.name == "Authorization")
                header.value = "Bearer expired-token";
        request.headers.push_back({"X-Debug", "1"});
        request.body = qg::Bytes("{\"item\":7,\"qty\":3}");
        stage.model->replays().resend(original->id, std::move(request));
    } else {
        stage.model->replays().replay(original->id);
    }
    if (!marked.wait(5000))
        return;
    const qg::Uuid id = marked.at(0).at(0).value<qg::Uuid>();
    // The id can be known before the store has its transaction, so the null check comes first in
    // each round. After about three seconds the scene goes on with whatever state was reached.
    for (int i = 0; i < 100 && !(stage.model->session().transaction(id) &&
                                 stage.model->session().transaction(id)->state.isCompleted());
         ++i)
        Stage::settle(30);
    stage.model->session().setSelectedID(id);
    stage.model->setSelection(qg::SidebarItem::traffic);
    Stage::settle(400);
}

// A POST curl sent over HTTP/2 to a focused host (a TLS origin on loopback), replayed: the
// replay's detail, decrypted, with the note that it went as HTTP/1.1.
void httpsReplayedDetail(Stage& stage)
{
    // Separate from the plain origin above, so a scene that replaces that one leaves this TLS
    // server running.
    static std::unique_ptr<qg::test::OriginServer> origin;
    qg::test::OriginServer::Options options;
    options.answer = {qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(
        201, "{\"id\":42,\"status\":\"created\"}", "Content-Type: application/json\r\n"))};
    options.certificate =
        qg::test::TestCertificate::make("replay origin", {"localhost"}, {"127.0.0.1"});
    origin = std::make_unique<qg::test::OriginServer>(std::move(options));
    qg::ProxyConfiguration configuration = qgtest::configurationOnPort(qgtest::reservedPort());
    // The origin's address is a focus host so that the proxy decrypts the exchange; otherwise
    // there would be no readable POST to find and replay.
    configuration.focusHosts = {"127.0.0.1"};
    configuration.verifyUpstreamCertificates = false; // the loopback origin's is self-signed
    // Written before the stage opens, so the settings are in place when the model starts.
    stage.setup.writeState(configuration);
    stage.open();
    qg::SessionStore& store = stage.model->session();
    qgtest::fillMixedTraffic(store, 120, 7);
    const auto port = stage.model->server() ? stage.model->server()->boundPort() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "replay scene: the proxy is not listening\n");
        return;
    }
    QTemporaryFile root;
    if (!root.open())
        return;
    root.write(
        QByteArray::fromStdString(stage.model->certificateAuthority()->rootCertificatePEM()));
    // curl reads the file from another process, so the buffered certificate has to be on disk
    // before it starts. The file is removed when this function returns, long after curl is done
    // with it.
    root.flush();
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {"-s",
                "--http2",
                "--max-time",
                "20",
                "--noproxy",
                "",
                "--proxy",
                QStringLiteral("http://127.0.0.1:%1").arg(*port),
                "--cacert",
                root.fileName(),
                "-H",
                "Authorization: Bearer abc123",
                "-H",
                "Content-Type: application/json",
                "--data",
                "{\"item\":7,\"qty\":2}",
                QStringLiteral("https://127.0.0.1:%1/api/orders?source=app").arg(origin->port())});
    // curl's own limit of 20 seconds is shorter than this wait of 30, so a stuck exchange normally
    // ends with an exit code rather than with this wait running out. A curl that cannot start also
    // lands here.
    if (!curl.waitForFinished(30000) || curl.exitCode() != 0) {
        std::fprintf(
            stderr, "replay scene: curl failed: %s\n", curl.readAllStandardError().constData());
        return;
    }
    qg::TransactionPtr original;
    // Scheme and path are both needed: the mixed tunnels are https too, but their path is empty.
    for (int i = 0; i < 100 && !original; ++i) {
        Stage::settle(30);
        for (const qg::TransactionPtr& t : store.transactions())
            if (t->request.scheme == "https" && t->request.path == "/api/orders?source=app" &&
                t->state.isCompleted())
                original = t;
    }
    if (!original)
        return;
    QSignalSpy marked(&stage.model->replays(), &qg::Replays::marked);
    // Watched only for the reason: the wait is for the mark alone, so a failed replay is reported
    // once the five seconds have passed.
    QSignalSpy failed(&stage.model->replays(), &qg::Replays::failed);
    stage.model->replays().replay(original->id);
    if (!marked.wait(5000)) {
        std::fprintf(stderr,
                     "replay scene: no replay (%s)\n",
                     failed.isEmpty() ? "no failure told"
                                      : qPrintable(failed.at(0).at(0).toString()));
        return;
    }
    const qg::Uuid id = marked.at(0).at(0).value<qg::Uuid>();
    for (int i = 0;
         i < 100 && !(store.transaction(id) && store.transaction(id)->state.isCompleted());
         ++i)
        Stage::settle(30);
    store.setSelectedID(id);
    stage.model->setSelection(qg::SidebarItem::traffic);
    Stage::settle(400);
}

} // namespace

// The first and last scenes fit the signature as they are; the two in the middle share one
// function and differ only in whether the request is edited.
std::vector<Scene> replayScenes()
{
    return {
        {"replay-resend-editor", resendEditor},
        {"replay-replayed-detail", [](Stage& s) { replayedDetail(s, false); }},
        {"replay-edited-detail", [](Stage& s) { replayedDetail(s, true); }},
        {"replay-https-detail", httpsReplayedDetail},
    };
}

} // namespace qgshot
