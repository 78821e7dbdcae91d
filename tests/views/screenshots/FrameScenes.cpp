#include "App/AppModel.h"
#include "Scenes.h"
#include "Views/frame/ContentView.h"

#include <QMenu>
#include <QMenuBar>
#include <QTest>

namespace qgshot {

namespace {

void showSection(Stage& stage, qg::SidebarItem item)
{
    stage.open();
    stage.model->setSelection(item);
    Stage::settle();
}

// The port is held by another socket, so the first start fails and the alert explains it.
void startupAlert(Stage& stage)
{
    static qgtest::PortBlocker blocker;
    stage.setup.writeState(qgtest::configurationOnPort(blocker.port()));
    stage.open();
    Stage::settle(300);
}

// The system proxy on and the certificate trusted: every footer row green.
void footerAllOn(Stage& stage)
{
    stage.setup.setup->change([](qgtest::FakeSetupActions::Answers& answers) {
        answers.proxyEnabled = true;
        answers.trusted = true;
    });
    stage.open();
    stage.model->status().refresh();
    (void)QTest::qWaitFor([&] { return stage.model->system().certificateTrusted(); }, 3000);
    Stage::settle();
}

// The Proxy menu pulled down from the menu bar, with the system proxy on (its item reads
// "Disable …"), or in the store build (the item disabled).
void proxyMenu(Stage& stage, bool sandboxed)
{
    stage.setup.sandboxed = sandboxed;
    stage.setup.setup->change(
        [&](qgtest::FakeSetupActions::Answers& answers) { answers.proxyEnabled = !sandboxed; });
    stage.open();
    stage.model->status().refresh();
    (void)QTest::qWaitFor([&] { return stage.model->system().enabled() == !sandboxed; }, 3000);
    QMenuBar* bar = stage.app->window().menuBar();
    const QRect item = bar->actionGeometry(stage.app->proxyMenu()->menuAction());
    stage.app->proxyMenu()->popup(bar->mapToGlobal(item.bottomLeft()));
    Stage::settle();
}

} // namespace

std::vector<Scene> frameScenes()
{
    return {
        {"traffic-empty", [](Stage& s) { showSection(s, qg::SidebarItem::traffic); }},
        {"focus", [](Stage& s) { showSection(s, qg::SidebarItem::focus); }},
        {"mocks", [](Stage& s) { showSection(s, qg::SidebarItem::mocks); }},
        {"setup", [](Stage& s) { showSection(s, qg::SidebarItem::setup); }},
        {"footer-all-on", footerAllOn},
        {"startup-alert", startupAlert},
        {"proxy-menu", [](Stage& s) { proxyMenu(s, false); }},
        {"proxy-menu-store-build", [](Stage& s) { proxyMenu(s, true); }},
    };
}

} // namespace qgshot
