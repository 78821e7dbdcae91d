/*
 * Drives the mocks view with clicks, keys and direct widget edits, then checks that the model, the
 * rule list and the open editor agree. Most tests build a Fixture, which fills a real model before
 * making the view on it, act through the widgets, and read the result back from the model's rule
 * list, the one state that the list rows, the editor and the active count all reflect. The last
 * functional test goes further, sending a request through the running proxy and reading the saved
 * state back from disk.
 */
#include "Views/mocks/MocksView.h"

#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "SectionScenes.h"
#include "Views/common/MockEditing.h"
#include "Views/mocks/MockEditor.h"
#include "Views/mocks/MockRuleDelegate.h"
#include "Views/mocks/models/MockRuleListModel.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// Fields other than the name and the switch keep the defaults of MockEditing::newRule(). Tests
// rely on them: editReachesProxyAndDisk expects the untouched status to be 200. Rules are looked
// up by id, so two rules made here must not share one.
MockRule rule(const std::string& name, bool enabled = true)
{
    MockRule r = MockEditing::newRule();
    r.name = name;
    r.isEnabled = enabled;
    return r;
}

// Keeps the model's order, so a comparison checks the position of the rules as well as which ones
// are left.
std::vector<std::string> names(const Mocks& mocks)
{
    std::vector<std::string> result;
    for (const MockRule& r : mocks.mockRules())
        result.push_back(r.name);
    return result;
}

// The text must match exactly. Callers trigger the result without checking it, so the label they
// pass has to be one the menu really offers.
QAction* action(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

} // namespace

// The Mocks section on a real model over a scratch data folder.
class MocksViewTest final : public QObject
{
    Q_OBJECT

  private:
    // Members are destroyed in reverse order: the tester goes before the view whose model it
    // watches, and the view before the AppModel it was built on. Keep this order when adding
    // members.
    struct Fixture
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<MocksView> view;
        std::unique_ptr<QAbstractItemModelTester> tester;

        // `selected` is a row in `rules`, not an id, and is not range-checked, so it must be below
        // the number of rules. Without it nothing is selected.
        explicit Fixture(std::vector<MockRule> rules = {}, std::optional<int> selected = {})
        {
            model = setup.makeModel();
            // Rules and selection are set before the view exists, so the view has to pick up a
            // state that is already there rather than wait for a change signal.
            model->mocks().setMockRules(rules);
            if (selected)
                model->mocks().setSelectedMockID(rules[static_cast<std::size_t>(*selected)].id);
            view = std::make_unique<MocksView>(*model);
            // In Fatal mode the tester aborts the program as soon as the rule model breaks the
            // item model contract, for example with wrong insert or remove notifications, even in
            // a test that checks something else.
            tester = std::make_unique<QAbstractItemModelTester>(
                view->ruleModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
            view->resize(1000, 700);
        }
        // Null while no rule is selected.
        MockEditor* editor() const { return view->editor(); }
        // Finds the model's copy of the rule being edited, so a check through it proves that the
        // edit left the widgets. Needs an open editor. The result refers into the model's list and
        // can dangle once the list is assigned again, so call this anew after each edit.
        const MockRule& shown() const
        {
            for (const MockRule& r : model->mocks().mockRules()) {
                if (r.id == editor()->ruleId())
                    return r;
            }
            // qFatal does not return, which is why no value is needed here.
            qFatal("no rule in the editor");
        }
    };

  private slots:
    // Qt Test runs this slot once before the tests, so the scheme is in place before the first
    // view is built.
    void initTestCase() { scenes::useScheme(false); }

