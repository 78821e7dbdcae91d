#include "App/AppModel.h"
#include "DetailScenes.h"
#include "Scenes.h"
#include "TrafficScenes.h"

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

} // namespace

std::vector<Scene> trafficWindowScenes()
{
    using namespace qgtest::scenes;
    return {
        {"traffic-mixed", [](Stage& s) { trafficWith(s, std::nullopt, false); }},
        {"traffic-json", [](Stage& s) { trafficWith(s, jsonResponse(4000)); }},
        {"traffic-image", [](Stage& s) { trafficWith(s, imageResponse()); }},
        {"traffic-binary", [](Stage& s) { trafficWith(s, binaryResponse()); }},
        {"traffic-tunnel", [](Stage& s) { trafficWith(s, tunnel(), false); }},
        {"traffic-failed", [](Stage& s) { trafficWith(s, failed()); }},
        {"traffic-in-flight", [](Stage& s) { trafficWith(s, inFlight()); }},
    };
}

} // namespace qgshot
