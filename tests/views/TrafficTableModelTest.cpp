// The traffic table model over a real session store: after every event-loop turn its rows are
// exactly the store's filtered list in the sort order, reached by inserts, removals and data
// changes (never a reset per event), and its cells carry the texts and roles the painter uses.

#include "Views/traffic/models/TrafficTableModel.h"

#include "TrafficScenes.h"
#include "Views/common/Theme.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>
#include <algorithm>
#include <limits>

using namespace qg;
using namespace qgtest;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(qg::TrafficSortOrder)
Q_DECLARE_METATYPE(qgtest::TransactionShape)

namespace {

int compareKeys(TrafficSortKey key, const HTTPTransaction& a, const HTTPTransaction& b)
{
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    switch (key) {
    case TrafficSortKey::startedAt:
        return a.startedAt < b.startedAt ? -1 : (b.startedAt < a.startedAt ? 1 : 0);
    case TrafficSortKey::method:
        return text(a.request.method).compare(text(b.request.method), Qt::CaseInsensitive);
    case TrafficSortKey::host:
        return text(a.request.host).compare(text(b.request.host), Qt::CaseInsensitive);
    case TrafficSortKey::path:
        return text(a.request.path).compare(text(b.request.path), Qt::CaseInsensitive);
    case TrafficSortKey::duration: {
        // In flight counts as longer than anything finished.
        const double da = a.duration().value_or(std::numeric_limits<double>::infinity());
        const double db = b.duration().value_or(std::numeric_limits<double>::infinity());
        return da < db ? -1 : (db < da ? 1 : 0);
    }
    case TrafficSortKey::size: {
        // No response counts as less than an empty body.
        const auto sa = a.response ? static_cast<long long>(a.response->body.size()) : -1LL;
        const auto sb = b.response ? static_cast<long long>(b.response->body.size()) : -1LL;
        return sa < sb ? -1 : (sb < sa ? 1 : 0);
    }
    }
    return 0;
}

// What the table should show: the filtered list (newest first), stably sorted.
std::vector<Uuid> expectedIds(const TrafficList& list, const TrafficSortOrder& order)
{
    std::vector<TransactionPtr> rows = list.filtered();
    std::stable_sort(
        rows.begin(), rows.end(), [&](const TransactionPtr& a, const TransactionPtr& b) {
            for (const TrafficSortComparator& c : order) {
                const int r = compareKeys(c.key, *a, *b);
                if (r != 0)
                    return c.order == Qt::AscendingOrder ? r < 0 : r > 0;
            }
            return false;
        });
    std::vector<Uuid> ids;
    for (const auto& t : rows)
        ids.push_back(t->id);
    return ids;
}

std::vector<Uuid> shownIds(const TrafficTableModel& model)
{
    std::vector<Uuid> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.push_back(model.transactionAt(row)->id);
    return ids;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class TrafficTableModelTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Streams starts and updates across the store's limit (evictions, a transaction brought
    // back by a late update, updates that move a row into or out of a search) and compares the
    // rows with the store after every turn.
    void streamingKeepsTheRowsEqualToTheStore_data()
    {
        QTest::addColumn<TrafficSortOrder>("order");
        QTest::addColumn<QString>("search");
        const TrafficSortOrder newest{TrafficTableModel::kInitialComparator};
        const TrafficSortOrder byHost{{TrafficSortKey::host, Qt::AscendingOrder},
                                      TrafficTableModel::kInitialComparator};
        const TrafficSortOrder byMethodThenPath{{TrafficSortKey::method, Qt::DescendingOrder},
                                                {TrafficSortKey::path, Qt::AscendingOrder}};
        const TrafficSortOrder oldest{{TrafficSortKey::startedAt, Qt::AscendingOrder}};
        // Completion moves a row: its duration and its size arrive with the update.
        const TrafficSortOrder byDuration{{TrafficSortKey::duration, Qt::AscendingOrder},
                                          TrafficTableModel::kInitialComparator};
        const TrafficSortOrder bySizeDescending{{TrafficSortKey::size, Qt::DescendingOrder},
                                                TrafficTableModel::kInitialComparator};
        QTest::newRow("newest first") << newest << QString();
        QTest::newRow("newest first, get") << newest << QStringLiteral("get");
        // "0" matches every request without a response: completion takes rows out again.
        QTest::newRow("newest first, no response yet") << newest << QStringLiteral(" 0");
        // "404" enters the filter only when the response arrives.
        QTest::newRow("host, 404") << byHost << QStringLiteral("404");
        QTest::newRow("method desc then path") << byMethodThenPath << QString();
        QTest::newRow("oldest first") << oldest << QString();
        QTest::newRow("duration") << byDuration << QString();
        QTest::newRow("size desc") << bySizeDescending << QString();
    }
    void streamingKeepsTheRowsEqualToTheStore()
    {
        QFETCH(TrafficSortOrder, order);
        QFETCH(QString, search);
        SessionStore store;
        TrafficList list(store);
        list.setSearchText(search);
        fillMixedTraffic(store, 4900, 3);
        TrafficTableModel model(list, order);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QCOMPARE(shownIds(model), expectedIds(list, order));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        std::vector<HTTPTransaction> open;
        const TimePoint base = std::chrono::system_clock::now();
        HTTPTransaction evictedLater = *store.at(store.size() - 1);
        for (int turn = 0; turn < 12; ++turn) {
            // Odd turns hand the store one batch, even ones an event at a time.
            std::vector<HTTPTransactionEvent> batch;
            auto apply = [&](HTTPTransactionEvent event) {
                if (turn % 2)
                    batch.push_back(std::move(event));
                else
                    store.apply(std::move(event));
            };
            for (int i = 0; i < 23; ++i) {
                const int n = turn * 23 + i;
                // Same start times now and then, so ties fall to the store's order.
                HTTPTransaction t =
                    makeTransaction(mixedShape(n, 11, base + std::chrono::milliseconds(n / 3)));
                apply(HTTPTransactionEvent::started(startedVersion(t)));
                if (!t.state.isInFlight())
                    open.push_back(t);
                if (open.size() > 5) {
                    apply(HTTPTransactionEvent::updated(open.front()));
                    open.erase(open.begin());
                }
            }
            if (turn == 9) // pushed out long ago: its update brings it back at the top
                apply(HTTPTransactionEvent::updated(evictedLater));
            if (!batch.empty())
                store.apply(std::move(batch));
            // The changes carry every row the table needs: applying them reads nothing back.
            const std::uint64_t reads = store.reads();
            settle();
            QCOMPARE(store.reads(), reads);
            QCOMPARE(shownIds(model), expectedIds(list, order));
        }
        QVERIFY(store.size() >= SessionStore::kLimit);
        QVERIFY(store.transaction(evictedLater.id));
        QCOMPARE(resets.count(), 0);
    }

    // A burst within one turn reaches the view as one insert and, at the limit, one removal.
    void aBurstIsOneInsertAndOneRemoval()
    {
        SessionStore store;
        TrafficList list(store);
        fillMixedTraffic(store, int(SessionStore::kLimit), 5);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        const int before = model.rowCount();
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        TransactionShape shape;
        for (int i = 0; i < 40; ++i)
            store.apply(HTTPTransactionEvent::started(makeTransaction(shape)));
        QCOMPARE(inserts.count(), 0); // nothing reaches the view inside the turn
        settle();
        QCOMPARE(inserts.count(), 1);
        QCOMPARE(inserts.at(0).at(1).toInt(), 0);
        QCOMPARE(inserts.at(0).at(2).toInt(), 39);
        QCOMPARE(removals.count(), 1);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(model.rowCount(), int(list.filtered().size()));
        QVERIFY(model.rowCount() <= before + 40);
    }

    // An update changes its row in place.
    void anUpdateIsADataChange()
    {
        SessionStore store;
        TrafficList list(store);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        TransactionShape shape;
        const HTTPTransaction done = makeTransaction(shape);
        store.apply(HTTPTransactionEvent::started(startedVersion(done)));
        store.apply(HTTPTransactionEvent::started(makeTransaction(shape)));
        settle();
        QCOMPARE(model.index(1, TrafficTableModel::statusColumn).data().toString(),
                 QStringLiteral("…"));
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        store.apply(HTTPTransactionEvent::updated(done));
        settle();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).toModelIndex().row(), 1);
        QCOMPARE(inserts.count() + removals.count(), 0);
        QCOMPARE(model.index(1, TrafficTableModel::statusColumn).data().toString(),
                 QStringLiteral("200"));
    }

    // A record the session keeps on disk is let go of by the store and the table alike once
    // both hold its summary, and one the table forgets (a row taken out) goes too: neither keeps
    // the heads and bodies alive beside the summary.
    void recordsSwappedOrForgottenAreLetGo()
    {
        SessionStore store;
        store.setUnlimited(true);
        TrafficList list(store);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        TransactionShape shape;
        shape.bodyBytes = 4000;
        const HTTPTransaction kept = makeTransaction(shape);
        const HTTPTransaction removed = makeTransaction(shape);
        store.apply(HTTPTransactionEvent::updated(kept));
        store.apply(HTTPTransactionEvent::updated(removed));
        settle();
        const std::weak_ptr<const HTTPTransaction> keptRecord = model.transactionAt(1);
        const std::weak_ptr<const HTTPTransaction> removedRecord = model.transactionAt(0);
        QCOMPARE(keptRecord.lock()->id, kept.id);
        QCOMPARE(removedRecord.lock()->id, removed.id);

        store.keepOnDisk({kept.id});
        QVERIFY(store.remove(removed.id));
        settle();
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(isKeptOnDisk(model.transactionAt(0)));
        QCOMPARE(model.index(0, TrafficTableModel::pathColumn).data().toString(),
                 QString::fromStdString(kept.request.path));
        QVERIFY(keptRecord.expired());
        QVERIFY(removedRecord.expired());
    }

    // Bodies the store releases come as changed rows: the table swaps in the marked records
    // (so the bodies' memory goes), keeps their size texts and their places under a size sort,
    // and reads nothing back from the store.
    void aReleaseIsADataChangeThatKeepsSizesAndPlaces()
    {
        SessionStore store(5000);
        TrafficList list(store);
        TrafficTableModel model(list, {{TrafficSortKey::size, Qt::DescendingOrder}});
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        std::vector<Uuid> older;
        for (std::size_t bytes : {1000u, 2000u, 1500u}) {
            TransactionShape shape;
            shape.bodyBytes = bytes;
            const HTTPTransaction t = makeTransaction(shape);
            older.push_back(t.id);
            store.apply(HTTPTransactionEvent::updated(t));
        }
        settle();
        QCOMPARE(store.releasedCount(), std::uint64_t(0));
        const std::vector<Uuid> before = shownIds(model);
        QStringList sizesBefore;
        for (int row = 0; row < model.rowCount(); ++row)
            sizesBefore << model.index(row, TrafficTableModel::sizeColumn).data().toString();

        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        const std::uint64_t reads = store.reads();
        TransactionShape largest;
        largest.bodyBytes = 2500;
        const HTTPTransaction newest = makeTransaction(largest);
        store.apply(HTTPTransactionEvent::updated(newest));
        model.applyPending();
        QCOMPARE(store.reads(), reads);
        // 7000 bytes: the two oldest go (1000 and 2000), the third fits.
        QCOMPARE(store.releasedCount(), std::uint64_t(2));

        QCOMPARE(removals.count(), 0);
        QVERIFY(changes.count() >= 1);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.transactionAt(0)->id, newest.id);
        QVERIFY(!releasedBodies(model.transactionAt(0)));
        for (int row = 1; row < model.rowCount(); ++row) {
            const TransactionPtr& shown = model.transactionAt(row);
            QCOMPARE(shown->id, before[static_cast<std::size_t>(row - 1)]);
            QCOMPARE(releasedBodies(shown).has_value(), shown->id != older[2]);
            QCOMPARE(model.index(row, TrafficTableModel::sizeColumn).data().toString(),
                     sizesBefore[row - 1]);
        }
    }

    // Typing rebuilds once per turn however many keystrokes it held; a clear empties the rows.
    void filterEditsRebuildOncePerTurnAndClearEmpties()
    {
        SessionStore store;
        TrafficList list(store);
        fillMixedTraffic(store, 300, 2);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        list.setSearchText(QStringLiteral("p"));
        list.setSearchText(QStringLiteral("po"));
        list.setSearchText(QStringLiteral("pos"));
        settle();
        QCOMPARE(resets.count(), 1);
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        QVERIFY(model.rowCount() > 0 && model.rowCount() < 300);
        list.setHideTunnels(false);
        list.setFocusedOnly(true);
        settle();
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        store.clear();
        settle();
        QCOMPARE(model.rowCount(), 0);
        store.apply(HTTPTransactionEvent::started(
            makeTransaction(TransactionShape{.path = "/post", .focused = true})));
        settle();
        QCOMPARE(model.rowCount(), 1);
    }

    // A header click puts its key first, ascending; another click reverses it; older keys stay
    // behind as tie-breakers.
    void headerChoicesOrderTheComparators()
    {
        SessionStore store;
        TrafficList list(store);
        fillMixedTraffic(store, 200, 4);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        using C = TrafficSortComparator;
        model.chooseColumn(TrafficTableModel::hostColumn);
        QCOMPARE(model.sortOrder(),
                 (TrafficSortOrder{C{TrafficSortKey::host, Qt::AscendingOrder},
                                   TrafficTableModel::kInitialComparator}));
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        model.chooseColumn(TrafficTableModel::hostColumn);
        QCOMPARE(model.sortOrder().front(), (C{TrafficSortKey::host, Qt::DescendingOrder}));
        model.chooseColumn(TrafficTableModel::methodColumn);
        QCOMPARE(model.sortOrder(),
                 (TrafficSortOrder{C{TrafficSortKey::method, Qt::AscendingOrder},
                                   C{TrafficSortKey::host, Qt::DescendingOrder},
                                   TrafficTableModel::kInitialComparator}));
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        // Time and Size have keys of their own; the badge column keeps the start time.
        model.chooseColumn(TrafficTableModel::timeColumn);
        QCOMPARE(model.sortOrder().front(), (C{TrafficSortKey::duration, Qt::AscendingOrder}));
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        model.chooseColumn(TrafficTableModel::sizeColumn);
        QCOMPARE(model.sortOrder(),
                 (TrafficSortOrder{C{TrafficSortKey::size, Qt::AscendingOrder},
                                   C{TrafficSortKey::duration, Qt::AscendingOrder},
                                   C{TrafficSortKey::method, Qt::AscendingOrder},
                                   C{TrafficSortKey::host, Qt::DescendingOrder},
                                   TrafficTableModel::kInitialComparator}));
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        model.chooseColumn(TrafficTableModel::statusColumn);
        QCOMPARE(model.sortOrder().front(), (C{TrafficSortKey::startedAt, Qt::AscendingOrder}));
    }

    // A long list sorts on the pool: the rows stay as they were until the sorted list comes back
    // in one step, a second choice meanwhile wins, and what arrived meanwhile is merged in after.
    void aLongListSortsOnThePoolAndMergesWhatCameMeanwhile()
    {
        SessionStore store;
        store.setUnlimited(true);
        TrafficList list(store);
        // Twice the threshold: the tunnels among them are hidden.
        const int n = 2 * int(TrafficTableModel::kSortOffThreadFrom);
        fillMixedTraffic(store, n, 5);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        // A long store's first rows are read on the pool too.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isFiltering(), 20000);
        const std::vector<Uuid> before = shownIds(model);
        QVERIFY(before.size() >= TrafficTableModel::kSortOffThreadFrom);
        QSignalSpy orders(&model, &TrafficTableModel::sortOrderChanged);
        QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);

        model.sort(TrafficTableModel::pathColumn, Qt::AscendingOrder);
        model.sort(TrafficTableModel::hostColumn, Qt::DescendingOrder);
        QVERIFY(model.isSorting());
        QCOMPARE(model.sortOrder().front(),
                 (TrafficSortComparator{TrafficSortKey::host, Qt::DescendingOrder}));
        // An arrival while the pool sorts waits; the rows are untouched.
        TransactionShape late;
        late.host = "zzz.late.test";
        late.startedAt = std::chrono::system_clock::now() + 1h;
        const HTTPTransaction lateOne = makeTransaction(late);
        store.apply(HTTPTransactionEvent::started(lateOne));
        QCOMPARE(shownIds(model), before);

        QTRY_VERIFY_WITH_TIMEOUT(!model.isSorting(), 20000);
        settle();
        // Only the last choice was applied, in one layout change.
        QCOMPARE(orders.count(), 1);
        QCOMPARE(layouts.count(), 1);
        QCOMPARE(std::size_t(model.rowCount()), before.size() + 1);
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        QCOMPARE(model.transactionAt(0)->id, lateOne.id); // "zzz" first, descending
    }

    // A new search text over a long list is tested on the pool, summary rows and whole records
    // alike: the rows stay as they were until the answer comes back in one reset, a newer text
    // meanwhile wins, and what arrived meanwhile is merged in after.
    void aLongListFiltersOnThePoolAndMergesWhatCameMeanwhile()
    {
        SessionStore store;
        store.setUnlimited(true);
        TrafficList list(store);
        const int n = 2 * int(TrafficTableModel::kSortOffThreadFrom);
        fillMixedTraffic(store, n, 7);
        // The older half is kept on disk: those rows become summary rows.
        std::vector<Uuid> kept;
        for (std::size_t p = store.size() / 2; p < store.size(); ++p) {
            if (!store.at(p)->state.isInFlight())
                kept.push_back(store.at(p)->id);
        }
        store.keepOnDisk(kept);
        QTRY_VERIFY_WITH_TIMEOUT(isKeptOnDisk(store.transaction(kept.back())), 20000);
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isFiltering(), 20000);
        QCOMPARE(shownIds(model), expectedIds(list, model.sortOrder()));
        const std::vector<Uuid> before = shownIds(model);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        list.setSearchText(QStringLiteral("localhost"));
        model.applyPending();
        QVERIFY(model.isFiltering());
        list.setSearchText(QStringLiteral("method:post"));
        model.applyPending();
        TransactionShape late;
        late.method = "POST";
        late.startedAt = std::chrono::system_clock::now() + 1h;
        const HTTPTransaction lateOne = makeTransaction(late);
        store.apply(HTTPTransactionEvent::started(lateOne));
        model.applyPending();
        QCOMPARE(shownIds(model), before);

        QTRY_VERIFY_WITH_TIMEOUT(!model.isFiltering(), 20000);
        settle();
        QCOMPARE(resets.count(), 1);
        const std::vector<Uuid> shown = shownIds(model);
        QCOMPARE(shown, expectedIds(list, model.sortOrder()));
        QCOMPARE(model.transactionAt(0)->id, lateOne.id);
        const bool someKept = std::any_of(shown.begin(), shown.end(), [&](const Uuid& id) {
            return std::find(kept.begin(), kept.end(), id) != kept.end();
        });
        QVERIFY(someKept);
        for (int row = 0; row < model.rowCount(); ++row)
            QCOMPARE(model.transactionAt(row)->request.method, std::string("POST"));
    }

    void cellsShowTheTransaction_data()
    {
        QTest::addColumn<TransactionShape>("shape");
        QTest::addColumn<int>("bodyBytes");
        QTest::addColumn<QStringList>("texts"); // badge, method, host, path, time, size
        QTest::addColumn<int>("badgeColor");
        QTest::addColumn<bool>("mocked");
        QTest::addColumn<bool>("focused");
        const int green = int(ColorRole::green);
        TransactionShape s;
        s.bodyBytes = 0;
        TransactionShape t = s;
        QTest::newRow("1023 bytes")
            << t << 1023
            << QStringList{"200", "GET", "api.shop.test", "/v1/items", "35 ms", "1023 B"} << green
            << false << false;
        QTest::newRow("1024 bytes")
            << t << 1024
            << QStringList{"200", "GET", "api.shop.test", "/v1/items", "35 ms", "1.0 KB"} << green
            << false << false;
        QTest::newRow("1 MiB")
            << t << 1048576
            << QStringList{"200", "GET", "api.shop.test", "/v1/items", "35 ms", "1.00 MB"} << green
            << false << false;
        t = s;
        t.duration = 999600us;
        QTest::newRow("0.9996 s")
            << t << 0 << QStringList{"200", "GET", "api.shop.test", "/v1/items", "999 ms", "0 B"}
            << green << false << false;
        t.duration = 1s;
        QTest::newRow("1 s")
            << t << 0 << QStringList{"200", "GET", "api.shop.test", "/v1/items", "1.00 s", "0 B"}
            << green << false << false;
        t = s;
        t.state = HTTPTransactionState::inFlight();
        QTest::newRow("in flight")
            << t << -1 << QStringList{"…", "GET", "api.shop.test", "/v1/items", "…", ""}
            << int(ColorRole::secondary) << false << false;
        t = s;
        t.kind = HTTPTransactionKind::tunnel();
        t.status.reset();
        t.host = "bank.example";
        QTest::newRow("tunnel") << t << -1
                                << QStringList{"TLS",
                                               "CONNECT",
                                               "bank.example",
                                               "HTTPS tunnel (not decrypted)",
                                               "35 ms",
                                               ""}
                                << int(ColorRole::gray) << false << false;
        t = s;
        t.state = HTTPTransactionState::failed("closed early");
        t.status = 502;
        QTest::newRow("failed with 502")
            << t << 0 << QStringList{"502", "GET", "api.shop.test", "/v1/items", "35 ms", "0 B"}
            << int(ColorRole::red) << false << false;
        t.status.reset();
        QTest::newRow("failed before a response")
            << t << -1 << QStringList{"ERR", "GET", "api.shop.test", "/v1/items", "35 ms", ""}
            << int(ColorRole::red) << false << false;
        t = s;
        t.kind = HTTPTransactionKind::mocked("missing");
        t.status = 404;
        t.focused = true;
        t.method = "POST";
        QTest::newRow("mocked 404, focused")
            << t << 9 << QStringList{"404", "POST", "api.shop.test", "/v1/items", "35 ms", "9 B"}
            << int(ColorRole::orange) << true << true;
    }
    void cellsShowTheTransaction()
    {
        QFETCH(TransactionShape, shape);
        QFETCH(int, bodyBytes);
        QFETCH(QStringList, texts);
        QFETCH(int, badgeColor);
        QFETCH(bool, mocked);
        QFETCH(bool, focused);
        HTTPTransaction t = makeTransaction(shape);
        if (bodyBytes >= 0 && t.response)
            t.response->body = Bytes(std::string(std::size_t(bodyBytes), 'x'));
        SessionStore store;
        TrafficList list(store);
        list.setHideTunnels(false);
        store.apply(HTTPTransactionEvent::started(t));
        TrafficTableModel model(list);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QCOMPARE(model.rowCount(), 1);
        QStringList shown;
        for (int column = 0; column < model.columnCount(); ++column)
            shown << model.index(0, column).data().toString();
        QCOMPARE(shown, texts);
        QCOMPARE(model.index(0, 0).data(TrafficTableModel::BadgeColorRole).toInt(), badgeColor);
        QCOMPARE(model.index(0, TrafficTableModel::pathColumn)
                     .data(TrafficTableModel::MockedRole)
                     .toBool(),
                 mocked);
        QCOMPARE(model.index(0, TrafficTableModel::hostColumn)
                     .data(TrafficTableModel::FocusedRole)
                     .toBool(),
                 focused);
    }
};

QTEST_GUILESS_MAIN(TrafficTableModelTest)
#include "TrafficTableModelTest.moc"
