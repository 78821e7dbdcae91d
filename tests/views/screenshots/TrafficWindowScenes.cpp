#include "App/AppModel.h"
#include "DetailScenes.h"
#include "Scenes.h"
#include "TrafficScenes.h"
#include "Views/frame/ContentView.h"

#include <QTest>

namespace qgshot {

namespace {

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
        {"traffic-http2",
         [](Stage& s) {
             qg::HTTPTransaction t = jsonResponse(400);
             t.protocol = qg::kHttp2Protocol;
             trafficWith(s, t);
         }},
        {"traffic-image", [](Stage& s) { trafficWith(s, imageResponse()); }},
        {"traffic-binary", [](Stage& s) { trafficWith(s, binaryResponse()); }},
        {"traffic-tunnel", [](Stage& s) { trafficWith(s, tunnel(), false); }},
        {"traffic-failed", [](Stage& s) { trafficWith(s, failed()); }},
        {"traffic-in-flight", [](Stage& s) { trafficWith(s, inFlight()); }},
        // A store bounded below any body's size: every body was let go, rows and sizes stay.
        {"traffic-released",
         [](Stage& s) {
             s.setup.sessionBodyByteBound = 1;
             trafficWith(s, jsonResponse(4000));
         }},
    };
}

} // namespace qgshot
