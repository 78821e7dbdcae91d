// The traffic section over the real application model and proxy: rows from curl through the
// proxy, the subtitle counts, the row menu by kind and from the keyboard, the filter bar, the
// clear button, keyboard selection, and selection, scroll position and detail holding still
// while traffic streams in and old rows are pushed out.

#include "QuillgateCore/inspect/CurlExporter.h"
#include "TrafficScenes.h"
#include "TrafficSection.h"
#include "Views/common/Theme.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/traffic/EmptyTrafficHint.h"
#include "Views/traffic/TrafficFilterBar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;
using namespace std::chrono_literals;

namespace {

// Texts of a menu's items, "-" for a separator, "(off)" after a disabled one.
QStringList menuItems(const QMenu& menu)
{
    // Flattening the menu into strings lets a single comparison check the order, the separators
    // and the enabled state of the items. A disabled "Replay" comes out as "Replay (off)".
    QStringList items;
    for (const QAction* action : menu.actions()) {
        // Separators are actions too, so they have to be told apart before the text is read, or
        // they would come out as ordinary entries.
        if (action->isSeparator())
            items << QStringLiteral("-");
        else
            items << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    }
    return items;
}

// Returns the first action whose text equals the given one exactly, ellipsis character included,
// or nullptr when none does. The tests trigger the result straight away, so the text passed in
// must be one the menu really holds for that transaction.
QAction* menuAction(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// What the window shows (its backing store) of the table is what a fresh drawing gives.
bool tableOnScreenIsFresh(TrafficSection& section)
{
    // Repaints in Qt are queued, so the event loop runs briefly to let pending ones reach the
    // window before its pixels are read.
    QTest::qWait(20);
    QWidget* viewport = section.table().viewport();
    // The grab covers the whole window, so the viewport's origin is mapped into the view's
    // coordinates to cut out just the table. The rectangle is in logical units and the image in
    // pixels, so the two line up at a device pixel ratio of 1.
    const QRect area(viewport->mapTo(section.view.get(), QPoint(0, 0)), viewport->size());
    // Both images are brought to RGB32 because QImage compares unequal when the formats differ,
    // even if the picture is the same.
    const QImage onScreen = section.view->screen()
                                ->grabWindow(section.view->winId())
                                .toImage()
                                .copy(area)
                                .convertToFormat(QImage::Format_RGB32);
    // QWidget::grab paints the viewport anew instead of reading the window, so a region that
    // missed its repaint shows up as a difference between the two images.
    const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return onScreen == fresh;
}

// Takes the transaction by value, so the caller's copy stays as it was and can be posted
// afterwards as the update that completes the same row.
HTTPTransactionEvent startedEvent(HTTPTransaction t)
{
    return HTTPTransactionEvent::started(startedVersion(std::move(t)));
}

} // namespace

// The data-driven menu test keeps shapes in a table column, which goes through QVariant and needs
// the type known as a metatype. The macro has to stand at global scope and ahead of the first use
// of the column.
Q_DECLARE_METATYPE(qgtest::TransactionShape)

class TrafficViewTest final : public QObject
{
    Q_OBJECT

  private slots:
    // QtTest runs this once before the tests. A fixed style and palette keep widget drawing and
    // metrics from depending on the desktop the tests run on.
    void initTestCase()
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(theme::lightPalette());
    }

