/*
 * Stages the breakpoint pictures: an exchange held at its request or its response, and the list of
 * rules. For a held exchange the rule is stored before a client thread sends the POST through the
 * proxy, while the main thread keeps settling until the store shows the pause. The function then
 * returns with the exchange still held, so the origin and the client's future live beyond it.
 */
#include "../common/OriginServer.h"
#include "App/AppModel.h"
#include "App/BreakpointControl.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Scenes.h"
#include "TrafficScenes.h"

#include <cstdio>
#include <future>
#include <memory>

namespace qgshot {

namespace {

// A loopback origin for the scene's request, kept for the next scene's.
std::uint16_t startOrigin()
{
    static std::unique_ptr<qg::test::OriginServer> origin;
    qg::test::OriginServer::Options options;
    options.answer = {qg::test::OriginServer::Step::send(
        qg::test::OriginServer::answer(201,
                                       "{\n  \"id\": 42,\n  \"status\": \"created\"\n}",
                                       "Content-Type: application/json\r\n"))};
    // The new origin is built before the old one is destroyed, and the static keeps it alive after
    // the scene function returns, while the exchange may still need it.
    origin = std::make_unique<qg::test::OriginServer>(std::move(options));
    return origin->port();
}

// The client of the paused exchange waits on its own thread; the stage's proxy stop lets it go
// on, and the next scene's send joins it.
std::future<void> waiting;

// Mixed traffic, a breakpoint on the orders URL, and one POST held at it; selected once the
// store shows it paused.
void pausedExchange(Stage& stage, bool atResponse)
{
    stage.open();
    qg::SessionStore& store = stage.model->session();
    qgtest::fillMixedTraffic(store, 120, 7);
    qg::BreakpointControl& control = stage.model->breakpoints();
    qg::BreakpointRule rule = control.addRule();
    rule.name = "Orders";
    rule.urlPattern = "*/api/orders*";
    // Exactly one of the two is set, so the exchange stops once, at the side the picture is about.
    rule.pauseRequests = !atResponse;
    rule.pauseResponses = atResponse;
    control.updateRule(rule);
    const auto port = stage.model->server() ? stage.model->server()->boundPort() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "breakpoint scene: the proxy is not listening\n");
        return;
    }
    const std::string authority = "127.0.0.1:" + std::to_string(startOrigin());
    const std::string body = "{\"item\":7,\"qty\":2,\"note\":\"gift wrap\"}";
    const std::string request =
        "POST http://" + authority + "/api/orders?source=app HTTP/1.1\r\nHost: " + authority +
        "\r\nUser-Agent: ShopApp/3.2\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // A future that was never given a task is not valid, and waiting on it is undefined, hence the
    // check for the first scene.
    if (waiting.valid())
        waiting.wait();
    // The send needs its own thread because the answer is held back by the breakpoint while this
    // thread must go on handling events. Port and request are captured by value, since the thread
    // outlives this function.
    waiting = std::async(std::launch::async, [port = *port, request] {
        qg::test::RawClient client(port);
        client.send(request);
        client.readResponse(false, std::chrono::seconds(20));
    });
    // Up to 200 rounds of 30 ms, about six seconds, for the pause to reach the store.
    for (int i = 0; i < 200; ++i) {
        Stage::settle(30);
        for (const qg::TransactionPtr& t : store.transactions()) {
            // None of the mixed traffic uses this path, so a match is the POST sent above.
            if (t->request.path == "/api/orders?source=app" &&
                qg::BreakpointControl::pausedAt(*t)) {
                store.setSelectedID(t->id);
                stage.model->setSelection(qg::SidebarItem::traffic);
                Stage::settle(400);
                return;
            }
        }
    }
    std::fprintf(stderr, "breakpoint scene: the POST never paused\n");
}

// Shows three kinds of rule side by side: one for responses only, one with response pauses turned
// on, and one disabled. Each is edited as a local copy, so its changes reach the control only
// through updateRule.
void breakpointList(Stage& stage)
{
    stage.open();
    qg::BreakpointControl& control = stage.model->breakpoints();
    qg::BreakpointRule login = control.addRule();
    login.name = "Login responses";
    login.method = "POST";
    login.urlPattern = "https://auth.example.com/login";
    login.pauseRequests = false;
    login.pauseResponses = true;
    control.updateRule(login);
    qg::BreakpointRule orders = control.addRule();
    orders.name = "Orders";
    orders.urlPattern = "*/api/orders*";
    orders.pauseResponses = true;
    control.updateRule(orders);
    qg::BreakpointRule off = control.addRule();
    off.name = "Images";
    off.isEnabled = false;
    off.urlPattern = "*.png";
    control.updateRule(off);
    // Selected by id after the last rule is added, so the picture shows the middle rule whatever
    // adding did to the selection.
    control.setSelectedRuleID(orders.id);
    stage.model->setSelection(qg::SidebarItem::mocks);
    Stage::settle(300);
}

} // namespace

std::vector<Scene> breakpointScenes()
{
    return {
        {"breakpoint-paused-request", [](Stage& s) { pausedExchange(s, false); }},
        {"breakpoint-paused-response", [](Stage& s) { pausedExchange(s, true); }},
        {"breakpoint-list", breakpointList},
    };
}

} // namespace qgshot
