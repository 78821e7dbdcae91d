#include "../common/OriginServer.h"
#include "App/AppModel.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Scenes.h"
#include "TrafficScenes.h"
#include "Views/frame/ContentView.h"

#include <QTabWidget>
#include <cstdio>
#include <memory>

namespace qgshot {

namespace {

using Kind = qg::RewriteAction::Kind;

qg::RewriteAction action(Kind kind, std::string a = {}, std::string b = {}, bool regex = false)
{
    qg::RewriteAction out;
    out.kind = kind;
    switch (kind) {
    case Kind::mapRemote:
        out.scheme = "http";
        out.host = std::move(a);
        out.port = std::stoll(b);
        break;
    case Kind::replaceRequestBody:
    case Kind::replaceResponseBody:
        out.find = std::move(a);
        out.replacement = std::move(b);
        out.isRegex = regex;
        break;
    case Kind::setStatus:
        out.status = std::stoll(a);
        break;
    default:
        out.name = std::move(a);
        out.value = std::move(b);
        break;
    }
    return out;
}

std::vector<qg::RewriteRule> sampleRules(const std::string& originAuthority)
{
    return {
        {qg::Uuid::random(),
         "Staging orders",
         true,
         "ANY",
         "http://" + originAuthority + "/api/orders*",
         {action(Kind::setRequestHeader, "X-Env", "staging"),
          action(Kind::replaceResponseBody,
                 "\"status\":\"(\\w+)\"",
                 "\"status\":\"held (\\1)\"",
                 true),
          action(Kind::setResponseHeader, "Cache-Control", "no-store")}},
        {qg::Uuid::random(),
         "No tracking",
         true,
         "GET",
         "*://*/collect*",
         {action(Kind::removeRequestHeader, "Cookie"), action(Kind::setStatus, "204")}},
        {qg::Uuid::random(),
         "Images from the local server",
         false,
         "GET",
         "https://cdn.example.com/img/*",
         {action(Kind::mapRemote, "127.0.0.1", "8080")}},
    };
}

void showRewritesTab(Stage& stage)
{
    stage.model->setSelection(qg::SidebarItem::mocks);
    Stage::settle(100);
    if (auto* tabs = stage.app->window().findChild<QTabWidget*>(QStringLiteral("mocksTabs")))
        tabs->setCurrentIndex(1);
    Stage::settle(300);
}

void rewriteList(Stage& stage)
{
    stage.open();
    auto rules = sampleRules("127.0.0.1:8080");
    const qg::Uuid first = rules.front().id;
    if (auto refused = stage.model->rewrites().setRewriteRules(std::move(rules)))
        std::fprintf(stderr, "rewrite scene: %s\n", qPrintable(*refused));
    stage.model->rewrites().setSelectedRewriteID(first);
    showRewritesTab(stage);
}

// A loopback origin for the scene's real request; it outlives the picture.
std::uint16_t startOrigin()
{
    static std::unique_ptr<qg::test::OriginServer> origin;
    qg::test::OriginServer::Options options;
    options.answer = {qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(
        201,
        "{\"id\":42,\"status\":\"created\"}",
        "Content-Type: application/json\r\nCache-Control: max-age=600\r\n"))};
    origin = std::make_unique<qg::test::OriginServer>(std::move(options));
    return origin->port();
}

void rewrittenDetail(Stage& stage)
{
    stage.open();
    qg::SessionStore& store = stage.model->session();
    qgtest::fillMixedTraffic(store, 120, 7);
    const std::string authority = "127.0.0.1:" + std::to_string(startOrigin());
    stage.model->rewrites().setRewriteRules(sampleRules(authority));
    const auto port = stage.model->server() ? stage.model->server()->boundPort() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "rewrite scene: the proxy is not listening\n");
        return;
    }
    const std::string body = "{\"item\":7,\"qty\":2}";
    const std::string answer = qgtest::exchange(
        *port,
        "POST http://" + authority + "/api/orders HTTP/1.1\r\nHost: " + authority +
            "\r\nContent-Type: application/json\r\nX-Env: production\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    if (answer.rfind("HTTP/1.1 201", 0) != 0)
        std::fprintf(
            stderr, "rewrite scene: the proxy answered %s\n", answer.substr(0, 200).c_str());
    for (int i = 0; i < 100; ++i) {
        Stage::settle(30);
        for (const qg::TransactionPtr& t : store.transactions()) {
            if (t->request.path == "/api/orders" && t->state.isCompleted()) {
                store.setSelectedID(t->id);
                stage.model->setSelection(qg::SidebarItem::traffic);
                Stage::settle(400);
                return;
            }
        }
    }
    std::fprintf(stderr, "rewrite scene: the POST never reached the store\n");
}

} // namespace

std::vector<Scene> rewriteScenes()
{
    return {
        {"rewrite-list", rewriteList},
        {"rewrite-rewritten-detail", rewrittenDetail},
    };
}

} // namespace qgshot
