// The window's breakpoint controller over the real proxy: its rules reach the engine and the
// state file, a paused exchange shows in the store with its held message, and each answer
// reaches the wire; an answer to an exchange that no longer waits is refused and said.

#include "../common/OriginServer.h"
#include "App/BreakpointControl.h"
#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QSignalSpy>
#include <QTest>
#include <future>

using namespace qg;
using namespace qgtest;

namespace {

// The options hold a single step, a complete 200 response carrying the given body. In the
// edited-request test two connections in turn get this same answer.
qg::test::OriginServer::Options answering(const std::string& body)
{
    qg::test::OriginServer::Options options;
    options.answer = {
        qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(200, body))};
    return options;
}

// The request sent from another thread, so the main thread runs the store meanwhile.
std::future<std::optional<qg::test::RawClient::Response>> sendAside(std::uint16_t port,
                                                                    std::string request)
{
    // std::launch::async matters: a deferred call would not start until get(), so nothing would be
    // paused while the test polls the store. The port is copied and the request moved into the
    // lambda, because this function returns before the thread is done with them.
    return std::async(std::launch::async, [port, request = std::move(request)] {
        qg::test::RawClient client(port);
        client.send(request);
        return client.readResponse(false, std::chrono::seconds(10));
    });
}

std::string get(const qg::test::OriginServer& origin, const std::string& path)
{
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
           "\r\nConnection: close\r\n\r\n";
}

} // namespace

// Each test builds its own model, and those with traffic declare the origin first, so it outlives
// the proxy that connects to it. Waiting on the store uses QTRY_VERIFY, which runs the event loop
// between tries; a plain future get() does not.
class AppBreakpointsTest : public QObject
{
    Q_OBJECT

  private slots:
    void rulesReachTheEngineAndTheStateFile()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        BreakpointControl& control = model->breakpoints();
        QSignalSpy changed(&control, &BreakpointControl::rulesChanged);
        const BreakpointRule first = control.addRule();
        const BreakpointRule second = control.addRule();
        QCOMPARE(control.rules().size(), std::size_t{2});
        // A new rule goes to the front and becomes the selected one, so the first rule is now at
        // the back.
        QCOMPARE(control.rules().front().id, second.id);
        QCOMPARE(control.selectedRuleID(), std::optional<Uuid>(second.id));
        QVERIFY(changed.count() >= 2);

        // The copy keeps the id of the first rule, so the update has to land on the back entry
        // although the second rule is selected.
        BreakpointRule edited = first;
        edited.urlPattern = "*/orders/*";
        edited.pauseResponses = true;
        control.updateRule(edited);
        QCOMPARE(model->state()->configuration().breakpoints.back(), edited);
        // The file is polled since the save may come after updateRule returns. The optional is
        // tested before it is dereferenced.
        QTRY_VERIFY(setup.readState() &&
                    setup.readState()->configuration.breakpoints == control.rules());

