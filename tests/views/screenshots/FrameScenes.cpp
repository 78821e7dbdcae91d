#include "App/AppModel.h"
#include "Scenes.h"
#include "Views/frame/ContentView.h"
#include "Views/frame/StatusFooter.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolTip>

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

// The certificate trusted by the browsers but not by system tools: the footer's partial row.
void footerPartlyTrusted(Stage& stage)
{
    stage.setup.setup->change([](qgtest::FakeSetupActions::Answers& answers) {
        answers.trustStores =
            qg::TrustReport{{"Chromium and Chrome", true}, {"system tools", false}};
    });
    stage.open();
    stage.model->status().refresh();
    (void)QTest::qWaitFor([&] { return !stage.model->system().certificateTrust().empty(); }, 3000);
    Stage::settle();
    // The row's tooltip, as hovering it shows it.
    for (QLabel* label : stage.app->window().statusFooter()->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Certificate partly trusted"))
            QToolTip::showText(label->mapToGlobal(QPoint(8, -4)), label->toolTip(), label);
    }
    Stage::settle();
}

// A taken port typed into Setup while running: the proxy stays on its port, the card says why
// under the field, which keeps the typed number. With the alert (as it first appears) or after
// it was dismissed.
void setupPortRefused(Stage& stage, bool dismissAlert)
{
    static qgtest::PortBlocker blocker;
    stage.open();
    stage.model->setSelection(qg::SidebarItem::setup);
    Stage::settle();
    auto* field = stage.app->window().findChild<QLineEdit*>(QStringLiteral("portField"));
    if (!field)
        return;
    field->setText(QString::number(blocker.port()));
    QTest::keyClick(field, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return stage.model->proxy().portRefusal().has_value(); }, 3000);
    if (dismissAlert)
        stage.model->proxy().dismissStartupError();
    Stage::settle(300);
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
        {"footer-partly-trusted", footerPartlyTrusted},
        {"setup-port-refused", [](Stage& s) { setupPortRefused(s, true); }},
        {"setup-port-refused-alert", [](Stage& s) { setupPortRefused(s, false); }},
        {"startup-alert", startupAlert},
        {"proxy-menu", [](Stage& s) { proxyMenu(s, false); }},
        {"proxy-menu-store-build", [](Stage& s) { proxyMenu(s, true); }},
    };
}

} // namespace qgshot