    // A request from curl through the proxy to an origin on loopback becomes one row with its
    // badge, size and time, first in flight, then completed; the row menu copies it.
    void curlThroughTheProxyShowsARow()
    {
        // A machine without curl skips this test and does not fail it, since the rest of the suite
        // needs no external program.
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("curl is not installed (scripts/setup.sh installs it)");
        // The trailing spaces are still valid JSON and lift the body just over 1000 bytes, so the
        // size column has to switch to kilobytes.
        const std::string body = R"({"items":[1,2,3],"next":null})" + std::string(1000, ' ');
        // Declared before the section and therefore destroyed after it, so the origin is still
        // there while the proxy shuts down.
        qg::test::OriginServer origin(answering(body, "application/json"));
        TrafficSection section;
        // The proxy comes up asynchronously. The port is read only once it runs, and is an
        // optional that has to be checked before it is used in curl's arguments.
        QTRY_VERIFY(section.model->proxy().isRunning());
        const auto proxyPort = section.model->server()->boundPort();
        QVERIFY(proxyPort);
        const QString url = QStringLiteral("http://127.0.0.1:%1/items?page=2").arg(origin.port());
        QProcess curl;
        // The empty --noproxy list overrides a no_proxy setting in the environment, which could
        // otherwise send a loopback request straight to the origin and leave the table empty. The
        // 10 second limit is shorter than the 15 seconds waited below, so a stuck transfer ends
        // with curl's own exit code and not with a timeout here.
        curl.start(QStringLiteral("curl"),
                   {"-s",
                    "-o",
                    "/dev/null",
                    "--max-time",
                    "10",
                    "--noproxy",
                    "",
                    "-x",
                    QStringLiteral("http://127.0.0.1:%1").arg(*proxyPort),
                    url});
        QVERIFY(curl.waitForFinished(15000));
        QCOMPARE(curl.exitCode(), 0);

        // That curl has exited does not mean the row has reached the table, so the count is polled
        // while the event loop delivers the events.
        QTRY_COMPARE(section.rows().rowCount(), 1);
        // Reads the model afresh on each call, which is what lets the polling checks see a cell
        // change.
        auto cell = [&](int column) { return section.rows().index(0, column).data().toString(); };
        // The row may first show as in flight. Waiting for the status here means the size and time
        // checks below look at a completed exchange.
        QTRY_COMPARE(cell(TrafficTableModel::statusColumn), QStringLiteral("200"));
        QCOMPARE(section.rows().index(0, 0).data(TrafficTableModel::BadgeColorRole).toInt(),
                 int(ColorRole::green));
        QCOMPARE(cell(TrafficTableModel::methodColumn), QStringLiteral("GET"));
        QCOMPARE(cell(TrafficTableModel::hostColumn), QStringLiteral("127.0.0.1"));
        QCOMPARE(cell(TrafficTableModel::pathColumn), QStringLiteral("/items?page=2"));
        QCOMPARE(cell(TrafficTableModel::sizeColumn), QStringLiteral("1.0 KB")); // 1030 bytes
        // The duration differs from run to run, so only its unit is checked, and the actual text
        // is printed on failure.
        QVERIFY2(cell(TrafficTableModel::timeColumn).endsWith(QStringLiteral(" ms")),
                 qPrintable(cell(TrafficTableModel::timeColumn)));
        QCOMPARE(section.view->subtitleText(), QStringLiteral("1 requests"));

        // Built without a parent, so nothing in Qt's object tree deletes the menu and the
        // unique_ptr has to own it.
        std::unique_ptr<QMenu> menu(
            TrafficContent::rowMenu(*section.model, section.rows().transactionAt(0), nullptr));
        menuAction(*menu, QStringLiteral("Copy URL"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), url);
        menuAction(*menu, QStringLiteral("Copy as cURL"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromStdString(
                     CurlExporter::command(section.rows().transactionAt(0)->request)));
        // What is copied is the JSON laid out again with indentation, not the bytes received, so
        // the padding spaces of the body are absent from the expected text.
        menuAction(*menu, QStringLiteral("Copy Response Body"))->trigger();
        // Decoded in the background.
        QTRY_COMPARE(
            QGuiApplication::clipboard()->text(),
            QStringLiteral("{\n  \"items\": [\n    1,\n    2,\n    3\n  ],\n  \"next\": null\n}"));
    }

    // Each row gives the text to type, whether a tunnel is added to the ten plain requests, and
    // the subtitle expected. The "x of y" form is expected as soon as something is held back,
    // whether by the search or by the tunnel setting.
    void subtitleCounts_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("withTunnel");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("no filter") << QString() << false << QStringLiteral("10 requests");
        // Upper case against lower case paths also shows that the search ignores case.
        QTest::newRow("search matching 3")
            << QStringLiteral("ORDERS") << false << QStringLiteral("3 of 10 requests");
        // Hidden tunnels count in the total.
        QTest::newRow("hidden tunnel") << QString() << true << QStringLiteral("10 of 11 requests");
        QTest::newRow("search matching 1")
            << QStringLiteral("/orders/2") << false << QStringLiteral("1 of 10 requests");
    }
    // Fills the store first and types the search afterwards, so the subtitle has to follow a
    // change of filter and not only new traffic.
    void subtitleCounts()
    {
        QFETCH(QString, search);
        QFETCH(bool, withTunnel);
        QFETCH(QString, subtitle);
        TrafficSection section;
        for (int i = 0; i < 10; ++i) {
            TransactionShape shape;
            // Gives /orders/0 to /orders/2 and /items/3 to /items/9, so "ORDERS" finds three of
            // the ten and "/orders/2" exactly one.
            shape.path = i < 3 ? "/orders/" + std::to_string(i) : "/items/" + std::to_string(i);
            section.post(HTTPTransactionEvent::started(makeTransaction(shape)));
        }
        // The tunnel is the eleventh transaction. The list hides tunnels by default, so it counts
        // in the total of 11 but not among the 10 shown.
        if (withTunnel)
            section.post(HTTPTransactionEvent::started(
                makeTransaction(TransactionShape{.kind = HTTPTransactionKind::tunnel()})));
        // The store's count does not depend on the filter, so it is the sure sign that everything
        // posted has arrived, hidden tunnel included.
        QTRY_COMPARE(section.store().count(), withTunnel ? 11 : 10);
        // With an empty search this types nothing, so the rows without a filter can share the same
        // path.
        QTest::keyClicks(section.content().filterBar()->searchField(), search);
        QTRY_COMPARE(section.view->subtitleText(), subtitle);
        // The counts belong to the subtitle alone; the title stays the same under a filter.
        QCOMPARE(section.view->windowTitle(), QStringLiteral("Traffic"));
    }

