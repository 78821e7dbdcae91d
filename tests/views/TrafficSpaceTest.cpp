// How the traffic section uses its room and tells what the list holds, over the real
// application model: the column widths at every table width, the divider that gives the table
// the window's growth and is kept, with the window's size and place, for the next section and
// launch, the empty search result in the table's place with its Clear button and the field's
// tooltip, and the header's note once the store's limit has pushed rows out.

#include "Shell/QuillgateApp.h"
#include "TrafficScenes.h"
#include "TrafficSection.h"
#include "Views/common/LayoutMemory.h"
#include "Views/common/Theme.h"
#include "Views/frame/ContentView.h"
#include "Views/traffic/EmptyFilterResult.h"
#include "Views/traffic/TrafficColumns.h"
#include "Views/traffic/TrafficFilterBar.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace qg;
using namespace qgtest;

Q_DECLARE_METATYPE(qg::trafficcolumns::Fit)

namespace {

namespace columns = qg::trafficcolumns;

// Drags the section's divider by dx pixels, as a user would with the mouse: press on the
// handle, two moves, release. The handle moves under the pointer, so each point is placed on
// the screen, where the pointer is.
void dragDivider(TrafficContent& content, int dx)
{
    QSplitterHandle* handle = content.splitter()->handle(1);
    const QPoint start = handle->mapToGlobal(QPoint(handle->width() / 2, handle->height() / 2));
    auto send = [handle](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        QMouseEvent event(type,
                          QPointF(handle->mapFromGlobal(global)),
                          QPointF(global),
                          Qt::LeftButton,
                          buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(dx / 2, 0), Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(dx, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, start + QPoint(dx, 0), Qt::NoButton);
}

int detailWidth(TrafficContent& content)
{
    return content.splitter()->widget(1)->width();
}

int tableWidth(TrafficContent& content)
{
    return content.splitter()->widget(0)->width();
}

} // namespace

class TrafficSpaceTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(theme::lightPalette());
    }

    // Fixed columns take 176 pixels; Path is comfortable from 200.
    void columnsFit_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("method"); // wanted
        QTest::addColumn<int>("host");   // wanted
        QTest::addColumn<columns::Fit>("expected");

