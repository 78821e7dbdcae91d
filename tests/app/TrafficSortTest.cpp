// The traffic list's order by the Time and Size columns: durations and stored body lengths, with
// what has neither (in flight, no response) in its fixed place, and ties broken by the start
// time the order lists after them.

#include "Model/TrafficQuery.h"

#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qg;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(qg::TrafficSortOrder)

namespace {

struct Shape
{
    const char* name;
    std::chrono::milliseconds startOffset;
    // Nothing while in flight.
    std::optional<std::chrono::milliseconds> duration;
    // Nothing when there is no response.
    std::optional<std::size_t> bodyBytes;
};

// Each name tells what the row is; starts are a millisecond apart in this order.
const std::vector<Shape> kRows = {
    {"fast", 0ms, 10ms, 500},
    {"slow", 1ms, 900ms, 20},
    {"flight-a", 2ms, std::nullopt, std::nullopt},
    {"flight-b", 3ms, std::nullopt, std::nullopt},
    // Ties fast on duration; an empty body is still a response.
    {"empty", 4ms, 10ms, 0},
    // Ended without a response.
    {"failed", 5ms, 50ms, std::nullopt},
    // Ties fast on size.
    {"big", 6ms, 300ms, 500},
};

HTTPTransaction make(const Shape& shape)
{
    const TimePoint start = TimePoint{} + 1000h + shape.startOffset;
    CapturedRequest request;
    request.method = "GET";
    request.host = shape.name;
    request.path = "/";
    HTTPTransaction t(Uuid::random(), start, request, HTTPTransactionKind::live(), "?", false);
    if (shape.duration) {
        t.completedAt = start + *shape.duration;
        t.state = HTTPTransactionState::completed();
    }
    if (shape.bodyBytes) {
        CapturedResponse response;
        response.statusCode = 200;
        response.body = Bytes(std::string(*shape.bodyBytes, 'x'));
        t.response = std::move(response);
    }
    return t;
}

QStringList sortedNames(const TrafficSortOrder& order)
{
    std::vector<StoreEntry> entries;
    std::uint64_t sequence = 0;
    for (const Shape& shape : kRows)
        entries.push_back({std::make_shared<const HTTPTransaction>(make(shape)), {}, ++sequence});
    TrafficQuery query;
    query.sortOrder = order;
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return query.before(a, b);
    });
    QStringList names;
    for (const auto& e : entries)
        names << QString::fromStdString(e.transaction->request.host);
    return names;
}

} // namespace

class TrafficSortTest final : public QObject
{
    Q_OBJECT

  private slots:
    void orders_data()
    {
        QTest::addColumn<TrafficSortOrder>("order");
        QTest::addColumn<QStringList>("names");
        const TrafficSortComparator newest = TrafficQuery::kNewestFirst;
        const TrafficSortComparator oldest{TrafficSortKey::startedAt, Qt::AscendingOrder};
        using C = TrafficSortComparator;

        // Shortest first; in flight after every finished one; equal durations newest first.
        QTest::newRow("time ascending")
            << TrafficSortOrder{C{TrafficSortKey::duration, Qt::AscendingOrder}, newest}
            << QStringList{"empty", "fast", "failed", "big", "slow", "flight-b", "flight-a"};
        // Reversed: what is still running leads.
        QTest::newRow("time descending")
            << TrafficSortOrder{C{TrafficSortKey::duration, Qt::DescendingOrder}, newest}
            << QStringList{"flight-b", "flight-a", "slow", "big", "failed", "empty", "fast"};
        // The tie follows the start time's own direction.
        QTest::newRow("time ascending, ties oldest first")
            << TrafficSortOrder{C{TrafficSortKey::duration, Qt::AscendingOrder}, oldest}
            << QStringList{"fast", "empty", "failed", "big", "slow", "flight-a", "flight-b"};
        // No response before an empty body; equal sizes newest first.
        QTest::newRow("size ascending")
            << TrafficSortOrder{C{TrafficSortKey::size, Qt::AscendingOrder}, newest}
            << QStringList{"failed", "flight-b", "flight-a", "empty", "slow", "big", "fast"};
        QTest::newRow("size descending")
            << TrafficSortOrder{C{TrafficSortKey::size, Qt::DescendingOrder}, newest}
            << QStringList{"big", "fast", "slow", "empty", "failed", "flight-b", "flight-a"};
        // Size first, then time for equal sizes, then the start.
        QTest::newRow("size, then time descending")
            << TrafficSortOrder{C{TrafficSortKey::size, Qt::AscendingOrder},
                                C{TrafficSortKey::duration, Qt::DescendingOrder},
                                newest}
            << QStringList{"flight-b", "flight-a", "failed", "empty", "slow", "big", "fast"};
    }
    void orders()
    {
        QFETCH(TrafficSortOrder, order);
        QFETCH(QStringList, names);
        QCOMPARE(sortedNames(order), names);
    }

    // An update that brings the end or the body moves the row when the order reads them, so
    // the list must not take it for one that stays where it is; under other keys it stays.
    void sameSortKeysReadsTheOrdersKeys()
    {
        const HTTPTransaction finished = make({"x", 0ms, 40ms, 100});
        HTTPTransaction inFlight = finished;
        inFlight.completedAt.reset();
        inFlight.response.reset();
        HTTPTransaction longer = finished;
        *longer.completedAt += 1ms;
        HTTPTransaction bigger = finished;
        bigger.response->body = Bytes(std::string(101, 'x'));
        HTTPTransaction otherStatus = finished;
        otherStatus.response->statusCode = 500;

        TrafficQuery byTime;
        byTime.sortOrder = {{TrafficSortKey::duration, Qt::AscendingOrder},
                            TrafficQuery::kNewestFirst};
        TrafficQuery bySize;
        bySize.sortOrder = {{TrafficSortKey::size, Qt::DescendingOrder},
                            TrafficQuery::kNewestFirst};
        const TrafficQuery byStart;

        QVERIFY(byTime.sameSortKeys(finished, otherStatus));
        QVERIFY(!byTime.sameSortKeys(inFlight, finished));
        QVERIFY(!byTime.sameSortKeys(finished, longer));
        QVERIFY(byTime.sameSortKeys(finished, bigger));
        QVERIFY(!bySize.sameSortKeys(inFlight, finished));
        QVERIFY(!bySize.sameSortKeys(finished, bigger));
        QVERIFY(bySize.sameSortKeys(finished, longer));
        // The start order reads neither: completion is a change in place.
        QVERIFY(byStart.sameSortKeys(inFlight, finished));
    }
};

QTEST_GUILESS_MAIN(TrafficSortTest)
#include "TrafficSortTest.moc"