    // The row menu from the keyboard (menu key or Shift+F10) for the selected row, its items
    // by the transaction's kind.
    void rowMenuByKind_data()
    {
        QTest::addColumn<TransactionShape>("shape");
        QTest::addColumn<bool>("shiftF10");
        QTest::addColumn<QStringList>("items");
        // The base case, a completed exchange with a response. The focused and in-flight shapes
        // are copies of it with one field changed, so a difference in their menus comes from that
        // field.
        TransactionShape live;
        live.host = "shop.test";
        QTest::newRow("live") << live << false
                              << QStringList{"Mock this request",
                                             "Replay",
                                             "Edit and Resend…",
                                             "Focus shop.test",
                                             "-",
                                             "Copy URL",
                                             "Copy as cURL",
                                             "Copy Response Body",
                                             "-",
                                             "Export as HAR…"};
        // A tunnel has no response here, so the entry for copying its body is left out altogether,
        // while mocking, replaying and editing stay in the menu but disabled.
        TransactionShape tunnel;
        tunnel.kind = HTTPTransactionKind::tunnel();
        tunnel.status.reset();
        tunnel.host = "bank.example";
        QTest::newRow("tunnel") << tunnel << true
                                << QStringList{"Mock this request (off)",
                                               "Replay (off)",
                                               "Edit and Resend… (off)",
                                               "Focus bank.example",
                                               "-",
                                               "Copy URL",
                                               "Copy as cURL",
                                               "-",
                                               "Export as HAR…"};
        // A host already in focus swaps the "Focus shop.test" entry for a disabled one in the same
        // place, so the positions of the other items do not change.
        TransactionShape focused = live;
        focused.focused = true;
        QTest::newRow("focused host") << focused << false
                                      << QStringList{"Mock this request",
                                                     "Replay",
                                                     "Edit and Resend…",
                                                     "Already in Focus (off)",
                                                     "-",
                                                     "Copy URL",
                                                     "Copy as cURL",
                                                     "Copy Response Body",
                                                     "-",
                                                     "Export as HAR…"};
        // Before the response is there, copying its body is left out and the HAR export is
        // disabled. The request is already known, so mocking, replaying and copying the URL or
        // command stay available.
        TransactionShape inFlight = live;
        inFlight.state = HTTPTransactionState::inFlight();
        QTest::newRow("in flight") << inFlight << true
                                   << QStringList{"Mock this request",
                                                  "Replay",
                                                  "Edit and Resend…",
                                                  "Focus shop.test",
                                                  "-",
                                                  "Copy URL",
                                                  "Copy as cURL",
                                                  "-",
                                                  "Export as HAR… (off)"};
    }
    // The two keys alternate over the rows: the menu key opens the live and focused cases,
    // Shift+F10 the tunnel and in-flight ones.
    void rowMenuByKind()
    {
        QFETCH(TransactionShape, shape);
        QFETCH(bool, shiftF10);
        QFETCH(QStringList, items);
        TrafficSection section;
        // Tunnels are hidden by default. Without this the tunnel case would never get its row, and
        // the wait for one row would time out.
        section.list().setHideTunnels(false);
        const HTTPTransaction t = makeTransaction(shape);
        section.post(HTTPTransactionEvent::started(t));
        QTRY_COMPARE(section.rows().rowCount(), 1);
        // A menu opened by key has no mouse position to pick a row from, so the row has to be
        // selected, and the table focused, before the key is sent.
        section.store().setSelectedID(t.id);
        section.table().setFocus();
        if (shiftF10)
            QTest::keyClick(&section.table(), Qt::Key_F10, Qt::ShiftModifier);
        else
            QTest::keyClick(&section.table(), Qt::Key_Menu);
        // The pointer is tested first because there may be no menu yet. The menu also has to open
        // without blocking, as the key click must return before its items can be read here.
        QTRY_VERIFY(section.content().openMenu() && section.content().openMenu()->isVisible());
        QCOMPARE(menuItems(*section.content().openMenu()), items);
        // An open popup takes keyboard and mouse input, so it is closed before the section goes
        // away.
        section.content().openMenu()->close();
    }

