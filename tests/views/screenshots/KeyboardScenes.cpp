#include "App/AppModel.h"
#include "DetailScenes.h"
#include "Scenes.h"
#include "TrafficScenes.h"
#include "Views/detail/KeyValueSection.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/focus/FocusContent.h"
#include "Views/focus/FocusView.h"
#include "Views/frame/ContentView.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficView.h"

#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextTable>
#include <QToolBar>
#include <QToolButton>

namespace qgshot {

namespace {

// The window active, so the control with the keyboard focus shows it.
void activate(Stage& stage)
{
    QApplication::setActiveWindow(&stage.app->window());
    Stage::settle(50);
}

qg::TrafficContent& traffic(Stage& stage)
{
    return *stage.app->window().findChild<qg::TrafficView*>()->content();
}

// A few hundred transactions, the table focused, then keys pressed in it.
void trafficKeys(Stage& stage, std::initializer_list<Qt::Key> keys)
{
    stage.open();
    qgtest::fillMixedTraffic(stage.model->session(), 300, 7);
    stage.model->setSelection(qg::SidebarItem::traffic);
    Stage::settle(200);
    activate(stage);
    QTableView& table = *traffic(stage).table();
    table.setFocus();
    for (Qt::Key key : keys) {
        QTest::keyClick(&table, key);
        Stage::settle(50);
    }
    Stage::settle(300);
}

} // namespace

std::vector<Scene> keyboardScenes()
{
    return {
        // Tab from the host field: the second row's "Remove" has the focus.
        {"keyboard-focus-remove",
         [](Stage& stage) {
             stage.open();
             for (const char* host : {"api.shop.example", "*.cdn.example", "auth.shop.example"})
                 stage.model->settings().addFocusHost(QString::fromLatin1(host));
             stage.model->setSelection(qg::SidebarItem::focus);
             Stage::settle(200);
             activate(stage);
             auto* view = stage.app->window().findChild<qg::FocusView*>();
             QListWidget* list = view->content()->focusList();
             list->itemWidget(list->item(1))
                 ->findChild<QToolButton*>()
                 ->setFocus(Qt::TabFocusReason);
             Stage::settle();
         }},
        // The toolbar's Start/Stop reached by Tab.
        {"keyboard-toolbar-focus",
         [](Stage& stage) {
             stage.open();
             activate(stage);
             qg::ContentView& window = stage.app->window();
             window.findChild<QToolBar*>()
                 ->widgetForAction(window.startStopAction())
                 ->setFocus(Qt::TabFocusReason);
             Stage::settle();
         }},
        // End: the last row selected and shown, its detail beside it.
        {"keyboard-traffic-end", [](Stage& stage) { trafficKeys(stage, {Qt::Key_End}); }},
        // Home, then Return: the first row's detail has the focus.
        {"keyboard-traffic-detail",
         [](Stage& stage) {
             trafficKeys(stage, {Qt::Key_Home, Qt::Key_Return});
         }},
        // The headers' menu over the second header of the selected transaction.
        {"keyboard-headers-menu",
         [](Stage& stage) {
             trafficKeys(stage, {});
             const qg::HTTPTransaction shown = qgtest::scenes::jsonResponse(400);
             stage.model->session().apply(qg::HTTPTransactionEvent::started(shown));
             stage.model->session().setSelectedID(shown.id);
             Stage::settle(300);
             qg::KeyValueSection* headers =
                 traffic(stage).detail()->messageView()->headersSection();
             auto* grid = qobject_cast<QTextEdit*>(headers->grid());
             QPoint at(grid->viewport()->width() / 2, 4);
             for (QTextFrame* frame : grid->document()->rootFrame()->childFrames()) {
                 if (auto* table = qobject_cast<QTextTable*>(frame); table && table->rows() > 1)
                     at = grid->cursorRect(table->cellAt(1, 1).firstCursorPosition()).center();
             }
             QMenu* menu = headers->contextMenuAt(at);
             menu->setAttribute(Qt::WA_DeleteOnClose);
             menu->popup(grid->viewport()->mapToGlobal(at));
             Stage::settle();
         }},
    };
}

} // namespace qgshot
