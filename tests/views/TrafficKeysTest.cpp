// The traffic table from the keyboard, on the real model: Home and End, Return into the detail
// pane, Ctrl+F and Ctrl+L to the filter, Delete taking a finished transaction out of the list.

#include "TrafficScenes.h"
#include "TrafficSection.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/traffic/TrafficFilterBar.h"
#include "Views/traffic/TrafficTableKeys.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLineEdit>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

struct Table : TrafficSection
{
    QAbstractItemModelTester tester{&rows(), QAbstractItemModelTester::FailureReportingMode::Fatal};
    std::vector<HTTPTransaction> stored; // oldest first

    // count finished transactions, and the last one in flight when asked; the table shows them.
    explicit Table(int count, bool newestInFlight = false)
    {
        const auto start = std::chrono::system_clock::now();
        for (int i = 0; i < count; ++i) {
            TransactionShape shape;
            shape.path = "/v1/items/" + std::to_string(i);
            shape.startedAt = start + std::chrono::milliseconds(i);
            const HTTPTransaction finished = makeTransaction(shape);
            store().apply(HTTPTransactionEvent::started(startedVersion(finished)));
            if (!(newestInFlight && i == count - 1))
                store().apply(HTTPTransactionEvent::updated(finished));
            stored.push_back(finished);
        }
        rows().applyPending();
        QApplication::setActiveWindow(view.get());
        table().setFocus();
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&table(), Qt::Key(key), modifiers);
        rows().applyPending();
    }
    void select(int row)
    {
        store().setSelectedID(idAt(row));
        rows().applyPending();
    }
    std::vector<Uuid> storedIds()
    {
        std::vector<Uuid> ids;
        for (const TransactionPtr& t : store().transactions())
            ids.push_back(t->id);
        return ids;
    }
    std::vector<Uuid> shownIds()
    {
        std::vector<Uuid> ids;
        for (int row = 0; row < rows().rowCount(); ++row)
            ids.push_back(idAt(row));
        return ids;
    }
};

} // namespace

class TrafficKeysTest final : public QObject
{
    Q_OBJECT