        QTest::newRow("room for all: Path takes the rest")
            << 900 << 70 << 150 << columns::Fit{70, 150, 504};
        QTest::newRow("Path just comfortable") << 596 << 70 << 150 << columns::Fit{70, 150, 200};
        QTest::newRow("Method gives first") << 590 << 70 << 150 << columns::Fit{64, 150, 200};
        QTest::newRow("then Host") << 560 << 70 << 150 << columns::Fit{60, 124, 200};
        QTest::newRow("both at their minimum, Path the rest")
            << 446 << 70 << 150 << columns::Fit{60, 90, 120};
        QTest::newRow("narrower than the columns") << 200 << 70 << 150 << columns::Fit{60, 90, 0};
        QTest::newRow("a drag is kept where there is room")
            << 900 << 90 << 240 << columns::Fit{90, 240, 394};
        QTest::newRow("a drag beyond the range is held to it")
            << 900 << 300 << 20 << columns::Fit{90, 90, 544};
        QTest::newRow("a wide drag gives way to Path")
            << 660 << 90 << 240 << columns::Fit{60, 224, 200};
    }

    void columnsFit()
    {
        QFETCH(int, available);
        QFETCH(int, method);
        QFETCH(int, host);
        QFETCH(columns::Fit, expected);
        QCOMPARE(columns::fit(available, method, host), expected);
    }

    // In the narrowest window Method and Host give Path their room instead of pushing it off
    // the table; widened again, Host goes back to where the user dragged it.
    void pathKeepsRoomInANarrowTable()
    {
        // The section's share of a 980-pixel window beside the sidebar.
        TrafficSection section({800, 560});
        fillMixedTraffic(section.store(), 50, 3);
        QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
        // Fifty rows need the vertical scroll bar, which takes its width from the viewport on a
        // later layout than the one that shows the rows.
        QTRY_VERIFY(section.table().verticalScrollBar()->isVisible());
        QHeaderView* header = section.table().horizontalHeader();
        const int viewport = section.table().viewport()->width();
        QVERIFY2(viewport < 460, qPrintable(QString::number(viewport)));
        QCOMPARE(header->sectionSize(TrafficTableModel::methodColumn), 60);
        QCOMPARE(header->sectionSize(TrafficTableModel::hostColumn), 90);
        QCOMPARE(header->sectionSize(TrafficTableModel::pathColumn),
                 columns::fit(viewport, 70, 150).path);
        // Every column fits: nothing to scroll sideways to.
        QCOMPARE(header->length(), viewport);

        section.view->resize(1500, 700);
        QTRY_VERIFY(section.table().viewport()->width() > 800);
        QCOMPARE(header->sectionSize(TrafficTableModel::hostColumn), 150);
        header->resizeSection(TrafficTableModel::hostColumn, 210);
        section.view->resize(800, 560);
        QTRY_COMPARE(section.table().viewport()->width(), viewport);
        QCOMPARE(header->sectionSize(TrafficTableModel::hostColumn), 90);
        section.view->resize(1500, 700);
        QTRY_COMPARE(header->sectionSize(TrafficTableModel::hostColumn), 210);
        QCOMPARE(header->length(), section.table().viewport()->width());
    }

    // The table takes what the window gains; the detail pane keeps its width. A divider the
    // user moved is where the next traffic section (made anew each time it opens) puts it.
    void dividerGivesTheTableTheRoomAndIsKept()
    {
        TrafficSection section({1100, 700});
        TrafficContent& content = section.content();
        const int detail = detailWidth(content);
        const int table = tableWidth(content);
        section.view->resize(1500, 700);
        QTRY_COMPARE(tableWidth(content), table + 400);
        QCOMPARE(detailWidth(content), detail);

        dragDivider(content, 80);
        QTRY_COMPARE(detailWidth(content), detail - 80);
        const int dragged = detailWidth(content);
        // Kept once the drag has settled, not at every step of it.
        QTRY_VERIFY(!layoutmemory::recall(layoutmemory::kTrafficSplitter).isEmpty());

        section.view.reset();
        section.view = std::make_unique<TrafficView>(*section.model);
        section.view->resize(1500, 700);
        section.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(section.view.get()));
        QCOMPARE(detailWidth(section.content()), dragged);
    }

    // Closing the section right after a drag still keeps it.
    void dividerMovedJustBeforeClosingIsKept()
    {
        TrafficSection section({1400, 700});
        dragDivider(section.content(), -120);
        const int dragged = detailWidth(section.content());
        section.view.reset();
        TrafficView again(*section.model);
        again.resize(1400, 700);
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QCOMPARE(detailWidth(*again.content()), dragged);
    }

    // The window's size and place and the divider are the user's at the next launch (a new
    // model and window over the same per-user settings); the switches are not layout and start
    // from their defaults.
    void windowAndDividerAreKeptAcrossLaunches()
    {
        QTemporaryDir layout;
        const QSize size(1400, 900);
        const QPoint place(40, 30);
        int dragged = 0;
        {
            ModelSetup setup;
            setup.layoutFolder = layout.path();
            auto model = setup.makeModel();
            auto app = std::make_unique<QuillgateApp>(*model);
            QCOMPARE(app->window().size(), QSize(1280, 800)); // nothing kept yet
            app->window().resize(size);
            app->window().move(place);
            app->show();
            QVERIFY(QTest::qWaitForWindowExposed(&app->window()));
            auto* traffic = qobject_cast<TrafficView*>(app->window().sectionView());
            QVERIFY(traffic);
            dragDivider(*traffic->content(), -100);
            dragged = detailWidth(*traffic->content());
            model->trafficList().setHideTunnels(false);
            model->trafficList().setFocusedOnly(true);
            // Quitting as a user does: closing the window ends the event loop.
            QTimer::singleShot(0, &app->window(), [&] { app->window().close(); });
            QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(3); });
            QCOMPARE(QApplication::exec(), 0);
            app.reset();
        }

        ModelSetup setup;
        setup.layoutFolder = layout.path();
        auto model = setup.makeModel();
        auto app = std::make_unique<QuillgateApp>(*model);
        QCOMPARE(app->window().size(), size);
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(&app->window()));
        QCOMPARE(app->window().pos(), place);
        auto* traffic = qobject_cast<TrafficView*>(app->window().sectionView());
        QVERIFY(traffic);
        QCOMPARE(detailWidth(*traffic->content()), dragged);
        QVERIFY(model->trafficList().hideTunnels());
        QVERIFY(!model->trafficList().focusedOnly());
        app.reset();
    }

    // When the search text keeps nothing, the table's place says so with the text as typed,
    // and "Clear" empties the search text, not the switches. With nothing stored there is no
    // search to clear: the table stays, beside the first-run hint.
    void emptySearchResult_data()
    {
        QTest::addColumn<int>("stored"); // transactions of the mixed scene
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shown"); // the empty result in the table's place

        QTest::newRow("no match") << 40 << "zz-none" << true;
        QTest::newRow("unknown key read as text") << 40 << "stat:404" << true;
        QTest::newRow("a key that keeps nothing") << 40 << "host:none.test" << true;
        QTest::newRow("matches") << 40 << "api" << false;
        QTest::newRow("only spaces: no search") << 40 << "   " << false;
        QTest::newRow("only unusable terms keep all") << 40 << "is:big" << false;
        QTest::newRow("nothing stored") << 0 << "zz-none" << false;
    }

    void emptySearchResult()
    {
        QFETCH(int, stored);
        QFETCH(QString, text);
        QFETCH(bool, shown);
        TrafficSection section;
        TrafficContent& content = section.content();
        fillMixedTraffic(section.store(), stored, 5);
        // Both switches off their start values: Clear must leave them so.
        section.list().setHideTunnels(false);
        section.list().setFocusedOnly(true);
        section.list().setSearchText(text);
        content.tableModel()->applyPending();
        QCOMPARE(content.showsEmptyResult(), shown);
        QCOMPARE(content.emptyResult()->isVisible(), shown);
        QCOMPARE(content.table()->isVisible(), !shown);
        if (!shown)
            return;
        QCOMPARE(content.emptyResult()->messageText(),
                 QStringLiteral("No requests match \"%1\"").arg(text));
        QPushButton* clear = content.emptyResult()->clearButton();
        QCOMPARE(clear->text(), QStringLiteral("Clear"));
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(section.list().searchText(), QString());
        QCOMPARE(content.filterBar()->searchField()->text(), QString());
        QVERIFY(section.list().focusedOnly());
        QVERIFY(!section.list().hideTunnels());
        QTRY_VERIFY(!content.showsEmptyResult());
        QVERIFY(content.table()->isVisible());
    }

    // A row that arrives and matches puts the table back; clearing the store leaves the table
    // (with the empty hint beside it) rather than a search result for nothing.
    void emptySearchResultFollowsTheStore()
    {
        TrafficSection section;
        TrafficContent& content = section.content();
        fillMixedTraffic(section.store(), 20, 2);
        section.list().setSearchText(QStringLiteral("/just-arrived"));
        QTRY_VERIFY(content.showsEmptyResult());
        TransactionShape shape;
        shape.path = "/just-arrived";
        section.post(HTTPTransactionEvent::started(makeTransaction(shape)));
        QTRY_COMPARE(section.rows().rowCount(), 1);
        QVERIFY(!content.showsEmptyResult());

        section.list().setSearchText(QStringLiteral("/elsewhere"));
        QTRY_VERIFY(content.showsEmptyResult());
        section.store().clear();
        QTRY_VERIFY(!content.showsEmptyResult());
        QVERIFY(content.table()->isVisible());
    }

    // A section opened over a long store tests its search text on the pool: until the answer
    // is back it shows the (still empty) table, not a search that matched nothing.
    void aLongStoreIsNoEmptyResultWhileItsRowsAreTested()
    {
        TrafficSection section;
        section.store().setUnlimited(true);
        fillMixedTraffic(section.store(), 2 * int(TrafficTableModel::kSortOffThreadFrom), 5);
        section.list().setSearchText(QStringLiteral("api"));
        TrafficView second(*section.model);
        TrafficContent& content = *second.content();
        QVERIFY(content.tableModel()->isFiltering());
        QCOMPARE(content.tableModel()->rowCount(), 0);
        QVERIFY(!content.showsEmptyResult());
        QTRY_VERIFY_WITH_TIMEOUT(!content.tableModel()->isFiltering(), 20000);
        QCOMPARE(content.tableModel()->rowCount(), int(section.list().filtered().size()));
        QVERIFY(content.tableModel()->rowCount() > 0);
        QVERIFY(!content.showsEmptyResult());
    }

    // While nothing matches, the field's tooltip says how the text was read; once rows match
    // again it is the usual help, or the problems of the text.
    void fieldToolTipWhenNothingMatches()
    {
        TrafficSection section;
        TrafficFilterBar& bar = *section.content().filterBar();
        fillMixedTraffic(section.store(), 30, 4);
        const QString help = bar.searchField()->toolTip();
        QVERIFY2(help.contains(QStringLiteral("status-code: (or status:)")), qPrintable(help));

        QTest::keyClicks(bar.searchField(), QStringLiteral("stat:404 method:get"));
        QTRY_VERIFY(section.content().showsEmptyResult());
        QCOMPARE(bar.searchField()->toolTip(),
                 TrafficFilter::parse(QStringLiteral("stat:404 method:get")).noMatchText());
        QVERIFY(bar.searchField()->toolTip().contains(QStringLiteral("\"stat:404\"")));

        section.list().setSearchText(QStringLiteral("status:abc"));
        QTRY_VERIFY(!section.content().showsEmptyResult());
        QCOMPARE(bar.searchField()->toolTip(), section.list().searchFilter().problemText());
        section.list().setSearchText(QString());
        QTRY_COMPARE(bar.searchField()->toolTip(), help);
    }

    // The header says the list holds only the latest of this run once the limit pushed a row
    // out, also in a section opened afterwards, until the store is cleared.
    void headerTellsOfRowsPushedOut()
    {
        TrafficSection section;
        QCOMPARE(TrafficView::limitText(), QStringLiteral("Showing the latest 5,000"));
        fillMixedTraffic(section.store(), int(SessionStore::kLimit), 8);
        QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
        QVERIFY(!section.view->showsLimit());

        section.post(HTTPTransactionEvent::started(makeTransaction({})));
        QTRY_VERIFY(section.view->showsLimit());
        QCOMPARE(section.store().count(), int(SessionStore::kLimit));
        auto* note = section.view->findChild<QLabel*>(QStringLiteral("limitNote"));
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->text(), TrafficView::limitText());

        TrafficView again(*section.model);
        QVERIFY(again.showsLimit());

        section.store().clear();
        QTRY_VERIFY(!section.view->showsLimit());
        for (int i = 0; i < 3; ++i)
            section.post(HTTPTransactionEvent::started(makeTransaction({})));
        QTRY_COMPARE(section.rows().rowCount(), 3);
        QVERIFY(!section.view->showsLimit());
    }
};

QTEST_MAIN(TrafficSpaceTest)
#include "TrafficSpaceTest.moc"
