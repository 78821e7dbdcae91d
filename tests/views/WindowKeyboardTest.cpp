// The window from the keyboard and through assistive technology's actions: the sidebar switches
// sections however a row is chosen, and the controls a mouse user clicks can be reached by Tab.

#include "AppModelFixture.h"
#include "Shell/QuillgateApp.h"
#include "Views/focus/FocusContent.h"
#include "Views/focus/FocusView.h"
#include "Views/frame/ContentView.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// How a sidebar row gets chosen.
enum class Choice {
    toggleAction, // the row's own action, as a reader's "activate" sends it
    selectRow,    // the list's table interface, as a reader's selection call sends it
    arrowKey,     // Down from the row above
};

struct Window
{
    ModelSetup setup;
    std::unique_ptr<AppModel> model = setup.makeModel();
    std::unique_ptr<QuillgateApp> app = std::make_unique<QuillgateApp>(*model);

    ~Window()
    {
        app.reset();
        model.reset();
    }
    ContentView& window() { return app->window(); }
    bool showActive()
    {
        app->show();
        QApplication::setActiveWindow(&window());
        return QTest::qWaitForWindowActive(&window());
    }
    QStringList selectedRows() const
    {
        QStringList rows;
        for (QListWidgetItem* item : app->window().sidebar()->selectedItems())
            rows << item->text();
        return rows;
    }
    // Tab from the focused widget until target has the focus; false when the chain comes round
    // without reaching it.
    bool tabTo(QWidget* target)
    {
        for (int press = 0; press < 200 && QApplication::focusWidget() != target; ++press)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget() == target;
    }
};

} // namespace

Q_DECLARE_METATYPE(Choice)
Q_DECLARE_METATYPE(qg::SidebarItem)

class WindowKeyboardTest final : public QObject
{
    Q_OBJECT

  private slots:
    void sidebarChoiceSwitchesSection_data()
    {
        QTest::addColumn<Choice>("choice");
        QTest::addColumn<int>("row");
        QTest::addColumn<SidebarItem>("section");
        QTest::addColumn<QString>("title");
        QTest::newRow("toggle action on Focus")
            << Choice::toggleAction << 1 << SidebarItem::focus << QStringLiteral("Focus");
        QTest::newRow("toggle action on Setup")
            << Choice::toggleAction << 3 << SidebarItem::setup << QStringLiteral("Setup");
        QTest::newRow("select row Mocks")
            << Choice::selectRow << 2 << SidebarItem::mocks << QStringLiteral("Mocks");
        QTest::newRow("arrow down to Focus")
            << Choice::arrowKey << 1 << SidebarItem::focus << QStringLiteral("Focus");
    }
    // One row stays selected, and it is the section on screen.
    void sidebarChoiceSwitchesSection()
    {
        QFETCH(Choice, choice);
        QFETCH(int, row);
        QFETCH(SidebarItem, section);
        QFETCH(QString, title);
        Window w;
        QVERIFY(w.showActive());
        QListWidget* sidebar = w.window().sidebar();
        QCOMPARE(w.selectedRows(), QStringList{QStringLiteral("Traffic")});
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(sidebar);
        QVERIFY(list && list->tableInterface());
        switch (choice) {
        case Choice::toggleAction: {
            QAccessibleInterface* cell = list->tableInterface()->cellAt(row, 0);
            QVERIFY(cell && cell->actionInterface());
            QVERIFY(cell->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::toggleAction()));
            cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            break;
        }
        case Choice::selectRow:
            QVERIFY(list->tableInterface()->selectRow(row));
            break;
        case Choice::arrowKey:
            sidebar->setFocus();
            sidebar->setCurrentRow(row - 1);
            QTest::keyClick(sidebar, Qt::Key_Down);
            break;
        }
        QCOMPARE(w.model->selection(), section);
        QCOMPARE(w.selectedRows(), QStringList{title});
        QCOMPARE(sidebar->currentRow(), row);
        QCOMPARE(w.window().sectionView()->windowTitle().section(QLatin1Char(' '), 0, 0), title);

