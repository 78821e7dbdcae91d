/*
 * Drives the rule list, its buttons, its row menu and the rule editor with simulated clicks and
 * keys, then reads the outcome from the model's rules and from the configuration snapshot. Every
 * test but the first builds a Fixture, which puts the view and a consistency checker over a fresh
 * model. Adding a rule also selects it and brings up the editor, so the tests add a rule before
 * they ask for the editor or its action rows. Changes are read straight after the input, so they
 * have to reach the snapshot without a delay.
 */
#include "Views/mocks/RewritesView.h"

#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"
#include "Views/mocks/MocksView.h"
#include "Views/mocks/RewriteEditor.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

// The Rewrites list and its editor on a real model over a scratch data folder: what the user
// does reaches the rules in force, and a pattern that does not compile is shown, not applied.
class RewritesViewTest final : public QObject
{
    Q_OBJECT

  private:
    // Members are destroyed in reverse order: the tester and the view go before the model they
    // refer to, and the scratch folder goes last. Keep this order when adding members.
    struct Fixture
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model;
        std::unique_ptr<RewritesView> view;
        std::unique_ptr<QAbstractItemModelTester> tester;

        Fixture()
        {
            model = setup.makeModel();
            view = std::make_unique<RewritesView>(*model);
            // Stays attached for the whole test; in Fatal mode a wrong row signal or index from
            // the list's model aborts the run at once.
            tester = std::make_unique<QAbstractItemModelTester>(
                view->ruleList()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
            view->resize(1100, 700);
        }
        // Takes the current snapshot on each call, so it shows the latest edit. Callers use the
        // reference at once and do not keep it across an edit; an index past the end throws.
        const RewriteRule& inForce(std::size_t i) const
        {
            return model->state()->configurationSnapshot()->rewriteRules.rules().at(i);
        }
    };