    // The menu's actions go through the model.
    void rowMenuActionsReachTheModel()
    {
        TrafficSection section;
        TransactionShape shape;
        shape.host = "shop.test";
        const HTTPTransaction t = makeTransaction(shape);
        section.post(HTTPTransactionEvent::started(t));
        QTRY_COMPARE(section.rows().rowCount(), 1);
        // The menu is built while the host is not in focus yet, so it still offers "Focus
        // shop.test". The same menu is then used for the mock action.
        std::unique_ptr<QMenu> menu(
            TrafficContent::rowMenu(*section.model, section.rows().transactionAt(0), nullptr));
        menuAction(*menu, QStringLiteral("Focus shop.test"))->trigger();
        // Comparing the whole list, not just looking for the host, also shows that nothing else
        // was added to it.
        QCOMPARE(section.model->settings().configuration().focusHosts,
                 std::vector<std::string>{"shop.test"});
        menuAction(*menu, QStringLiteral("Mock this request"))->trigger();
        // One trigger makes exactly one rule. Its pattern is the request's URL with the query
        // dropped, and the sidebar moves on to the mocks so that the new rule can be seen.
        QCOMPARE(section.model->mocks().mockRules().size(), std::size_t(1));
        QCOMPARE(section.model->mocks().mockRules().front().urlPattern,
                 t.request.urlWithoutQuery());
        QCOMPARE(section.model->selection(), SidebarItem::mocks);
    }

    // Drives each control from one side and reads the other. The comparisons are immediate, not
    // polled, so the binding has to take effect within the call that makes the change.
    void filterBarIsBoundBothWays()
    {
        TrafficSection section;
        TrafficFilterBar& bar = *section.content().filterBar();
        QCOMPARE(bar.searchField()->placeholderText(),
                 QStringLiteral("Filter by URL, method or status"));
        // The clear button follows the text: hidden while the field is empty, shown after typing,
        // hidden again once cleared. A widget counts as visible only if its parents are shown too,
        // so these checks need the section's window on screen.
        QVERIFY(!bar.clearSearchButton()->isVisible());
        QTest::keyClicks(bar.searchField(), QStringLiteral("api"));
        QCOMPARE(section.list().searchText(), QStringLiteral("api"));
        QVERIFY(bar.clearSearchButton()->isVisible());
        QTest::mouseClick(bar.clearSearchButton(), Qt::LeftButton);
        QCOMPARE(section.list().searchText(), QString());
        QCOMPARE(bar.searchField()->text(), QString());
        QVERIFY(!bar.clearSearchButton()->isVisible());
        // The other direction: a search set on the list has to appear in the field without anyone
        // typing.
        section.list().setSearchText(QStringLiteral("from elsewhere"));
        QCOMPARE(bar.searchField()->text(), QStringLiteral("from elsewhere"));

        QCOMPARE(bar.focusedOnlyBox()->toolTip(),
                 QStringLiteral("Show only hosts in your Focus list"));
        QCOMPARE(bar.hideTunnelsBox()->toolTip(),
                 QStringLiteral("Hide HTTPS connections that were not decrypted"));
        QVERIFY(bar.hideTunnelsBox()->isChecked()); // the list's default
        // The two boxes cover one direction each. This one is clicked and the list read, while the
        // tunnel box is changed through the list and its check mark read.
        bar.focusedOnlyBox()->click();
        QVERIFY(section.list().focusedOnly());
        section.list().setHideTunnels(false);
        QVERIFY(!bar.hideTunnelsBox()->isChecked());

        QCOMPARE(bar.clearTrafficButton()->toolTip(), QStringLiteral("Clear traffic (Ctrl+K)"));
        // The icon alone does not tell a screen reader what a button does, so an accessible name
        // is required as well as an icon.
        for (const QToolButton* button : {bar.clearTrafficButton(), bar.clearSearchButton()}) {
            QVERIFY(!button->accessibleName().isEmpty());
            QVERIFY(!button->icon().isNull());
        }
    }

