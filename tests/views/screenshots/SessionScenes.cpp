#include "App/AppModel.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "Scenes.h"
#include "Views/frame/ContentView.h"
#include "Views/session/SavedSessionTableModel.h"
#include "Views/session/SavedSessionWindow.h"
#include "Views/session/SessionWindows.h"
#include "Views/setup/SessionsCard.h"
#include "Views/setup/SetupView.h"
#include "Views/setup/StepCard.h"

#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <string>

namespace qgshot {

namespace {

namespace fs = std::filesystem;

qg::HTTPTransaction row(int n)
{
    using namespace std::chrono;
    static const char* const kPaths[] = {"/v2/catalog/items",
                                         "/v2/cart",
                                         "/v1/session/refresh",
                                         "/graphql",
                                         "/v2/images/thumb.jpg",
                                         "/v1/events"};
    qg::CapturedRequest request;
    request.method = n % 7 == 0 ? "POST" : "GET";
    request.scheme = "https";
    request.host =
        n % 3 == 0 ? "api.shop.example" : (n % 3 == 1 ? "cdn.shop.example" : "auth.shop.example");
    request.port = 443;
    request.path = std::string(kPaths[n % 6]) + "?page=" + std::to_string(n % 40);
    request.headers = {{"Host", request.host},
                       {"User-Agent", "ShopApp/4.2 (iPhone; iOS 17.2)"},
                       {"Authorization", "Bearer eyJhbGciOi." + std::to_string(n)}};
    const auto started = system_clock::now() - hours(20) + milliseconds(n * 40);
    qg::HTTPTransaction t(qg::Uuid::random(),
                          started,
                          std::move(request),
                          qg::HTTPTransactionKind::live(),
                          "127.0.0.1:51234",
                          n % 3 == 0);
    qg::CapturedResponse response;
    static const int kStatus[] = {200, 200, 200, 304, 200, 404, 200, 500};
    response.statusCode = kStatus[n % 8];
    response.reasonPhrase = "OK";
    static const char* const kNames[] = {
        "Trail shoe", "Rain jacket", "Wool socks", "Trail shoe", "Rain jacket shell"};
    const std::string body = "{\"id\":" + std::to_string(n) + ",\"name\":\"" + kNames[n % 5] +
                             "\",\"price\":{\"amount\":89.5,\"currency\":"
                             "\"EUR\"},\"tags\":[\"outdoor\",\"running\"]}";
    response.headers = {{"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(body.size())}};
    response.body = qg::Bytes(body);
    t.response = std::move(response);
    t.completedAt = started + microseconds(3000 + (n * 7919) % 900000);
    t.state = qg::HTTPTransactionState::completed();
    return t;
}

// A session a previous run left, in the stage's own sessions folder.
void leaveSession(qgtest::ModelSetup& setup, int rows)
{
    const fs::path root = setup.directory() / "sessions";
    auto folder =
        qg::sessionFolder::create(root, std::chrono::system_clock::now() - std::chrono::hours(20));
    if (!folder)
        return;
    auto writer = qg::SessionWriter::open(*folder);
    if (!writer)
        return;
    for (int i = 0; i < rows; ++i)
        while ((*writer)->submit(qg::HTTPTransactionEvent::started(row(i))) ==
               qg::SessionWriter::Submitted::full) {
        }
    (*writer)->flush();
}

// Opens the session (QG_SHOT_SESSION, a large one made by the bench, or the stage's last one)
// in its window and gives the window once its rows are in.
qg::SavedSessionWindow* openWindow(Stage& stage)
{
    QSignalSpy opened(&stage.app->sessionWindows(), &qg::SessionWindows::windowOpened);
    if (const char* large = std::getenv("QG_SHOT_SESSION"))
        stage.model->savedSessions().open(large);
    else
        stage.model->savedSessions().reopenLast();
    if (!opened.wait(60000))
        return nullptr;
    auto* window = stage.app->sessionWindows().windows().front();
    window->resize(1280, 800);
    (void)QTest::qWaitFor([&] { return window->tableModel()->summaryAt(0) != nullptr; }, 60000);
    return window;
}

} // namespace

std::vector<Scene> sessionScenes()
{
    return {
        // The File menu pulled down with a session left by the previous run.
        {"session-reopen-menu",
         [](Stage& stage) {
             leaveSession(stage.setup, 40);
             stage.open();
             QMenuBar* bar = stage.app->window().menuBar();
             QMenu* file = stage.app->openSessionAction()->associatedObjects().isEmpty()
                               ? nullptr
                               : qobject_cast<QMenu*>(
                                     stage.app->openSessionAction()->associatedObjects().first());
             if (!file)
                 return;
             const QRect item = bar->actionGeometry(file->menuAction());
             file->popup(bar->mapToGlobal(item.bottomLeft()));
             Stage::settle();
         }},
        // Nothing captured yet: the empty hint offers the last session too.
        {"session-reopen-hint",
         [](Stage& stage) {
             leaveSession(stage.setup, 40);
             stage.open();
             stage.model->setSelection(qg::SidebarItem::traffic);
             Stage::settle(250);
         }},
        // A saved session's window, a row selected and its detail read back.
        {"session-window",
         [](Stage& stage) {
             if (!std::getenv("QG_SHOT_SESSION"))
                 leaveSession(stage.setup, 3000);
             stage.open();
             qg::SavedSessionWindow* window = openWindow(stage);
             if (!window)
                 return;
             window->table()->selectRow(2);
             (void)QTest::qWaitFor([&] { return window->showsDetail(); }, 10000);
             Stage::settle(250);
             stage.subject = window;
         }},
        // The same window with a search of URLs and heads done.
        {"session-window-search",
         [](Stage& stage) {
             if (!std::getenv("QG_SHOT_SESSION"))
                 leaveSession(stage.setup, 3000);
             stage.open();
             qg::SavedSessionWindow* window = openWindow(stage);
             if (!window)
                 return;
             QSignalSpy done(window->tableModel(), &qg::SavedSessionTableModel::searchFinished);
             window->searchField()->setText(std::getenv("QG_SHOT_SESSION")
                                                ? QStringLiteral("api17.shop.example/v2")
                                                : QStringLiteral("/v1/session"));
             window->applySearch();
             done.wait(60000);
             Stage::settle(250);
             stage.subject = window;
         }},
        // The window with a body: term and a term of the rows, a match selected.
        {"session-window-body-search",
         [](Stage& stage) {
             leaveSession(stage.setup, 3000);
             stage.open();
             qg::SavedSessionWindow* window = openWindow(stage);
             if (!window)
                 return;
             QSignalSpy done(window->tableModel(), &qg::SavedSessionTableModel::searchFinished);
             window->searchField()->setText(QStringLiteral("body:\"rain jacket\" status:404"));
             window->applySearch();
             done.wait(60000);
             window->table()->selectRow(0);
             (void)QTest::qWaitFor([&] { return window->showsDetail(); }, 10000);
             Stage::settle(250);
             stage.subject = window;
         }},
        // Setup scrolled to the sessions card.
        {"window-setup-sessions",
         [](Stage& stage) {
             stage.open();
             stage.app->window().resize(1280, 900);
             stage.model->setSelection(qg::SidebarItem::setup);
             Stage::settle(250);
             auto* setup = qobject_cast<qg::SetupView*>(stage.app->window().sectionView());
             if (!setup)
                 return;
             if (auto* scroll = setup->findChild<QScrollArea*>())
                 scroll->ensureWidgetVisible(setup->card(6), 0, 0);
             Stage::settle(250);
         }},
    };
}

} // namespace qgshot