  private slots:
    void theMocksSectionHasARewritesTab()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        MocksView mocks(*model);
        auto* tabs = mocks.findChild<QTabWidget*>(QStringLiteral("mocksTabs"));
        QVERIFY(tabs);
        QCOMPARE(tabs->tabText(1), QStringLiteral("Rewrites"));
        QVERIFY(qobject_cast<RewritesView*>(tabs->widget(1)));
    }

    void addShowsTheEditorAndDeleteThePlaceholder()
    {
        Fixture f;
        QVERIFY(!f.view->editor());
        QVERIFY(!f.view->removeButton()->isEnabled());
        QCOMPARE(f.view->addButton()->accessibleName(), QStringLiteral("New Rewrite"));
        QTest::mouseClick(f.view->addButton(), Qt::LeftButton);
        QCOMPARE(f.view->ruleList()->model()->rowCount(), 1);
        QVERIFY(f.view->editor());
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("1 active"));
        QCOMPARE(f.view->ruleList()->currentIndex().row(), 0);
        QTest::mouseClick(f.view->removeButton(), Qt::LeftButton);
        QCOMPARE(f.view->ruleList()->model()->rowCount(), 0);
        // The view may drop the editor or keep it hidden. isHidden is asked because this window is
        // never shown, where isVisible would be false for the editor in either case.
        QVERIFY(!f.view->editor() || f.view->editor()->isHidden());
        QVERIFY(f.model->rewrites().rewriteRules().empty());
    }

    void editsReachTheRulesInForce()
    {
        Fixture f;
        f.model->rewrites().addRewrite();
        RewriteEditor* editor = f.view->editor();
        QVERIFY(editor);
        // Selecting first makes the typing replace the default name. The pattern field starts
        // empty and needs no such step.
        editor->nameField()->selectAll();
        QTest::keyClicks(editor->nameField(), QStringLiteral("Staging"));
        QTest::keyClicks(editor->patternField(), QStringLiteral("*/api/*"));
        editor->methodPicker()->setCurrentText(QStringLiteral("POST"));
        QCOMPARE(f.inForce(0).name, std::string("Staging"));
        QCOMPARE(f.inForce(0).urlPattern, std::string("*/api/*"));
        QCOMPARE(f.inForce(0).method, std::string("POST"));
        QTest::mouseClick(editor->enabledSwitch(), Qt::LeftButton);
        QVERIFY(!f.inForce(0).isEnabled);

        // The one action the new rule has is a header set; its fields are named for it.
        const auto& row = editor->actionRows().at(0);
        QCOMPARE(row.first->accessibleName(), QStringLiteral("Header name"));
        QCOMPARE(row.second->accessibleName(), QStringLiteral("Value"));
        row.second->selectAll();
        QTest::keyClicks(row.second, QStringLiteral("staging"));
        QCOMPARE(f.inForce(0).actions.at(0).value, std::string("staging"));

        QTest::mouseClick(editor->addActionButton(), Qt::LeftButton);
        QCOMPARE(editor->actionRows().size(), std::size_t(2));
        QCOMPARE(f.inForce(0).actions.size(), std::size_t(2));
        // The rows are asked for again instead of using row, which was taken before the list grew.
        QTest::mouseClick(editor->actionRows().at(0).remove, Qt::LeftButton);
        QCOMPARE(f.inForce(0).actions.size(), std::size_t(1));
        // The first action was removed, so this is the one just added: a new action starts as a
        // header set.
        QCOMPARE(f.inForce(0).actions.at(0).kind, RewriteAction::Kind::setResponseHeader);
    }

    void aPatternThatDoesNotCompileIsShownAndNotApplied()
    {
        Fixture f;
        f.model->rewrites().addRewrite();
        f.view->show();
        RewriteEditor* editor = f.view->editor();
        QComboBox* kind = editor->actionRows().at(0).kind;
        const int replace =
            kind->findData(static_cast<int>(RewriteAction::Kind::replaceResponseBody));
        kind->setCurrentIndex(replace);
        // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user,
        // so the test emits it itself.
        Q_EMIT kind->activated(replace);
        auto row = editor->actionRows().at(0);
        QCOMPARE(row.first->accessibleName(), QStringLiteral("Find"));
        QVERIFY(row.regex->isVisibleTo(editor));
        QTest::mouseClick(row.regex, Qt::LeftButton);
        // Each key is tried as a pattern: "i", "id" and "id=" compile, while from "id=(" to
        // "id=(\d+" the group is open, so four keys in a row leave the rule in force as it was.
        QTest::keyClicks(row.first, QStringLiteral("id=(\\d+"));
        QVERIFY(editor->errorLabel()->isVisibleTo(editor));
        // The message counts actions from 1, so row 0 is "Action 1".
        QCOMPARE(editor->errorLabel()->text(),
                 QStringLiteral("Action 1: Not a valid regular expression: missing ): id=(\\d+"));
        // In force: the last pattern typed that compiled ("id=(" on did not).
        QCOMPARE(f.inForce(0).actions.at(0).find, std::string("id="));
        QTest::keyClicks(row.first, QStringLiteral(")"));
        QVERIFY(!editor->errorLabel()->isVisibleTo(editor));
        QCOMPARE(f.inForce(0).actions.at(0).find, std::string("id=(\\d+)"));
        QVERIFY(f.inForce(0).actions.at(0).isRegex);
    }

    void theRowMenuDuplicatesAndDeletes()
    {
        Fixture f;
        f.model->rewrites().addRewrite();
        const Uuid original = f.model->rewrites().rewriteRules().at(0).id;
        const QModelIndex first = f.view->ruleList()->model()->index(0, 0);
        std::unique_ptr<QMenu> menu(f.view->contextMenu(first, nullptr));
        QCOMPARE(menu->actions().size(), 2);
        menu->actions().at(0)->trigger(); // Duplicate
        QCOMPARE(f.model->rewrites().rewriteRules().size(), std::size_t(2));
        QCOMPARE(f.inForce(1).name, std::string("New Rewrite copy"));
        QVERIFY(f.inForce(1).id != original);
        QCOMPARE(f.model->rewrites().selectedRewriteID(), std::optional(f.inForce(1).id));
        // The copy went in below the original, so the index for row 0 still points at the
        // original.
        std::unique_ptr<QMenu> again(f.view->contextMenu(first, nullptr));
        again->actions().at(1)->trigger(); // Delete
        QCOMPARE(f.model->rewrites().rewriteRules().size(), std::size_t(1));
        // The copy is left although it was the selected rule: Delete acts on the row the menu was
        // opened for, not on the selection.
        QVERIFY(f.inForce(0).id != original);
    }

    void spaceOnARowTogglesIt()
    {
        Fixture f;
        f.model->rewrites().addRewrite();
        f.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        f.view->ruleList()->setFocus();
        // The added rule is already the current row, so Space has a row to act on. The count
        // covers enabled rules only, hence 0 with one rule still listed.
        QTest::keyClick(f.view->ruleList(), Qt::Key_Space);
        QVERIFY(!f.inForce(0).isEnabled);
        QCOMPARE(f.view->activeCount()->text(), QStringLiteral("0 active"));
    }
};

QTEST_MAIN(RewritesViewTest)
#include "RewritesViewTest.moc"