    // The trash button empties the store and the table; the detail falls back to the hint with
    // its first-run text; "Open Setup" switches the section.
    void clearShowsTheEmptyHint()
    {
        TrafficSection section;
        EmptyTrafficHint& hint = *section.content().hint();
        QVERIFY(!section.content().showsDetail());
        QVERIFY(!hint.hasTraffic());
        // The port comes from the configuration and not from a literal, and the address in bold
        // has to occur exactly once in the text.
        QCOMPARE(EmptyTrafficHint::instructions(section.model->settings().configuration().port)
                     .count(QStringLiteral("<b>127.0.0.1:%1</b>")
                                .arg(section.model->settings().configuration().port)),
                 1);
        for (int i = 0; i < 5; ++i)
            section.post(HTTPTransactionEvent::started(makeTransaction({})));
        QTRY_COMPARE(section.rows().rowCount(), 5);
        QVERIFY(hint.hasTraffic());
        // Selecting by id in the store, not by clicking the table, is enough to bring up the
        // detail.
        section.store().setSelectedID(section.idAt(2));
        QTRY_VERIFY(section.content().showsDetail());
        QCOMPARE(section.content().detail()->transaction()->id, section.idAt(2));

        QTest::mouseClick(section.content().filterBar()->clearTrafficButton(), Qt::LeftButton);
        // The store is empty as soon as the click returns, so it is compared directly. The table
        // follows a little later and is polled.
        QCOMPARE(section.store().count(), 0);
        // The selected id has to go with the traffic, or it would still name a transaction that
        // the store no longer holds.
        QVERIFY(!section.store().selectedID());
        QTRY_COMPARE(section.rows().rowCount(), 0);
        QVERIFY(!section.content().showsDetail());
        QVERIFY(!hint.hasTraffic());
        QCOMPARE(section.view->subtitleText(), QStringLiteral("0 requests"));

        // The button is looked up by its visible text among the hint's children. It stays nullptr
        // if none matches, which is why the pointer is checked before isVisible.
        QPushButton* openSetup = nullptr;
        for (QPushButton* button : hint.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Open Setup"))
                openSetup = button;
        QVERIFY(openSetup && openSetup->isVisible());
        QTest::mouseClick(openSetup, Qt::LeftButton);
        QCOMPARE(section.model->selection(), SidebarItem::setup);
    }

    // With five rows and nothing selected, the first Down lands on row 0, two more on row 2, and
    // Up goes back to row 1. At each stop checked, the store has to have the new id as soon as the
    // key click returns.
    void arrowKeysMoveTheSelection()
    {
        TrafficSection section;
        for (int i = 0; i < 5; ++i)
            section.post(HTTPTransactionEvent::started(makeTransaction({})));
        QTRY_COMPARE(section.rows().rowCount(), 5);
        section.table().setFocus();
        QTest::keyClick(&section.table(), Qt::Key_Down);
        QCOMPARE(section.store().selectedID(), std::optional(section.idAt(0)));
        QTest::keyClick(&section.table(), Qt::Key_Down);
        QTest::keyClick(&section.table(), Qt::Key_Down);
        QCOMPARE(section.store().selectedID(), std::optional(section.idAt(2)));
        // The detail is compared by id as well, so it cannot lag behind the highlight or show a
        // neighbouring row.
        QCOMPARE(section.content().detail()->transaction()->id, section.idAt(2));
        QTest::keyClick(&section.table(), Qt::Key_Up);
        QCOMPARE(section.store().selectedID(), std::optional(section.idAt(1)));
        QCOMPARE(section.content().detail()->transaction()->id, section.idAt(1));
        // And the other way: a selection made elsewhere moves the highlight.
        section.store().setSelectedID(section.idAt(4));
        QCOMPARE(section.selectedRowId(), std::optional(section.idAt(4)));
    }

    // Header clicks sort: the first by the column ascending, the second reverses.
    void headerClicksSort()
    {
        TrafficSection section;
        // Posted as b, c, a, which shows as a, c, b with the newest first. That differs from both
        // the ascending and the descending order, so each click has a visible effect.
        for (const char* host : {"b.test", "c.test", "a.test"})
            section.post(HTTPTransactionEvent::started(makeTransaction({.host = host})));
        QTRY_COMPARE(section.rows().rowCount(), 3);
        QHeaderView* header = section.table().horizontalHeader();
        // Ten pixels inside the column, away from its edge, where a press would start resizing it
        // and not sort.
        const QPoint hostHeader(header->sectionViewportPosition(TrafficTableModel::hostColumn) + 10,
                                header->height() / 2);
        auto hosts = [&] {
            QStringList list;
            for (int row = 0; row < 3; ++row)
                list << section.rows().index(row, TrafficTableModel::hostColumn).data().toString();
            return list;
        };
        QCOMPARE(hosts(), (QStringList{"a.test", "c.test", "b.test"})); // newest first
        // A header view receives its mouse events on its viewport, so the click goes there, and
        // the point is in viewport coordinates.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, hostHeader);
        QCOMPARE(hosts(), (QStringList{"a.test", "b.test", "c.test"}));
        QCOMPARE(header->sortIndicatorSection(), int(TrafficTableModel::hostColumn));
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, hostHeader);
        QCOMPARE(hosts(), (QStringList{"c.test", "b.test", "a.test"}));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }

