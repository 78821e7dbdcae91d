// The traffic section and the window over the session kept on disk, on the real application
// model: the list past the memory-only limit, sorted and filtered over summaries, the detail
// read back whole, and the banner of a session that cannot be written.

#include "App/SessionRecords.h"
#include "AppModelFixture.h"
#include "Model/ReleasedBodies.h"
#include "Model/SessionSearchRunner.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/frame/ContentView.h"
#include "Views/frame/SessionFailureBanner.h"
#include "Views/traffic/SearchDeeperControls.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficFilterBar.h"
#include "Views/traffic/TrafficView.h"

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <ranges>
#include <set>

using namespace qg;
using namespace qgtest;

namespace {

HTTPTransaction finishedAt(int n)
{
    CapturedRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "host" + std::to_string(n % 5) + ".test";
    request.port = 80;
    request.path = "/p/" + std::to_string(n);
    request.headers.push_back({"Accept", "text/plain"});
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now() + std::chrono::milliseconds(n),
                      request,
                      HTTPTransactionKind::live(),
                      "127.0.0.1",
                      false);
    CapturedResponse response;
    response.statusCode = n % 4 == 0 ? 404 : 200;
    response.headers.push_back({"Content-Type", "text/plain"});
    response.headers.push_back({"X-Row", std::to_string(n)});
    response.body = Bytes("body of " + std::to_string(n));
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = t.startedAt + std::chrono::milliseconds(n % 97);
    return t;
}

bool allOnDisk(const SessionStore& store)
{
    for (const TransactionPtr& t : store.transactions())
        if (!isKeptOnDisk(t))
            return false;
    return true;
}

} // namespace

class TrafficOnDiskTest : public QObject
{
    Q_OBJECT