        // The row on screen toggled again stays the one selected: a section cannot be
        // deselected into nothing.
        if (choice == Choice::toggleAction) {
            list->tableInterface()->cellAt(row, 0)->actionInterface()->doAction(
                QAccessibleActionInterface::toggleAction());
            QCOMPARE(w.model->selection(), section);
            QCOMPARE(w.selectedRows(), QStringList{title});
        }
    }

    // The toolbar's only command is in the Tab chain, however far round it lies.
    void startStopTakesTabFocus()
    {
        Window w;
        QVERIFY(w.showActive());
        QWidget* button =
            w.window().findChild<QToolBar*>()->widgetForAction(w.window().startStopAction());
        QVERIFY(button);
        w.window().sidebar()->setFocus();
        QVERIFY(w.tabTo(button));
        QTRY_VERIFY(w.model->proxy().isRunning());
        QTest::keyClick(button, Qt::Key_Space);
        QTRY_VERIFY(!w.model->proxy().isRunning());
    }

    // A control reached by Tab looks different from its neighbours: the flat buttons draw no
    // focus of their own.
    void focusIsVisible()
    {
        Window w;
        w.model->settings().addFocusHost(QStringLiteral("a.example"));
        w.model->setSelection(SidebarItem::focus);
        QVERIFY(w.showActive());
        auto* view = qobject_cast<FocusView*>(w.window().sectionView());
        QListWidget* list = view->content()->focusList();
        QWidget* startStop =
            w.window().findChild<QToolBar*>()->widgetForAction(w.window().startStopAction());
        for (QWidget* button :
             {static_cast<QWidget*>(list->itemWidget(list->item(0))->findChild<QToolButton*>()),
              startStop}) {
            view->content()->hostField()->setFocus();
            const QImage unfocused = button->grab().toImage();
            button->setFocus(Qt::TabFocusReason);
            QVERIFY(button->hasFocus());
            QVERIFY2(button->grab().toImage() != unfocused, qPrintable(button->accessibleName()));
        }
    }

    // From the host field Tab reaches each row's "Remove" in row order; Space removes that host,
    // and the focus goes to the button of the row now in its place, then back to the field.
    void focusRowsRemovedByKeyboard()
    {
        Window w;
        w.model->settings().addFocusHost(QStringLiteral("a.example"));
        w.model->settings().addFocusHost(QStringLiteral("b.example"));
        w.model->setSelection(SidebarItem::focus);
        QVERIFY(w.showActive());
        auto* view = qobject_cast<FocusView*>(w.window().sectionView());
        QVERIFY(view);
        QListWidget* list = view->content()->focusList();
        const auto removeOf = [list](int row) {
            return list->itemWidget(list->item(row))->findChild<QToolButton*>();
        };
        view->content()->hostField()->setFocus();
        QTest::keyClick(view->content()->hostField(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), removeOf(0));
        QCOMPARE(removeOf(0)->accessibleName(), QStringLiteral("Remove a.example"));
        QTest::keyClick(removeOf(0), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), removeOf(1));
        QTest::keyClick(removeOf(1), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), view->content()->focusedOnlyChoice());

        QTest::keyClick(view->content()->focusedOnlyChoice(), Qt::Key_Backtab);
        QTest::keyClick(removeOf(1), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), removeOf(0));
        QTest::keyClick(removeOf(0), Qt::Key_Space);
        QCOMPARE(w.model->settings().configuration().focusHosts,
                 std::vector<std::string>{"b.example"});
        QCOMPARE(QApplication::focusWidget(), removeOf(0));
        QCOMPARE(removeOf(0)->accessibleName(), QStringLiteral("Remove b.example"));
        QTest::keyClick(removeOf(0), Qt::Key_Space);
        QVERIFY(w.model->settings().configuration().focusHosts.empty());
        QCOMPARE(QApplication::focusWidget(), view->content()->hostField());
    }
};

QTEST_MAIN(WindowKeyboardTest)
#include "WindowKeyboardTest.moc"
