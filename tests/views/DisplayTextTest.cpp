/*
 * Checks the short texts and colours a transaction is shown with: byte sizes, durations, and the
 * label and colour of its status badge. The size and badge tests and the first duration test are
 * table-driven: the _data slot lists inputs beside the exact expected text, and the slot of the
 * same name runs once for each row. Transactions come from make(), which builds them in memory at
 * a fixed time, so no proxy, window or clock is involved. The tables pin the edges where a unit, a
 * rounding or a badge rule changes, so a change in formatting shows up as a named row.
 */
#include "Views/common/DisplayText.h"

#include "QuillgateCore/model/Models.h"

#include <QtTest>
#include <chrono>

using namespace qg;
using namespace std::chrono_literals;

namespace {

// Builds a GET transaction whose state and response are set independently, so the badge rows can
// pair a failed state with a 200 or an in-flight one with a response head. Without a status,
// t.response stays unset, which is not the same as a response with status 0.
HTTPTransaction
make(HTTPTransactionKind kind, HTTPTransactionState state, std::optional<std::int64_t> status)
{
    CapturedRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "shop.test";
    request.port = 80;
    request.path = "/";
    HTTPTransaction t(Uuid::random(), TimePoint{} + 1000s, request, kind, "127.0.0.1", false);
    t.state = state;
    // A finished transaction, completed or failed, gets an end time 5 ms after its start; one in
    // flight has none.
    if (!state.isInFlight())
        t.completedAt = t.startedAt + 5ms;
    if (status) {
        CapturedResponse response;
        response.statusCode = *status;
        t.response = response;
    }
    return t;
}

} // namespace

// Makes ColorRole storable in a QVariant, which is how QtTest carries the values of a data column.
// The macro belongs at global scope, hence the qualified name.
Q_DECLARE_METATYPE(qg::ColorRole)

class DisplayTextTest final : public QObject
{
    Q_OBJECT

  private slots:
    void byteText_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("last byte count") << qint64(1023) << "1023 B";
        QTest::newRow("first kilobyte") << qint64(1024) << "1.0 KB";
        QTest::newRow("rounds to one decimal") << qint64(1536) << "1.5 KB";
        // The unit is picked from the exact byte count, before rounding: 1048575 is below 1024 ×
        // 1024, so it stays in KB, and 1023.999 then rounds to 1024.0.
        QTest::newRow("just under a megabyte stays KB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("one megabyte") << qint64(1048576) << "1.00 MB";
        // There is no unit above MB: 5 GiB is 5 × 1024 = 5120 MB.
        QTest::newRow("large") << qint64(5LL * 1024 * 1024 * 1024) << "5120.00 MB";
    }
    void byteText()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ByteText::format(bytes), text);
    }

    void duration_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // 0.9996 s is 999.6 ms. Rounding would print 1000 ms below the one-second switch, so the
        // fraction is cut off.
        QTest::newRow("truncated, not rounded") << 0.9996 << "999 ms";
        QTest::newRow("zero") << 0.0 << "0 ms";
        QTest::newRow("exactly one second") << 1.0 << "1.00 s";
        // From one second up the value is rounded to two decimals, unlike the milliseconds.
        QTest::newRow("two decimals") << 12.345 << "12.35 s";
    }
    void duration()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
    }

    void durationOfTransaction()
    {
        // The state stays in flight throughout; only completedAt changes. The text therefore
        // depends on whether an end time is set, not on the state.
        HTTPTransaction t = make(HTTPTransactionKind::live(), HTTPTransactionState::inFlight(), {});
        QCOMPARE(durationText(t), QStringLiteral("…"));
        t.completedAt = t.startedAt + 999600us;
        QCOMPARE(durationText(t), QStringLiteral("999 ms"));
        t.completedAt = t.startedAt + 1s;
        QCOMPARE(durationText(t), QStringLiteral("1.00 s"));
    }

    // The first rule that applies decides label and colour.
    void badge_data()
    {
        QTest::addColumn<int>("kind");   // 0 live, 1 mocked, 2 tunnel
        QTest::addColumn<int>("state");  // 0 in flight, 1 completed, 2 failed
        QTest::addColumn<int>("status"); // -1 no response
        QTest::addColumn<QString>("label");
        QTest::addColumn<qg::ColorRole>("color");
        QTest::newRow("in flight") << 0 << 0 << -1 << "…" << ColorRole::secondary;
        // Label and colour part ways here: the label waits for the end, while the colour already
        // follows the 200.
        QTest::newRow("in flight with a response head") << 0 << 0 << 200 << "…" << ColorRole::green;
        QTest::newRow("completed tunnel") << 2 << 1 << -1 << "TLS" << ColorRole::gray;
        // The failure wins over the tunnel's own label, so TLS stands only for a tunnel that did
        // not fail.
        QTest::newRow("failed tunnel") << 2 << 2 << -1 << "ERR" << ColorRole::red;
        QTest::newRow("ok") << 0 << 1 << 200 << "200" << ColorRole::green;
        QTest::newRow("last 2xx") << 0 << 1 << 299 << "299" << ColorRole::green;
        QTest::newRow("redirect") << 0 << 1 << 304 << "304" << ColorRole::blue;
        QTest::newRow("mocked 404") << 1 << 1 << 404 << "404" << ColorRole::orange;
        QTest::newRow("server error") << 0 << 1 << 500 << "500" << ColorRole::red;
        QTest::newRow("informational") << 0 << 1 << 101 << "101" << ColorRole::red;
        QTest::newRow("failed after a 502") << 0 << 2 << 502 << "502" << ColorRole::red;
        // A failure keeps the status number it got but turns it red, even for a 2xx; ERR is left
        // for failures without a response.
        QTest::newRow("failed with a 200 head") << 0 << 2 << 200 << "200" << ColorRole::red;
        QTest::newRow("failed before any response") << 0 << 2 << -1 << "ERR" << ColorRole::red;
        QTest::newRow("completed without response") << 0 << 1 << -1 << "—" << ColorRole::secondary;
    }
    void badge()
    {
        QFETCH(int, kind);
        QFETCH(int, state);
        QFETCH(int, status);
        QFETCH(QString, label);
        QFETCH(qg::ColorRole, color);
        // The rows index these two arrays, so their order must match the numbers given beside the
        // columns in badge_data().
        const HTTPTransactionKind kinds[] = {HTTPTransactionKind::live(),
                                             HTTPTransactionKind::mocked("rule"),
                                             HTTPTransactionKind::tunnel()};
        const HTTPTransactionState states[] = {HTTPTransactionState::inFlight(),
                                               HTTPTransactionState::completed(),
                                               HTTPTransactionState::failed("boom")};
        const HTTPTransaction t =
            make(kinds[kind],
                 states[state],
                 status < 0 ? std::nullopt : std::optional<std::int64_t>(status));
        QCOMPARE(StatusBadge::label(t), label);
        QCOMPARE(StatusBadge::color(t), color);
    }
};

QTEST_MAIN(DisplayTextTest)
#include "DisplayTextTest.moc"