  private slots:
    void theListHoldsEverySummaryAndTheDetailReadsTheRecordBack()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        TrafficView view(*model);
        view.resize(1100, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        TrafficTableModel& rows = *view.content()->tableModel();
        QAbstractItemModelTester tester(&rows,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);

        const int n = int(SessionStore::kLimit) + 500;
        std::vector<HTTPTransaction> ts;
        for (int i = 0; i < n; ++i) {
            ts.push_back(finishedAt(i));
            HTTPTransaction started = ts.back();
            started.response.reset();
            started.state = HTTPTransactionState::inFlight();
            started.completedAt.reset();
            model->postEvent(HTTPTransactionEvent::started(std::move(started)));
            model->postEvent(HTTPTransactionEvent::updated(ts.back()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rows.rowCount(), n, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(allOnDisk(model->session()), 20000);
        // The table's rows moved to the summaries too: nothing holds a whole record.
        QTRY_VERIFY(std::ranges::all_of(std::views::iota(0, rows.rowCount()), [&](int row) {
            return isKeptOnDisk(rows.transactionAt(row));
        }));
        QCOMPARE(view.subtitleText(), TrafficView::subtitle(n, n));

        // Sorted by host over summaries, then by path (ties keep the newest first).
        rows.sort(TrafficTableModel::hostColumn, Qt::AscendingOrder);
        for (int row = 1; row < rows.rowCount(); ++row)
            QVERIFY(rows.transactionAt(row - 1)->request.host <=
                    rows.transactionAt(row)->request.host);
        // The search text reads summaries alone: the host, the status, the Content-Type.
        model->trafficList().setSearchText("host:host3.test status:404 mime-type:text/plain");
        QTRY_VERIFY(rows.rowCount() < n);
        int expected = 0;
        for (const auto& t : ts)
            expected += t.request.host == "host3.test" && t.response->statusCode == 404;
        QCOMPARE(rows.rowCount(), expected);
        model->trafficList().setSearchText("");
        QTRY_COMPARE(rows.rowCount(), n);

        // Selecting a row shows its whole record, read back from the session.
        const HTTPTransaction& chosen = ts[1234];
        model->session().setSelectedID(chosen.id);
        TransactionDetailView* detail = view.content()->detail();
        QTRY_VERIFY(detail->transaction() && detail->transaction()->id == chosen.id &&
                    !isKeptOnDisk(detail->transaction()));
        QCOMPARE(detail->transaction()->response->headers, chosen.response->headers);
        QVERIFY(detail->transaction()->response->body.view() == chosen.response->body.view());
        QVERIFY(view.content()->showsDetail());
        // A later batch leaves the record shown, without a second read.
        model->postEvent(HTTPTransactionEvent::started(finishedAt(n)));
        QTRY_COMPARE(rows.rowCount(), n + 1);
        QCOMPARE(detail->transaction()->id, chosen.id);
        QVERIFY(!isKeptOnDisk(detail->transaction()));
    }

    // header: and body: terms, and the plain words of a deep search, over rows that became
    // summaries: answered by the search of the session on disk, streamed into the table, with
    // the other terms read from the rows; a row still whole in memory matches there.
    void textTermsFindSummariesThroughTheSessionOnDisk_data()
    {
        QTest::addColumn<int>("n");
        QTest::newRow("a short list, tested here") << 300;
        // Past the length a new text is tested on the pool: against a copy of what the search
        // has found so far, what it finds meanwhile tested here afterwards.
        QTest::newRow("a long list, tested on the pool")
            << int(TrafficTableModel::kSortOffThreadFrom) + 100;
    }

    void textTermsFindSummariesThroughTheSessionOnDisk()
    {
        QFETCH(int, n);
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        TrafficView view(*model);
        view.resize(1100, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        TrafficTableModel& rows = *view.content()->tableModel();
        QAbstractItemModelTester tester(&rows,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);

        std::vector<HTTPTransaction> ts;
        for (int i = 0; i < n; ++i) {
            ts.push_back(finishedAt(i));
            model->postEvent(HTTPTransactionEvent::updated(ts.back()));
        }
        HTTPTransaction traced = finishedAt(n);
        traced.response->headers.push_back({"X-Trace", "needle"});
        model->postEvent(HTTPTransactionEvent::updated(traced));
        QTRY_VERIFY_WITH_TIMEOUT(model->session().count() == n + 1 && allOnDisk(model->session()),
                                 20000);
        // In flight, so whole in memory: its request header is matched there.
        HTTPTransaction flying = finishedAt(n + 1);
        flying.request.headers.push_back({"X-Trace", "needle"});
        flying.response.reset();
        flying.state = HTTPTransactionState::inFlight();
        flying.completedAt.reset();
        model->postEvent(HTTPTransactionEvent::started(flying));
        QTRY_COMPARE(model->session().count(), n + 2);

        auto shownIds = [&] {
            std::set<Uuid> ids;
            for (int row = 0; row < rows.rowCount(); ++row)
                ids.insert(rows.transactionAt(row)->id);
            return ids;
        };
        auto idsOf = [&](auto&& pick) {
            std::set<Uuid> ids;
            for (int i = 0; i < n; ++i)
                if (pick(i))
                    ids.insert(ts[std::size_t(i)].id);
            return ids;
        };
        struct Case
        {
            const char* text;
            bool deep;
            std::set<Uuid> expected;
            // Its answer is the same whatever the list's length (no row number is a prefix of
            // another's that it would also match).
            bool anyLength = false;
        };
        const Case cases[] = {
            {"header:\"x-row: 123\"", false, {ts[123].id}},
            {"body:\"body of 77\"", false, {ts[77].id}},
            // The status is read from the summary, the body from the session.
            {"body:\"body of 76\" status:404", false, {ts[76].id}},
            {"body:\"body of 7\" status:404",
             false,
             idsOf([](int i) { return i % 4 == 0 && std::to_string(i).starts_with("7"); }),
             true},
            // Negated alone: the search streams the rows that fail, the rest pass; the traced
            // and the flying rows hold no such header line.
            {"-header:\"x-row: 1\"",
             false,
             [&] {
                 auto ids = idsOf([](int i) { return !std::to_string(i).starts_with("1"); });
                 ids.insert(traced.id);
                 ids.insert(flying.id);
                 return ids;
             }(),
             true},
            // A deep plain word reads the heads too.
            {"x-row: 250", true, {ts[250].id}},
            {"header:\"x-trace: needle\"", false, {traced.id, flying.id}, true},
        };
        SessionSearchRunner& search = model->trafficList().diskSearch();
        for (const Case& c : cases) {
            if (n > 300 && !c.anyLength)
                continue;
            QSignalSpy finished(&search, &SessionSearchRunner::finished);
            model->trafficList().setSearchText(QString::fromUtf8(c.text));
            model->trafficList().setDeepSearch(c.deep);
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && !search.isRunning(), 20000);
            QCOMPARE(finished.last().at(0).toBool(), false);
            QVERIFY2(finished.last().at(1).toString().isEmpty(), c.text);
            QTRY_VERIFY2_WITH_TIMEOUT(shownIds() == c.expected, c.text, 20000);
            QVERIFY(!view.content()->filterBar()->searchDeeper()->showsProgress());
        }

        // A cancel ends the search with what it found so far, and the progress goes.
        QSignalSpy finished(&search, &SessionSearchRunner::finished);
        model->trafficList().setSearchText(QStringLiteral("body:\"body of\""));
        SearchDeeperControls* controls = view.content()->filterBar()->searchDeeper();
        QVERIFY(controls->showsProgress());
        controls->cancelButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
        QCOMPARE(finished.last().at(0).toBool(), true);
        QVERIFY(!controls->showsProgress());
        // Every row whose body says so (the traced one's too), none other.
        auto all = idsOf([](int) { return true; });
        all.insert(traced.id);
        // A long list shows its last rows until the pool's test of the new text is in.
        QTRY_VERIFY_WITH_TIMEOUT(!rows.isFiltering(), 20000);
        for (const Uuid& id : shownIds())
            QVERIFY(all.contains(id));
        // Cleared, every row is back.
        model->trafficList().setSearchText(QString());
        QTRY_COMPARE(rows.rowCount(), n + 2);
    }

    // A body past the whole-body cap comes back empty from the session; the detail pane pages
    // it from the session's own folder instead of showing it as empty.
    void aStoredBodyAboveTheCapShowsInThePagedView()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        TrafficView view(*model);
        view.resize(1100, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        const std::size_t size = SessionRecords::kWholeBodyCap + 4099;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char((i * 131 + i / 4096) & 0xff);
        HTTPTransaction large = finishedAt(7);
        large.response->headers = {{"Content-Type", "application/octet-stream"}};
        large.response->body = Bytes(bytes);
        // A small one beside it reads back whole, with no reader kept for it.
        const HTTPTransaction small = finishedAt(8);
        model->postEvent(HTTPTransactionEvent::updated(large));
        model->postEvent(HTTPTransactionEvent::updated(small));
        QTRY_VERIFY_WITH_TIMEOUT(model->session().count() == 2 && allOnDisk(model->session()),
                                 20000);
        large.response->body = Bytes();

        TransactionDetailView* detail = view.content()->detail();
        BodyView* body = detail->messageView()->bodyView();
        model->session().setSelectedID(large.id);
        QTRY_VERIFY_WITH_TIMEOUT(detail->transaction() && detail->transaction()->id == large.id &&
                                     body->content() == BodyView::Content::paged,
                                 20000);
        QVERIFY(!isKeptOnDisk(detail->transaction()));
        const BodySourcePtr& source = body->pagedHexView()->source();
        QVERIFY(source);
        QCOMPARE(source->size(), std::uint64_t(size));
        // Read through the viewer's source: the bytes of this body, at its start and its end.
        for (const std::uint64_t at : {std::uint64_t(0), std::uint64_t(size - 300)}) {
            auto window = source->read(at, 300);
            QVERIFY(window);
            QVERIFY(window->view() == std::string_view(bytes).substr(at, 300));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!body->pagedHexView()->visibleText().isEmpty(), 10000);

        model->session().setSelectedID(small.id);
        QTRY_VERIFY(detail->transaction()->id == small.id);
        QTRY_COMPARE(body->content(), BodyView::Content::text);
        QVERIFY(body->pagedHexView()->source() == nullptr);
        QVERIFY(detail->transaction()->response->body.view() == small.response->body.view());
    }

    // A data folder whose sessions/ is a file: the session cannot be made, which the window
    // says once, above the content, until dismissed.
    void aSessionThatCannotBeWrittenShowsTheBannerUntilDismissed()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        std::ofstream(setup.directory() / "sessions") << "not a folder";
        auto model = setup.makeModel();
        ContentView window(*model);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        SessionFailureBanner* banner = window.sessionFailureBanner();
        QVERIFY(banner);
        QTRY_VERIFY(banner->isVisible());
        const QString text = banner->message()->text();
        QVERIFY2(text.startsWith("Could not write the session: ") &&
                     text.endsWith(". New traffic is kept in memory only.") &&
                     text.contains("sessions"),
                 qPrintable(text));
        QCOMPARE(text, *model->sessionWriteFailure());
        QVERIFY(!banner->accessibleName().isEmpty());
        QVERIFY(!banner->dismissButton()->accessibleName().isEmpty());
        QVERIFY(!banner->dismissButton()->toolTip().isEmpty());
        // Above the section's view.
        QVERIFY(banner->geometry().bottom() <= window.sectionView()->geometry().top());

        // Traffic goes on in memory.
        model->postEvent(HTTPTransactionEvent::started(finishedAt(1)));
        QTRY_COMPARE(model->session().count(), 1);
        QVERIFY(!isKeptOnDisk(model->session().at(0)));

        QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
        QVERIFY(!banner->isVisible());
        QVERIFY(!model->sessionWriteFailure());
    }
};

QTEST_MAIN(TrafficOnDiskTest)
#include "TrafficOnDiskTest.moc"
