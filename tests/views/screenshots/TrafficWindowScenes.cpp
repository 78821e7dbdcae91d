#include "App/AppModel.h"
#include "App/SessionRecords.h"
#include "DetailScenes.h"
#include "Scenes.h"
#include "StoredBodyScenes.h"
#include "TrafficScenes.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/detail/WebSocketMessagesView.h"
#include "Views/frame/ContentView.h"
#include "Views/traffic/SearchDeeperControls.h"

#include <QCoreApplication>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>

namespace qgshot {

namespace {

constexpr QSize kLargeSession(1600, 1000);

// A few hundred transactions of every kind, then one chosen transaction on top, selected, so
// the detail pane beside the table shows it.
void trafficWith(Stage& stage, std::optional<qg::HTTPTransaction> selected, bool hideTunnels = true)
{
    stage.open();
    qg::SessionStore& store = stage.model->session();
    stage.model->trafficList().setHideTunnels(hideTunnels);
    qgtest::fillMixedTraffic(store, 300, 7);
    if (selected) {
        store.apply(qg::HTTPTransactionEvent::started(*selected));
        store.setSelectedID(selected->id);
    }
    stage.model->setSelection(qg::SidebarItem::traffic);
    // The body views decode large or compressed bodies off the main thread.
    Stage::settle(400);
}

// The list with nothing selected, the window at a given size: what the table does with the
// room the empty detail pane leaves.
void listAt(Stage& stage, QSize size, int count, const QString& searchText = {})
{
    stage.open();
    stage.app->window().resize(size);
    qgtest::fillMixedTraffic(stage.model->session(), count, 7);
    stage.model->trafficList().setSearchText(searchText);
    stage.model->setSelection(qg::SidebarItem::traffic);
    Stage::settle(300);
}

// A download stored in a session on disk, selected, its body shown by the detail pane from the
// session as the window shows records read back with a cap. The session lives until the next
// such scene (or the program's end), past the picture.
void storedBody(Stage& stage, std::uint64_t size, const std::string& encoding, std::uint64_t at)
{
    static std::unique_ptr<QTemporaryDir> root;
    root = std::make_unique<QTemporaryDir>();
    std::string error;
    auto download = qgtest::scenes::storedDownload(root->path().toStdString(),
                                                   size,
                                                   encoding.empty() ? "application/octet-stream"
                                                                    : "application/json",
                                                   std::uint64_t(1) << 20,
                                                   &error,
                                                   encoding);
    if (!download) {
        std::fprintf(stderr, "stored body scene: %s\n", error.c_str());
        return;
    }
    trafficWith(stage, download->record.transaction);
    auto* detail = stage.app->window().findChild<qg::TransactionDetailView*>();
    if (!detail)
        return;
    detail->showStoredRecord(download->record, download->bodies);
    Stage::settle(300);
    detail->messageView()->bodyView()->pagedHexView()->scrollToOffset(at);
    Stage::settle(300);
}

// "Search deeper" on, and a search of a session on disk at 42 %: the bar and its cancel button
// as the runner's progress shows them (set here, since a real search of this small session
// ends before the picture is taken).
void searchInProgress(Stage& stage, QSize size)
{
    listAt(stage, size, 300, QStringLiteral("api header:json"));
    stage.model->trafficList().setDeepSearch(true);
    if (auto* controls = stage.app->window().findChild<qg::SearchDeeperControls*>())
        controls->showProgress(0.42);
    Stage::settle(200);
}

// A long session kept on disk: the transactions go the proxy's way (the inbox, the session's
// thread), the list shows every one, and a row's detail is read back from the session.
void longSession(Stage& stage, int count)
{
    stage.setup.keepTrafficOnDisk = true;
    stage.open();
    stage.app->window().resize(kLargeSession);
    const qg::TimePoint base = std::chrono::system_clock::now() - std::chrono::seconds(count / 50);
    std::optional<qg::Uuid> chosen;
    for (int i = 0; i < count; ++i) {
        const qg::HTTPTransaction finished = qgtest::makeTransaction(
            qgtest::mixedShape(i, 11, base + std::chrono::milliseconds(i * 20)));
        stage.model->postEvent(qg::HTTPTransactionEvent::started(qgtest::startedVersion(finished)));
        if (!finished.state.isInFlight())
            stage.model->postEvent(qg::HTTPTransactionEvent::updated(finished));
        if (i == count - 40 && finished.response)
            chosen = finished.id;
        if (i % 20000 == 0)
            QCoreApplication::processEvents();
    }
    stage.model->setSelection(qg::SidebarItem::traffic);
    (void)QTest::qWaitFor([&] { return stage.model->session().count() >= count; }, 60000);
    stage.model->recording().flush();
    Stage::settle(500);
    if (chosen)
        stage.model->session().setSelectedID(chosen);
    Stage::settle(600);
}

// A session kept on disk with a download past the whole-body cap among a few hundred rows, all
// summaries by the time it is selected: the detail reads the record back and pages the body
// from the session, as the live list does with any such download.
void liveLargeBody(Stage& stage)
{
    stage.setup.keepTrafficOnDisk = true;
    stage.open();
    const qg::TimePoint base = std::chrono::system_clock::now() - std::chrono::seconds(30);
    for (int i = 0; i < 200; ++i)
        stage.model->postEvent(qg::HTTPTransactionEvent::updated(qgtest::makeTransaction(
            qgtest::mixedShape(i, 11, base + std::chrono::milliseconds(i * 50)))));
    qg::HTTPTransaction download =
        qgtest::makeTransaction(qgtest::mixedShape(3, 11, base + std::chrono::seconds(20)));
    download.request.path = "/downloads/build-archive.bin";
    qg::CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "application/octet-stream"}};
    std::string bytes(std::size_t(qg::SessionRecords::kWholeBodyCap) + (std::size_t(5) << 20), 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(qgtest::scenes::storedBodyByte(i));
    response.body = qg::Bytes(std::move(bytes));
    download.response = std::move(response);
    download.state = qg::HTTPTransactionState::completed();
    download.completedAt = download.startedAt + std::chrono::milliseconds(1800);
    stage.model->postEvent(qg::HTTPTransactionEvent::updated(download));
    stage.model->setSelection(qg::SidebarItem::traffic);
    (void)QTest::qWaitFor([&] { return stage.model->session().count() >= 201; }, 30000);
    stage.model->recording().flush();
    Stage::settle(500);
    stage.model->session().setSelectedID(download.id);
    Stage::settle(800);
}

constexpr QSize kLarge(1600, 1000);
constexpr QSize kSmall(980, 600);

} // namespace