    // Time sorts by how long the exchange took and Size by the stored body, not by the start:
    // what lacks the value (in flight, no response) has its fixed place, and the reverse order
    // follows the header's second click.
    void timeAndSizeHeadersSortByTheirValues_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("ascending");
        // Ascending durations are 5, 200 and 900 ms. The running exchange has none yet and comes
        // after them all.
        QTest::newRow("time: in flight last")
            << int(TrafficTableModel::timeColumn)
            << QStringList{"quick.test", "medium.test", "slow.test", "running.test"};
        // Ascending bodies are 100, 2000 and 40000 bytes. The running exchange has no response and
        // comes before them all, the opposite end from the time column.
        QTest::newRow("size: no response first")
            << int(TrafficTableModel::sizeColumn)
            << QStringList{"running.test", "slow.test", "quick.test", "medium.test"};
    }
    // Takes the column and its ascending order from the data, and derives the descending
    // expectation by reversing that list.
    void timeAndSizeHeadersSortByTheirValues()
    {
        QFETCH(int, column);
        QFETCH(QStringList, ascending);
        TrafficSection section;
        // One common base time; each row starts a millisecond after the one before, so the start
        // order is fixed and does not depend on how fast the loop runs.
        const TimePoint start = std::chrono::system_clock::now();
        struct Row
        {
            const char* host;
            std::chrono::microseconds duration;
            std::size_t bodyBytes;
            bool inFlight;
        };
        // Started in this order, so the start order matches neither column's.
        const Row rows[] = {
            {"medium.test", 200ms, 40000, false},
            {"running.test", 0ms, 0, true},
            {"slow.test", 900ms, 100, false},
            {"quick.test", 5ms, 2000, false},
        };
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            TransactionShape shape{.host = rows[i].host,
                                   .bodyBytes = rows[i].bodyBytes,
                                   .duration = rows[i].duration,
                                   .startedAt = start + std::chrono::milliseconds(i)};
            // The running row gets only its start. The others are posted as started and then
            // updated with the finished transaction, the way a real exchange arrives.
            if (rows[i].inFlight) {
                shape.state = HTTPTransactionState::inFlight();
                section.post(startedEvent(makeTransaction(shape)));
            } else {
                const HTTPTransaction t = makeTransaction(shape);
                section.post(startedEvent(t));
                section.post(HTTPTransactionEvent::updated(t));
            }
        }
        QTRY_COMPARE(section.rows().rowCount(), 4);
        auto hosts = [&] {
            QStringList list;
            for (int row = 0; row < 4; ++row)
                list << section.rows().index(row, TrafficTableModel::hostColumn).data().toString();
            return list;
        };
        QHeaderView* header = section.table().horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + 10, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(hosts(), ascending);
        QCOMPARE(header->sortIndicatorSection(), column);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        // The whole list is reversed, the row without a value included: by time, running.test
        // moves from last to first and is not pinned to the bottom.
        std::reverse(ascending.begin(), ascending.end());
        QCOMPARE(hosts(), ascending);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }

    // While traffic streams in: the selected row stays selected, the detail keeps showing it
    // (and follows its update), and a user who scrolled down keeps the same rows on screen;
    // at the top, new rows come into view.
    void streamingHoldsSelectionScrollAndDetail()
    {
        TrafficSection section;
        // Enough rows to overflow the table, so that there is something to scroll later on.
        for (int i = 0; i < 300; ++i)
            section.post(startedEvent(makeTransaction({})));
        QTRY_COMPARE(section.rows().rowCount(), 300);
        QTableView& table = section.table();
        QCOMPARE(table.verticalScrollBar()->value(), 0);

        // At the top the newest arrive in view.
        const HTTPTransaction first = makeTransaction({});
        section.post(startedEvent(first));
        QTRY_COMPARE(section.rows().rowCount(), 301);
        QCOMPARE(section.idAt(section.firstVisibleRow()), first.id);

        // A copy, because its state is changed further down and posted as an update under the same
        // id.
        HTTPTransaction selected = *section.rows().transactionAt(150);
        section.store().setSelectedID(selected.id);
        // Moves away from the top before the stream starts. With the scroll bar at 0 new rows
        // would come into view, which is the behaviour checked just above and not the one wanted
        // here.
        table.scrollTo(section.rows().index(140, 0), QAbstractItemView::PositionAtTop);
        QTRY_VERIFY(table.verticalScrollBar()->value() > 0);
        // The top row is remembered by id. New rows go in above it, so its row number grows with
        // each batch while the row on screen has to stay the same.
        const Uuid topRow = section.idAt(section.firstVisibleRow());

        std::vector<HTTPTransaction> started;
        // Ten batches of 20 make 200 new transactions, and turn * 20 + i numbers their shapes from
        // 0 to 199 without repeating. The checks run after each batch, so a jump shows in the turn
        // that caused it.
        for (int turn = 0; turn < 10; ++turn) {
            for (int i = 0; i < 20; ++i) {
                HTTPTransaction t =
                    makeTransaction(mixedShape(turn * 20 + i, 9, std::chrono::system_clock::now()));
                section.post(startedEvent(t));
                started.push_back(t);
            }
            // Completes one of the batch just posted, in the first turn the one at index 10 of 20.
            // An update to a row above the visible ones must not move the view either.
            section.post(HTTPTransactionEvent::updated(started[started.size() - 10]));
            // Halfway through, the selected exchange itself fails. Its row changes in place, and
            // selection and scroll position have to survive that as well.
            if (turn == 5) {
                selected.state = HTTPTransactionState::failed("reset by peer");
                section.post(HTTPTransactionEvent::updated(selected));
            }
            // The last start of the batch serves as the marker that the batch has come in before
            // the row count and the selection are compared.
            QTRY_VERIFY(section.store().transaction(started.back().id));
            // The expected count is taken from the filtered list and not from a fixed number,
            // since the default filter may hold back some of the mixed traffic.
            QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
            QCOMPARE(section.store().selectedID(), std::optional(selected.id));
            QCOMPARE(section.selectedRowId(), std::optional(selected.id));
            QCOMPARE(section.content().detail()->transaction()->id, selected.id);
            QCOMPARE(section.idAt(section.firstVisibleRow()), topRow);
        }
        // The detail has to show the new state of the transaction, not just keep the right id from
        // before the failure.
        QVERIFY(section.content().detail()->transaction()->state.isFailed());

        // Rows that came and went off screen left no stale pixels behind.
        QVERIFY(tableOnScreenIsFresh(section));
    }

    // Pushing old rows out at the store's limit leaves the selection where it was; when the
    // selected row itself goes, nothing else is selected in its place.
    void evictionsDoNotMoveTheSelection()
    {
        TrafficSection section;
        // Filled right up to the limit, so from here on a new transaction has to push out an old
        // one.
        fillMixedTraffic(section.store(), int(SessionStore::kLimit), 6);
        QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
        const int rows = section.rows().rowCount();
        // Taken from the middle so that the row is well away from the old end and outlives the 200
        // evictions that follow.
        const Uuid middle = section.idAt(rows / 2);
        section.store().setSelectedID(middle);
        HTTPTransaction last;
        for (int i = 0; i < 200; ++i) {
            last = makeTransaction({});
            section.post(startedEvent(last));
        }
        QTRY_VERIFY(section.store().transaction(last.id));
        QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
        // The count stays at the limit after 200 arrivals, which shows that old transactions
        // really went and the selection was tested against removals, not only insertions.
        QCOMPARE(section.store().count(), int(SessionStore::kLimit));
        QCOMPARE(section.selectedRowId(), std::optional(middle));

        // With the newest first, the last row is the oldest one shown, and so the next of the
        // visible rows to be pushed out.
        const Uuid oldest = section.idAt(section.rows().rowCount() - 1);
        section.store().setSelectedID(oldest);
        QCOMPARE(section.selectedRowId(), std::optional(oldest));
        for (int i = 0; i < 50; ++i)
            section.post(startedEvent(makeTransaction({})));
        // Waits until the row is gone from the table. The checks below would mean nothing while it
        // is still there.
        QTRY_VERIFY(!section.rows().rowOf(oldest));
        QCOMPARE(section.store().selectedID(), std::optional(oldest)); // kept, as the store does
        // A view that loses its current row may move on to a neighbour. Here the highlight has to
        // be empty, and the detail closed, although the store still holds the old id.
        QVERIFY(!section.table().selectionModel()->hasSelection());
        QVERIFY(!section.content().showsDetail());
        QVERIFY(tableOnScreenIsFresh(section));
    }

    // The model's system proxy reports come in this platform's words, and they are Setup's: the
    // traffic header, which shows its own section's outcomes as they come, leaves them out.
    void systemProxyReportsUseThisPlatformsWords()
    {
        TrafficSection section;
        // The message is an optional that is empty until something has been reported; the fallback
        // to an empty string lets it be polled from the start.
        const auto report = [&] { return section.model->lastActionMessage().value_or(QString()); };
        section.model->system().toggle();
#if defined(__APPLE__)
        QTRY_COMPARE(report(),
                     QStringLiteral("macOS now sends HTTP and HTTPS traffic through Quillgate."));
#else
        QTRY_COMPARE(
            report(),
            QStringLiteral("The system now sends HTTP and HTTPS traffic through Quillgate."));
#endif
        // The report is filed under the setup section, which is why the traffic header's note
        // stays empty although a message exists.
        QCOMPARE(section.model->lastActionSection(), SidebarItem::setup);
        QCOMPARE(section.view->noteText(), QString());
        // A toggle acts on the current state, so the second one comes only after the proxy counts
        // as enabled. It then has to switch it off, which also leaves the setting as it was found.
        QTRY_VERIFY(section.model->system().enabled());
        section.model->system().toggle();
#if defined(__APPLE__)
        QTRY_COMPARE(report(), QStringLiteral("macOS proxy disabled."));
#else
        QTRY_COMPARE(report(), QStringLiteral("System proxy disabled."));
#endif
        QCOMPARE(section.view->noteText(), QString());
    }
};

// Creates the application object and runs the private slots as tests. The class is declared in a
// source file with Q_OBJECT, so the generated moc code has to be included below it.
QTEST_MAIN(TrafficViewTest)
#include "TrafficViewTest.moc"
