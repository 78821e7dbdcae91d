#include "App/AppModel.h"
#include "DetailScenes.h"
#include "Scenes.h"
#include "TrafficScenes.h"
#include "Views/frame/ContentView.h"

#include <QCoreApplication>
#include <QTest>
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
        {"traffic-mixed", [](Stage& s) { trafficWith(s, std::nullopt, false); }},
        {"traffic-json", [](Stage& s) { trafficWith(s, jsonResponse(4000)); }},
        {"traffic-image", [](Stage& s) { trafficWith(s, imageResponse()); }},
        {"traffic-binary", [](Stage& s) { trafficWith(s, binaryResponse()); }},
        {"traffic-tunnel", [](Stage& s) { trafficWith(s, tunnel(), false); }},
        {"traffic-failed", [](Stage& s) { trafficWith(s, failed()); }},
        {"traffic-in-flight", [](Stage& s) { trafficWith(s, inFlight()); }},
        {"traffic-session-200k", [](Stage& s) { longSession(s, 200'000); }},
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