  private slots:
    void keysMeanCommands_data()
    {
        using Command = TrafficTableKeys::Command;
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("command"); // -1: none, the view's own handling
        QTest::newRow("Home") << int(Qt::Key_Home) << int(Qt::NoModifier) << int(Command::firstRow);
        QTest::newRow("End") << int(Qt::Key_End) << int(Qt::NoModifier) << int(Command::lastRow);
        QTest::newRow("keypad Home")
            << int(Qt::Key_Home) << int(Qt::KeypadModifier) << int(Command::firstRow);
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier)
                                << int(Command::openDetail);
        QTest::newRow("keypad Enter")
            << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << int(Command::openDetail);
        QTest::newRow("Ctrl+F") << int(Qt::Key_F) << int(Qt::ControlModifier)
                                << int(Command::findInList);
        QTest::newRow("Ctrl+L") << int(Qt::Key_L) << int(Qt::ControlModifier)
                                << int(Command::findInList);
        QTest::newRow("Delete") << int(Qt::Key_Delete) << int(Qt::NoModifier)
                                << int(Command::removeSelected);
        // Extending a selection, typing a letter to jump and Shift+Delete stay the view's.
        QTest::newRow("Shift+End") << int(Qt::Key_End) << int(Qt::ShiftModifier) << -1;
        QTest::newRow("plain F") << int(Qt::Key_F) << int(Qt::NoModifier) << -1;
        QTest::newRow("Shift+Delete") << int(Qt::Key_Delete) << int(Qt::ShiftModifier) << -1;
        QTest::newRow("Ctrl+Shift+F")
            << int(Qt::Key_F) << int(Qt::ControlModifier | Qt::ShiftModifier) << -1;
    }
    void keysMeanCommands()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, command);
        const QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        const auto found = TrafficTableKeys::commandFor(event);
        QCOMPARE(found ? int(*found) : -1, command);
    }

    // End goes to the last row and shows it, Home back to the first; with no row selected
    // either key selects one.
    void homeAndEnd()
    {
        Table t(60);
        QVERIFY(!t.table().selectionModel()->hasSelection());
        t.press(Qt::Key_End);
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(t.idAt(59)));
        QCOMPARE(t.store().selectedID(), std::optional<Uuid>(t.idAt(59)));
        QVERIFY(
            t.table().viewport()->rect().intersects(t.table().visualRect(t.rows().index(59, 0))));
        QVERIFY(t.firstVisibleRow() > 0);
        t.press(Qt::Key_Home);
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(t.idAt(0)));
        QCOMPARE(t.firstVisibleRow(), 0);
        t.select(30);
        t.press(Qt::Key_Home);
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(t.idAt(0)));
    }

    // Return goes on to the transaction's detail; with nothing selected there is none to go to.
    void returnMovesIntoTheDetail()
    {
        Table t(3);
        t.press(Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), &t.table());
        t.select(1);
        QVERIFY(t.content().showsDetail());
        t.press(Qt::Key_Return);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        QVERIFY2(t.content().detail()->isAncestorOf(focus), focus->metaObject()->className());
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(t.idAt(1)));
    }

    void findKeysFocusTheFilter_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Ctrl+F") << int(Qt::Key_F);
        QTest::newRow("Ctrl+L") << int(Qt::Key_L);
    }
    // The field takes the focus with its text selected, so typing replaces the filter.
    void findKeysFocusTheFilter()
    {
        QFETCH(int, key);
        Table t(3);
        QLineEdit* field = t.content().filterBar()->searchField();
        field->setText(QStringLiteral("items"));
        t.table().setFocus();
        t.press(key, Qt::ControlModifier);
        QCOMPARE(QApplication::focusWidget(), field);
        QCOMPARE(field->selectedText(), QStringLiteral("items"));
    }

    void deleteRemovesTheSelectedFinishedTransaction_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("selectedAfter"); // the row of the earlier list selected after
        QTest::newRow("first row") << 0 << 1;
        QTest::newRow("middle row") << 2 << 3;
        QTest::newRow("last row") << 4 << 3;
    }
    // The row leaves the table and the store; the one below it (above, at the end) is selected.
    void deleteRemovesTheSelectedFinishedTransaction()
    {
        QFETCH(int, row);
        QFETCH(int, selectedAfter);
        Table t(5);
        std::vector<Uuid> before = t.shownIds();
        t.select(row);
        t.press(Qt::Key_Delete);
        const Uuid gone = before[static_cast<std::size_t>(row)];
        const Uuid next = before[static_cast<std::size_t>(selectedAfter)];
        before.erase(before.begin() + row);
        QCOMPARE(t.shownIds(), before);
        QCOMPARE(t.storedIds(), before);
        QVERIFY(!t.store().transaction(gone));
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(next));
        QCOMPARE(t.store().selectedID(), std::optional<Uuid>(next));
        QVERIFY(t.content().showsDetail());
        QCOMPARE(t.content().detail()->transaction()->id, next);
        // Deleting the rest empties the list row by row.
        for (int left = static_cast<int>(before.size()); left > 0; --left)
            t.press(Qt::Key_Delete);
        QCOMPARE(t.rows().rowCount(), 0);
        QCOMPARE(t.store().count(), 0);
        QVERIFY(!t.content().showsDetail());
    }

    // A transaction in flight stays: its completion would bring it back. Once it completes,
    // Delete takes it.
    void deleteLeavesATransactionInFlight()
    {
        Table t(3, true);
        t.select(0);
        QVERIFY(t.store().at(0)->state.isInFlight());
        const std::vector<Uuid> before = t.shownIds();
        t.press(Qt::Key_Delete);
        QCOMPARE(t.shownIds(), before);
        QCOMPARE(t.selectedRowId(), std::optional<Uuid>(before[0]));
        t.store().apply(HTTPTransactionEvent::updated(t.stored.back()));
        t.rows().applyPending();
        QCOMPARE(t.shownIds(), before);
        t.press(Qt::Key_Delete);
        QCOMPARE(t.shownIds(), std::vector<Uuid>(before.begin() + 1, before.end()));
    }
};

QTEST_MAIN(TrafficKeysTest)
#include "TrafficKeysTest.moc"