        // Removing the selected rule must move the selection to the one that remains.
        control.removeRule(second.id);
        QCOMPARE(control.rules(), std::vector<BreakpointRule>{edited});
        QCOMPARE(control.selectedRuleID(), std::optional<Uuid>(first.id));
        QCOMPARE(model->state()->configuration().breakpoints, std::vector<BreakpointRule>{edited});
    }

    void aPausedRequestShowsAndGoesOnEdited()
    {
        qg::test::OriginServer origin(answering("from origin"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        BreakpointControl& control = model->breakpoints();
        BreakpointRule rule = control.addRule();
        // A new rule has no URL yet: it holds up nothing.
        const auto passed = sendAside(*model->server()->boundPort(), get(origin, "/held")).get();
        // The get() above blocks the main thread, so this exchange has to finish without any
        // answer from the controller.
        QVERIFY(passed && passed->status == 200);
        rule.urlPattern = "*/held";
        control.updateRule(rule);

        auto answer = sendAside(*model->server()->boundPort(), get(origin, "/held"));
        SessionStore& store = model->session();
        // Position 0 is the newest.
        QTRY_VERIFY(store.size() == 2 && BreakpointControl::pausedAt(*store.at(0)));
        const TransactionPtr paused = store.at(0);
        QCOMPARE(*BreakpointControl::pausedAt(*paused), BreakpointTrace::Stage::request);
        QCOMPARE(BreakpointControl::pausedText(BreakpointTrace::Stage::request),
                 QStringLiteral("Request paused"));
        // The one connection belongs to the earlier exchange that passed; the paused request has
        // not reached the origin.
        QCOMPARE(origin.connectionCount(), std::size_t{1});

        CapturedRequest edited = paused->request;
        edited.path = "/edited";
        QVERIFY(control.continueWith(paused->id, edited));
        const auto response = answer.get();
        QVERIFY(response && response->status == 200);
        QVERIFY(origin.waitForRequests(2));
        const std::string received = origin.connections().back().received;
        QVERIFY2(received.rfind("GET /edited HTTP/1.1", 0) == 0, received.c_str());

        // The main thread was blocked in get(), so the store may learn of the completion only once
        // events run again. The transaction is then read afresh, as the earlier pointer still
        // holds the paused version.
        QTRY_VERIFY(store.at(0)->state.isCompleted());
        const TransactionPtr done = store.at(0);
        QVERIFY(!BreakpointControl::pausedAt(*done));
        QCOMPARE(done->request.path, std::string("/edited"));
        QCOMPARE(done->breakpoint->originalRequest->path, std::string("/held"));

        // The spy starts after the successful answer, so its count of one comes from the refused
        // second answer alone.
        QSignalSpy failed(&control, &BreakpointControl::failed);
        QVERIFY(!control.continueUnchanged(paused->id));
        QCOMPARE(failed.count(), 1);
    }

    void aPausedResponseAbortedGivesTheClientA502()
    {
        qg::test::OriginServer origin(answering("from origin"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        BreakpointControl& control = model->breakpoints();
        BreakpointRule rule = control.addRule();
        rule.urlPattern = "*/reply";
        // A new rule pauses requests, so without this the exchange would stop at the request stage
        // first.
        rule.pauseRequests = false;
        rule.pauseResponses = true;
        control.updateRule(rule);

        auto answer = sendAside(*model->server()->boundPort(), get(origin, "/reply"));
        SessionStore& store = model->session();
        QTRY_VERIFY(store.size() == 1 && BreakpointControl::pausedAt(*store.at(0)));
        const TransactionPtr paused = store.at(0);
        QCOMPARE(*BreakpointControl::pausedAt(*paused), BreakpointTrace::Stage::response);
        QVERIFY(paused->response);
        QCOMPARE(paused->response->body.view(), std::string_view("from origin"));

        QVERIFY(control.abort(paused->id));
        const auto response = answer.get();
        QVERIFY(response);
        // The origin had already answered 200, so a 502 shows that the held response was replaced,
        // not passed on.
        QCOMPARE(response->status, 502);
        QVERIFY2(response->body.find("aborted in Quillgate") != std::string::npos,
                 response->body.c_str());
        QTRY_VERIFY(store.at(0)->state.isFailed());
    }

    // Quitting (the model goes, and with it the proxy) sends every paused exchange on
    // unchanged before the connections close.
    void quittingContinuesWhatIsPaused()
    {
        qg::test::OriginServer origin(answering("from origin"));
        ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        BreakpointRule rule = model->breakpoints().addRule();
        rule.urlPattern = "*/held";
        model->breakpoints().updateRule(rule);
        auto answer = sendAside(*model->server()->boundPort(), get(origin, "/held"));
        QTRY_VERIFY(model->session().size() == 1 &&
                    BreakpointControl::pausedAt(*model->session().at(0)));
        // Nothing has reached the origin yet, so the request it receives later was released by the
        // model's destruction.
        QCOMPARE(origin.connectionCount(), std::size_t{0});
        model.reset();
        const auto response = answer.get();
        QVERIFY(response);
        QCOMPARE(response->status, 200);
        QCOMPARE(response->body, std::string("from origin"));
        QVERIFY(origin.waitForRequests(1));
        QVERIFY(origin.connections().front().received.rfind("GET /held HTTP/1.1", 0) == 0);
    }
};

// The controller and store need an event loop but no widgets, so a QCoreApplication is enough. The
// moc include below is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(AppBreakpointsTest)
#include "AppBreakpointsTest.moc"