std::vector<Scene> trafficWindowScenes()
{
    using namespace qgtest::scenes;
    // More than the store keeps, so the oldest were pushed out.
    constexpr int kOverLimit = int(qg::SessionStore::kLimit) + 200;
    return {
        {"traffic-list-1600", [](Stage& s) { listAt(s, kLarge, 300); }},
        {"traffic-list-980", [](Stage& s) { listAt(s, kSmall, 300); }},
        {"traffic-no-match-1600", [](Stage& s) { listAt(s, kLarge, 300, "stat:404 checkout"); }},
        {"traffic-no-match-980", [](Stage& s) { listAt(s, kSmall, 300, "stat:404 checkout"); }},
        {"traffic-latest-1600", [](Stage& s) { listAt(s, kLarge, kOverLimit); }},
        {"traffic-latest-980", [](Stage& s) { listAt(s, kSmall, kOverLimit); }},
        {"traffic-search-in-progress-1600", [](Stage& s) { searchInProgress(s, kLarge); }},
        {"traffic-search-in-progress-980", [](Stage& s) { searchInProgress(s, kSmall); }},
        {"traffic-mixed", [](Stage& s) { trafficWith(s, std::nullopt, false); }},
        {"traffic-json", [](Stage& s) { trafficWith(s, jsonResponse(4000)); }},
        {"traffic-http2",
         [](Stage& s) {
             qg::HTTPTransaction t = jsonResponse(400);
             t.protocol = qg::kHttp2Protocol;
             trafficWith(s, t);
         }},
        {"traffic-image", [](Stage& s) { trafficWith(s, imageResponse()); }},
        {"traffic-binary", [](Stage& s) { trafficWith(s, binaryResponse()); }},
        // A body on disk past the whole-body limit, in hex by window at a late offset; and an
        // encoded one too large to decode, with the offer of its raw bytes.
        {"traffic-stored-body",
         [](Stage& s) { storedBody(s, std::uint64_t(512) << 20, {}, 0x1e8d4a70); }},
        {"traffic-stored-gzip",
         [](Stage& s) { storedBody(s, std::uint64_t(40) << 20, "gzip", 0); }},
        {"traffic-tunnel", [](Stage& s) { trafficWith(s, tunnel(), false); }},
        {"traffic-failed", [](Stage& s) { trafficWith(s, failed()); }},
        {"traffic-in-flight", [](Stage& s) { trafficWith(s, inFlight()); }},
        // A few rows, one of them a WebSocket with its mark, selected: its Messages view.
        {"traffic-websocket-row",
         [](Stage& s) {
             s.open();
             qg::SessionStore& store = s.model->session();
             for (auto t : {jsonResponse(800), binaryResponse(), webSocket(), failed()})
                 store.apply(qg::HTTPTransactionEvent::started(t));
             store.setSelectedID(webSocket().id);
             s.model->setSelection(qg::SidebarItem::traffic);
             Stage::settle(300);
             s.app->window().findChild<qg::TransactionDetailView*>()->setPane(qg::Pane::messages);
             Stage::settle(300);
         }},
        // A WebSocket's Messages view, its JSON message selected.
        {"traffic-websocket-messages",
         [](Stage& s) {
             trafficWith(s, webSocket());
             auto* detail = s.app->window().findChild<qg::TransactionDetailView*>();
             detail->setPane(qg::Pane::messages);
             qg::WebSocketMessagesView* messages = detail->webSocketView();
             messages->table()->selectRow(1);
             Stage::settle(300);
         }},
        {"traffic-session-200k", [](Stage& s) { longSession(s, 200'000); }},
        {"traffic-session-large-body", [](Stage& s) { liveLargeBody(s); }},
        // A session that cannot be written: the banner above the content, traffic in memory.
        {"traffic-session-write-failure",
         [](Stage& s) {
             s.setup.keepTrafficOnDisk = true;
             std::ofstream(s.setup.directory() / "sessions") << "not a folder";
             listAt(s, kLarge, 300);
         }},
        // A store bounded below any body's size: every body was let go, rows and sizes stay.
        {"traffic-released",
         [](Stage& s) {
             s.setup.sessionBodyByteBound = 1;
             trafficWith(s, jsonResponse(4000));
         }},
    };
}

} // namespace qgshot
