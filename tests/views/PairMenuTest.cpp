// The context menu of a message's headers and query items: "Copy Value" copies the value of the
// pair under the pointer, "Copy Header" (headers only) the whole line as it was sent.

#include "Views/detail/KeyValueSection.h"
#include "Views/detail/MessageView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextTable>
#include <QtTest>
#include <memory>

using namespace qg;

namespace {

// Where the pair's value (column 1) or name (column 0) starts, in the grid's viewport.
QPoint pointOfPair(KeyValueSection& section, int row, int column = 1)
{
    // The pairs sit in a QTextTable, which is a child frame of the document's root frame, and the
    // first such table found is used. The cursor rectangle is in viewport coordinates and exists
    // for an empty cell too, so a pair without a value still has a point to ask for.
    auto* grid = qobject_cast<QTextEdit*>(section.grid());
    for (QTextFrame* frame : grid->document()->rootFrame()->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(frame))
            return grid->cursorRect(table->cellAt(row, column).firstCursorPosition()).center();
    }
    // A document without a table gives QPoint(0, 0), not an error.
    return {};
}

// Separators are left out, so the size of the list counts real entries.
QStringList itemTexts(const QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// Compares the whole text and returns the first match. Null means there is no such entry, which is
// how a test shows that an item is not offered.
QAction* item(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class PairMenuTest final : public QObject
{
    Q_OBJECT

  private slots:
    // "row" is the index of the pair in the header list built by the test below, so the two have
    // to change together.
    void copiesThePairUnderThePointer_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("first") << 0 << "application/json"
                               << "Content-Type: application/json";
        // The value has a colon of its own: cutting the line at its last colon would leave "b c"
        // instead of "Bearer a:b c".
        QTest::newRow("value with spaces and colons") << 1 << "Bearer a:b c"
                                                      << "Authorization: Bearer a:b c";
        // An empty value still gives the colon and the space in the copied line.
        QTest::newRow("empty value") << 2 << ""
                                     << "X-Empty: ";
        QTest::newRow("repeated name, second") << 3 << "b=2"
                                               << "Set-Cookie: b=2";
    }
    void copiesThePairUnderThePointer()
    {
        QFETCH(int, row);
        QFETCH(QString, value);
        QFETCH(QString, line);
        MessageView view;
        view.resize(500, 400);
        HeaderList headers;
        headers.push_back({"Content-Type", "application/json"});
        headers.push_back({"Authorization", "Bearer a:b c"});
        headers.push_back({"X-Empty", ""});
        headers.push_back({"Set-Cookie", "b=2"});
        // No text for the second copy item is set here, so "Copy Header" has to come from the way
        // MessageView sets up its headers section.
        view.setMessage(headers, {}, std::nullopt, false);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        KeyValueSection& section = *view.headersSection();

        const QPoint at = pointOfPair(section, row);
        // The caller owns the returned menu.
        std::unique_ptr<QMenu> menu(section.contextMenuAt(at));
        // The text edit's own items stay (Copy of a selection, Select All).
        QVERIFY(itemTexts(*menu).contains(QStringLiteral("Copy Value")));
        // "Copy Value" and "Copy Header" make two, so a third entry must come from the text edit.
        QVERIFY(itemTexts(*menu).size() > 2);
        // The clipboard belongs to the application and outlives a data row, so text copied by the
        // row before is removed first.
        QGuiApplication::clipboard()->clear();
        item(*menu, QStringLiteral("Copy Value"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), value);
        QAction* copyHeader = item(*menu, QStringLiteral("Copy Header"));
        QVERIFY(copyHeader);
        copyHeader->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), line);
    }

    // The menu key opens the menu of the pair the text cursor is in.
    void menuKeyTakesTheTextCursorsPair()
    {
        KeyValueSection section;
        section.resize(400, 300);
        // The label given here is the text of the item that copies the whole line.
        section.setCopyPairText(QStringLiteral("Copy Header"));
        section.setContent(QStringLiteral("Headers (3)"),
                           {{"Accept", "*/*"}, {"Host", "api.test"}, {"Date", "today"}});
        section.show();
        QVERIFY(QTest::qWaitForWindowExposed(&section));
        auto* grid = qobject_cast<QTextEdit*>(section.grid());
        // The text cursor goes to row 2, "Date", while the event below carries the point (1, 1) in
        // the grid's corner. "Date: today" on the clipboard therefore comes from the cursor and
        // not from the event's position.
        grid->setTextCursor(grid->cursorForPosition(pointOfPair(section, 2)));
        grid->setFocus();
        QContextMenuEvent request(
            QContextMenuEvent::Keyboard, QPoint(1, 1), grid->mapToGlobal(QPoint(1, 1)));
        // sendEvent delivers at once, and the search for the open menu comes after it. The menu
        // has to open without blocking, since exec() would hold the test here.
        QCoreApplication::sendEvent(grid, &request);
        QMenu* menu = nullptr;
        for (QMenu* open : grid->findChildren<QMenu*>()) {
            if (open->isVisible())
                menu = open;
        }
        QVERIFY(menu);
        item(*menu, QStringLiteral("Copy Header"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Date: today"));
        menu->close();
    }

    // Query items are not headers: only their value is offered.
    void queryItemsAndEmptySpace()
    {
        // Without a call to setCopyPairText the section offers no item for the whole line.
        KeyValueSection section;
        section.resize(400, 300);
        section.setContent(QStringLiteral("Query (2)"), {{"q", "a b"}, {"page", "2"}});
        section.show();
        QVERIFY(QTest::qWaitForWindowExposed(&section));
        std::unique_ptr<QMenu> menu(section.contextMenuAt(pointOfPair(section, 1)));
        QVERIFY(!item(*menu, QStringLiteral("Copy Header")));
        item(*menu, QStringLiteral("Copy Value"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("2"));

        // On the name the pair is the same.
        menu.reset(section.contextMenuAt(pointOfPair(section, 0, 0)));
        item(*menu, QStringLiteral("Copy Value"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a b"));
    }
};

QTEST_MAIN(PairMenuTest)
#include "PairMenuTest.moc"