    void rowsShowTheirTexts()
    {
        // The empty name and pattern are stored as they are; the texts expected below for row 0
        // come from the list model, not from the rule.
        MockRule blank = rule("");
        blank.urlPattern.clear();
        MockRule named = rule("Users", false);
        named.method = "GET";
        named.urlPattern = "*/v1/users";
        named.statusCode = 404;
        Fixture f({blank, named});
        MockRuleListModel* rows = f.view->ruleModel();
        QCOMPARE(rows->rowCount(), 2);
        QCOMPARE(rows->index(0).data().toString(), QStringLiteral("Untitled mock"));
        QCOMPARE(rows->index(0).data(MockRuleListModel::PatternRole).toString(),
                 QStringLiteral("No URL pattern"));
        QCOMPARE(rows->index(1).data().toString(), QStringLiteral("Users"));
        QCOMPARE(rows->index(1).data(MockRuleListModel::MethodRole).toString(),
                 QStringLiteral("GET"));
        QCOMPARE(rows->index(1).data(MockRuleListModel::StatusRole).toString(),
                 QStringLiteral("404"));
        QCOMPARE(rows->index(1).data(MockRuleListModel::EnabledRole).toBool(), false);
        // Only `blank` is switched on, so one of the two rules counts.
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("1 active"));
    }

    // The count follows every change of the rules, switches included.
    void activeCountFollows()
    {
        Fixture f;
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("0 active"));
        f.view->show();
        // Each click adds a rule that starts enabled, hence two active below.
        QTest::mouseClick(f.view->addButton(), Qt::LeftButton);
        QTest::mouseClick(f.view->addButton(), Qt::LeftButton);
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("2 active"));
        // The row's switch turns the rule off in place.
        QListView* list = f.view->ruleList();
        // The row's rectangle is used for a real click, so the window has to be on screen and laid
        // out first.
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        const QRect row = list->visualRect(f.view->ruleModel()->index(1));
        // Item views take mouse events on their viewport, and visualRect is in viewport
        // coordinates too. The delegate itself says where it paints the switch, so the click
        // follows a change of its layout.
        QTest::mouseClick(
            list->viewport(), Qt::LeftButton, {}, MockRuleDelegate::switchRect(row).center());
        QCOMPARE(f.model->mocks().mockRules()[1].isEnabled, false);
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("1 active"));
        QCOMPARE(f.view->ruleModel()->index(1).data(MockRuleListModel::EnabledRole).toBool(),
                 false);
    }

    void placeholderAndNewMock()
    {
        Fixture f;
        QVERIFY(!f.view->editor());
        QVERIFY(!f.view->removeButton()->isEnabled());
        // Looked up by object name, so renaming the object breaks this test even if the button
        // looks the same.
        auto* button =
            f.view->placeholder()->findChild<QPushButton*>(QStringLiteral("newMockButton"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("New Mock"));
        // One click has to do everything checked below: add the rule, select it, open its editor,
        // make its row current and enable the remove button.
        button->click();
        QCOMPARE(f.model->mocks().mockRules().size(), std::size_t(1));
        QVERIFY(f.editor());
        QCOMPARE(f.editor()->ruleId(), f.model->mocks().mockRules().front().id);
        QCOMPARE(f.view->ruleList()->currentIndex().row(), 0);
        QVERIFY(f.view->removeButton()->isEnabled());
        QCOMPARE(f.model->selection(), SidebarItem::mocks);
    }

    // The start is always A, B, C, with B switched off. A copy goes to the top and becomes the
    // selection, whichever row was clicked. Deleting the selected B selects A; deleting another
    // row leaves the selection on its rule. A `selected` of -1 means no selection.
    void contextMenu_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("selected"); // row selected before
        QTest::addColumn<int>("clicked");  // row whose menu is used
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("selectedAfter"); // empty: none
        QTest::newRow("duplicate the selected row")
            << "Duplicate" << 1 << 1 << QStringList{"B copy", "A", "B", "C"} << "B copy";
        QTest::newRow("duplicate another row")
            << "Duplicate" << 0 << 2 << QStringList{"C copy", "A", "B", "C"} << "C copy";
        QTest::newRow("delete the selected row")
            << "Delete" << 1 << 1 << QStringList{"A", "C"} << "A";
        QTest::newRow("delete another row") << "Delete" << 2 << 0 << QStringList{"B", "C"} << "C";
        QTest::newRow("delete with nothing selected")
            << "Delete" << -1 << 1 << QStringList{"A", "C"} << "";
    }
    void contextMenu()
    {
        QFETCH(QString, choice);
        QFETCH(int, selected);
        QFETCH(int, clicked);
        QFETCH(QStringList, after);
        QFETCH(QString, selectedAfter);
        const std::vector<MockRule> rules{rule("A"), rule("B", false), rule("C")};
        Fixture f(rules, selected >= 0 ? std::optional<int>(selected) : std::nullopt);
        // The menu gets no parent, so the unique_ptr is its only owner.
        std::unique_ptr<QMenu> menu(
            f.view->contextMenu(f.view->ruleModel()->index(clicked), nullptr));
        QStringList offered;
        for (QAction* a : menu->actions())
            offered << a->text();
        QCOMPARE(offered, (QStringList{"Duplicate", "Delete"}));

        // Created after the fixture, so the assignment that filled the model is not counted.
        // Duplicate and Delete must each change the rules in a single assignment.
        QSignalSpy assignments(&f.model->mocks(), &Mocks::mockRulesChanged);
        action(menu.get(), choice)->trigger();
        QCOMPARE(assignments.count(), 1);
        QStringList shown;
        for (const std::string& n : names(f.model->mocks()))
            shown << QString::fromStdString(n);
        QCOMPARE(shown, after);
        if (choice == QLatin1String("Duplicate")) {
            const MockRule& copy = f.model->mocks().mockRules().front();
            const MockRule& original = rules[static_cast<std::size_t>(clicked)];
            QVERIFY(copy.id != original.id);
            // With the id and name put back, the copy must equal the original in every compared
            // field. Row B is disabled, so duplicating it also shows that the switch state is
            // carried over and not reset to on.
            MockRule same = copy;
            same.id = original.id;
            same.name = original.name;
            QVERIFY(same == original);
        }
        if (selectedAfter.isEmpty()) {
            QVERIFY(!f.model->mocks().selectedMockID());
            QVERIFY(!f.editor());
        } else {
            QVERIFY(f.editor());
            QCOMPARE(QString::fromStdString(f.shown().name), selectedAfter);
            // The current row has to follow the id, not the old position. In "delete another row"
            // C is selected at row 2; once A is gone it must be current at row 1.
            const int row = f.view->ruleModel()->row(*f.model->mocks().selectedMockID());
            QCOMPARE(f.view->ruleList()->currentIndex().row(), row);
        }
    }

    // The menu key opens the current row's menu; its "Delete" removes that row.
    void contextMenuFromTheKeyboard()
    {
        Fixture f({rule("A"), rule("B"), rule("C")}, 1);
        f.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        QListView* list = f.view->ruleList();
        // The position lies in the list's top left corner, away from the current row B. That B is
        // the one deleted shows that the position is ignored for a keyboard request.
        QContextMenuEvent request(
            QContextMenuEvent::Keyboard, QPoint(1, 1), list->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(list, &request);
        // sendEvent returns only when the event is handled, so the menu must open without a nested
        // event loop; otherwise the test would hang before this line.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        action(menu, QStringLiteral("Delete"))->trigger();
        // Triggering an action from code does not close the menu. It is closed by hand so that the
        // next activePopupWidget() finds the new menu and not this one.
        menu->close();
        QCOMPARE(names(f.model->mocks()), (std::vector<std::string>{"A", "C"}));

        // A right-click means the row under the pointer, whichever is current.
        const QPoint onC = list->visualRect(f.view->ruleModel()->index(1)).center();
        // Mouse requests go to the viewport, in its coordinates. B is gone by now, so index 1 is
        // C.
        QContextMenuEvent click(QContextMenuEvent::Mouse, onC, list->viewport()->mapToGlobal(onC));
        QApplication::sendEvent(list->viewport(), &click);
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        action(menu, QStringLiteral("Duplicate"))->trigger();
        menu->close();
        QCOMPARE(names(f.model->mocks()), (std::vector<std::string>{"C copy", "A", "C"}));
    }

    void minusDeletesTheSelected()
    {
        Fixture f({rule("A"), rule("B")}, 1);
        // Removing B moves the selection to A, so the second click below has a rule to delete and
        // empties the list.
        f.view->removeButton()->click();
        QCOMPARE(names(f.model->mocks()), (std::vector<std::string>{"A"}));
        QCOMPARE(QString::fromStdString(f.shown().name), QStringLiteral("A"));
        f.view->removeButton()->click();
        QVERIFY(f.model->mocks().mockRules().empty());
        QVERIFY(!f.editor());
        QVERIFY(!f.view->removeButton()->isEnabled());
    }

    // Selecting a row opens a new editor on that rule; the model's selection follows.
    void selectionBuildsTheEditor()
    {
        Fixture f({rule("A"), rule("B")}, 0);
        // Kept only to compare addresses. The old editor may be gone after the selection changes,
        // so it must not be dereferenced.
        MockEditor* first = f.editor();
        f.view->ruleList()->setCurrentIndex(f.view->ruleModel()->index(1));
        QCOMPARE(*f.model->mocks().selectedMockID(), f.model->mocks().mockRules()[1].id);
        QVERIFY(f.editor() && f.editor() != first);
        QCOMPARE(f.editor()->ruleId(), f.model->mocks().mockRules()[1].id);
    }

    // The rule starts at 201, so a rejected text shows as 201 with its phrase "Created". Values
    // just outside the accepted codes, 99 and 600, are rejected like letters.
    void statusField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("404") << "404" << 404 << "Not Found";
        QTest::newRow("418 has no phrase") << "418" << 418 << "";
        QTest::newRow("0404") << "0404" << 404 << "Not Found";
        QTest::newRow("letters keep the code") << "abc" << 201 << "Created";
        QTest::newRow("99 keeps the code") << "99" << 201 << "Created";
        QTest::newRow("600 keeps the code") << "600" << 201 << "Created";
    }
    void statusField()
    {
        QFETCH(QString, typed);
        QFETCH(int, code);
        QFETCH(QString, reason);
        MockRule r = rule("A");
        r.statusCode = 201;
        Fixture f({r}, 0);
        QCOMPARE(f.editor()->statusField()->text(), QStringLiteral("201"));
        // Clearing also changes the text, but an empty field must leave the code alone: the "abc"
        // row still expects 201 afterwards.
        f.editor()->statusField()->clear();
        // Keys arrive one at a time, so unfinished numbers pass through too. For "404" the texts
        // "4" and "40" are below the range and keep 201, and the third key stores 404.
        QTest::keyClicks(f.editor()->statusField(), typed);
        QCOMPARE(f.shown().statusCode, code);
        QCOMPARE(f.editor()->reasonLabel()->text(), reason);
        // The field is not rewritten while typing: "0404" stores 404 but stays "0404" on screen.
        QCOMPARE(f.editor()->statusField()->text(), typed);
    }

    // Every keystroke is one assignment of the whole list; the proxy state has it at once.
    void nameEditsAssignOncePerKeystroke()
    {
        Fixture f({rule("")}, 0);
        // Starts after the fixture's own assignment, so the three signals are those of the keys a,
        // b and c.
        QSignalSpy assignments(&f.model->mocks(), &Mocks::mockRulesChanged);
        QTest::keyClicks(f.editor()->nameField(), QStringLiteral("abc"));
        QCOMPARE(assignments.count(), 3);
        QCOMPARE(f.shown().name, std::string("abc"));
        QCOMPARE(f.model->state()->mockRules().front().name, std::string("abc"));
        QCOMPARE(f.view->ruleModel()->index(0).data().toString(), QStringLiteral("abc"));
    }

    void methodAndEnabled()
    {
        Fixture f({rule("A")}, 0);
        QComboBox* picker = f.editor()->methodPicker();
        QStringList choices;
        for (int i = 0; i < picker->count(); ++i)
            choices << picker->itemText(i);
        QCOMPARE(choices,
                 (QStringList{"ANY", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}));
        // Counting from ANY at 0, index 5 is DELETE. QComboBox emits activated only when the user
        // picks an item, not for setCurrentIndex, so the signal is sent by hand.
        picker->setCurrentIndex(5);
        Q_EMIT picker->activated(5);
        QCOMPARE(f.shown().method, std::string("DELETE"));
        f.editor()->enabledSwitch()->click();
        QCOMPARE(f.shown().isEnabled, false);
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("0 active"));
    }

    // The rule starts at 1500 ms. Text is read and shown by the rules of the locale: "2.500" is
    // 2500 in German, while "2,5" is a fraction there, so 1500 stays and is shown again as
    // "1.500".
    void delayField_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qlonglong>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("en grouped") << "en_US"
                                    << "2,500" << 2500LL << "2,500";
        QTest::newRow("en plain") << "en_US"
                                  << "2500" << 2500LL << "2,500";
        QTest::newRow("de grouped") << "de_DE"
                                    << "2.500" << 2500LL << "2.500";
        QTest::newRow("de bad text keeps the value") << "de_DE"
                                                     << "2,5" << 1500LL << "1.500";
        QTest::newRow("negative stored as typed") << "en_US"
                                                  << "-5" << -5LL << "-5";
    }
    void delayField()
    {
        QFETCH(QString, locale);
        QFETCH(QString, typed);
        QFETCH(qlonglong, stored);
        QFETCH(QString, shown);
        // A default-constructed QLocale is the current default, kept here to be put back at the
        // end.
        const QLocale before;
        // Has to come before the fixture, so that the editor is built under the tested locale.
        QLocale::setDefault(QLocale(locale));
        MockRule r = rule("A");
        r.delayMilliseconds = 1500;
        Fixture f({r}, 0);
        QLineEdit* delay = f.editor()->delayField();
        // Selects the old text so that the first key replaces it instead of adding to it.
        delay->selectAll();
        QTest::keyClicks(delay, typed);
        // Typing alone commits nothing; Return does.
        QCOMPARE(f.shown().delayMilliseconds, 1500);
        QTest::keyClick(delay, Qt::Key_Return);
        QCOMPARE(f.shown().delayMilliseconds, stored);
        QCOMPARE(delay->text(), shown);
        QLocale::setDefault(before);
    }

    // The button is enabled only for a body that can be formatted. In the "open object" row the
    // raw string ends at the closing parenthesis, so the body is {"a":1 with its brace missing.
    void formatJson_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("formatted");
        QTest::newRow("one-line object")
            << R"({"a":1,"b":[true,null]})" << true
            << "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}";
        QTest::newRow("no brace or bracket") << "plain text" << false << "";
        QTest::newRow("open object") << R"({"a":1)" << false << "";
        QTest::newRow("empty") << "" << false << "";
    }
    void formatJson()
    {
        QFETCH(QString, body);
        QFETCH(bool, enabled);
        QFETCH(QString, formatted);
        Fixture f({rule("A")}, 0);
        // Text set from code takes the same path to the model as typed text, which the next check
        // proves.
        f.editor()->bodyEditor()->setPlainText(body);
        QCOMPARE(f.shown().body, body.toStdString());
        QCOMPARE(f.editor()->formatJsonButton()->isEnabled(), enabled);
        if (!enabled)
            return;
        // Formatting must reach both sides: the stored body and the text on screen.
        f.editor()->formatJsonButton()->click();
        QCOMPARE(QString::fromStdString(f.shown().body), formatted);
        QCOMPARE(f.editor()->bodyEditor()->toPlainText(), formatted);
    }

    // Opening the editor writes the headers as text and parses them back once.
    void headersNormalisedOnOpen_data()
    {
        // Each header becomes a line "name: value", which is parsed by splitting at the first
        // colon and trimming both parts. So {"a:b", "c"} is written as "a:b: c" and read back as
        // name "a" with value "b: c". A line without a name is dropped, but an empty value is
        // kept.
        QTest::addColumn<HeaderList>("stored");
        QTest::addColumn<QString>("text");
        QTest::addColumn<HeaderList>("after");
        QTest::newRow("empty value kept")
            << HeaderList{{"X-Empty", ""}} << "X-Empty: " << HeaderList{{"X-Empty", ""}};
        QTest::newRow("name with a colon is split")
            << HeaderList{{"a:b", "c"}} << "a:b: c" << HeaderList{{"a", "b: c"}};
        QTest::newRow("spaces around the name trimmed")
            << HeaderList{{" X-Pad ", " v "}} << " X-Pad :  v " << HeaderList{{"X-Pad", "v"}};
        QTest::newRow("empty name dropped")
            << HeaderList{{"", "v"}, {"A", "1"}} << ": v\nA: 1" << HeaderList{{"A", "1"}};
        QTest::newRow("no headers") << HeaderList{} << "" << HeaderList{};
    }
    void headersNormalisedOnOpen()
    {
        QFETCH(HeaderList, stored);
        QFETCH(QString, text);
        QFETCH(HeaderList, after);
        MockRule r = rule("A");
        r.headers = stored;
        Fixture f({r}, 0);
        // The text stays as first written from the stored headers; only the rule in the model
        // takes the parsed form.
        QCOMPARE(f.editor()->headersText(), text);
        QCOMPARE(f.editor()->headersEditor()->toPlainText(), text);
        QCOMPARE(f.shown().headers, after);
    }

    void headersEditedLineByLine()
    {
        Fixture f({rule("A")}, 0);
        QPlainTextEdit* headers = f.editor()->headersEditor();
        // The middle line has no colon, so it gives no header, and the lines around it are still
        // stored.
        headers->setPlainText(QStringLiteral("Content-Type: text/plain\nbroken line\nX-A: 1"));
        QCOMPARE(f.shown().headers, (HeaderList{{"Content-Type", "text/plain"}, {"X-A", "1"}}));
        // The unusable line stays visible until the editor is rebuilt.
        QVERIFY(headers->toPlainText().contains(QStringLiteral("broken line")));
    }

    // The whole road: an edit in the editor, curl through the running proxy gets the edited
    // answer, and the state file holds the edit once the save delay has passed.
    void editReachesProxyAndDisk()
    {
        // Fixture is not used here, because the state file has to be written before the model that
        // reads it is made.
        ModelSetup setup;
        // Port 0 lets the system choose a free port, so the real one has to be asked for once the
        // proxy is running.
        setup.writeState(configurationOnPort(0));
        auto model = setup.makeModel();
        QTRY_VERIFY_WITH_TIMEOUT(model->proxy().isRunning(), 5000);
        const auto port = model->server()->boundPort();
        QVERIFY(port && *port != 0);

        MockRule r = rule("Users");
        // The star at the end has to cover the rest of the address, here "7?full=1" in the request
        // below.
        r.urlPattern = "http://api.example.com/v1/users/*";
        model->mocks().setMockRules({r});
        model->mocks().setSelectedMockID(r.id);
        QSignalSpy saved(&model->settings(), &Settings::saved);
        // Waiting for this first save puts the original status, 200, on disk. Without it the later
        // check that the edit is not yet written would have nothing to compare with.
        QVERIFY(saved.wait(2000)); // the rule itself is on disk
        MocksView view(*model);
        MockEditor* editor = view.editor();
        QVERIFY(editor);
        editor->statusField()->clear();
        QTest::keyClicks(editor->statusField(), QStringLiteral("418"));
        editor->bodyEditor()->setPlainText(QStringLiteral("{\"edited\":true}"));
        // Drops the first save from the spy, so that it holds only what comes after the edits.
        saved.clear();

        QProcess curl;
        // -i puts the status line and headers into the output that is checked below, and -x sends
        // the request through the proxy. curl gives up after 5 seconds, well within the 10 the
        // test waits.
        curl.start(QStringLiteral("/usr/bin/curl"),
                   {QStringLiteral("-s"),
                    QStringLiteral("-i"),
                    QStringLiteral("--max-time"),
                    QStringLiteral("5"),
                    QStringLiteral("-x"),
                    QStringLiteral("http://127.0.0.1:%1").arg(*port),
                    QStringLiteral("http://api.example.com/v1/users/7?full=1")});
        // This wait does not run the main thread's event loop, so the proxy has to answer without
        // it.
        QVERIFY(curl.waitForFinished(10000));
        const QString answer = QString::fromUtf8(curl.readAllStandardOutput());
        QVERIFY2(answer.startsWith(QStringLiteral("HTTP/1.1 418")), qPrintable(answer));
        QVERIFY2(answer.contains(QStringLiteral("X-Quillgate-Mock: Users")), qPrintable(answer));
        QVERIFY2(answer.endsWith(QStringLiteral("{\"edited\":true}")), qPrintable(answer));

        // Not yet written right after the edit; written once the save delay is over.
        QCOMPARE(setup.readState()->mockRules.front().statusCode, 200);
        // Counts only a signal that arrives during the wait, so the save must still be pending at
        // this point.
        QVERIFY(saved.wait(2000));
        const auto state = setup.readState();
        QVERIFY(state);
        QCOMPARE(state->mockRules.size(), std::size_t(1));
        QCOMPARE(state->mockRules.front().statusCode, 418);
        QCOMPARE(state->mockRules.front().body, std::string("{\"edited\":true}"));
    }

    // Qt Test calls this slot for the rows and then screenshots() once for each of them, so both
    // must be given the same list of scenes.
    void screenshots_data() { scenes::addRows(scenes::mocksScenes()); }
    void screenshots() { scenes::shootRow(scenes::mocksScenes()); }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it, as the
// next line does; without that the Q_OBJECT code would be missing at link time.
QTEST_MAIN(MocksViewTest)
#include "MocksViewTest.moc"
