#include "Model/SessionStore.h"

#include "Model/SessionInbox.h"
#include "Model/TrafficList.h"

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qg;

namespace {

struct Shape
{
    std::string method = "GET";
    std::string host = "api.shop.test";
    std::string path = "/items";
    HTTPTransactionKind kind = HTTPTransactionKind::live();
    bool focused = false;
    std::optional<std::int64_t> status; // a response with this status, or none yet
};

HTTPTransaction makeTransaction(const Shape& shape)
{
    CapturedRequest request;
    request.method = shape.method;
    request.scheme = shape.kind.isTunnel() ? "https" : "http";
    request.host = shape.host;
    request.port = shape.kind.isTunnel() ? 443 : 80;
    request.path = shape.kind.isTunnel() ? "" : shape.path;
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now(),
                      request,
                      shape.kind,
                      "127.0.0.1",
                      shape.focused);
    if (shape.status) {
        CapturedResponse response;
        response.statusCode = *shape.status;
        t.response = response;
    }
    return t;
}

HTTPTransaction completed(HTTPTransaction t, std::int64_t status)
{
    CapturedResponse response;
    response.statusCode = status;
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = std::chrono::system_clock::now();
    return t;
}

// Every change the store told, copied as it arrived.
struct ChangeLog
{
    explicit ChangeLog(SessionStore& store)
    {
        QObject::connect(&store, &SessionStore::changed, &store, [this](const SessionChange& c) {
            changes.push_back(c);
        });
    }
    std::vector<SessionChange> changes;
};

std::vector<Uuid> idsOf(const std::vector<StoreEntry>& rows)
{
    std::vector<Uuid> result;
    for (const auto& row : rows)
        result.push_back(row.transaction->id);
    return result;
}

std::vector<Uuid> ids(const std::vector<TransactionPtr>& list)
{
    std::vector<Uuid> result;
    for (const auto& t : list)
        result.push_back(t->id);
    return result;
}

// One step of a body-bound case: transaction `name` (a letter) starts, is updated or comes from
// a file, holding bodies of these sizes.
struct BodyStep
{
    enum Action { started, updated, imported };
    char name;
    Action action;
    std::size_t requestBytes;
    std::size_t responseBytes;
};
using BodySteps = std::vector<BodyStep>;

HTTPTransaction withBodies(HTTPTransaction t, const BodyStep& step)
{
    t.request.body = Bytes(std::string(step.requestBytes, 'q'));
    CapturedResponse response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = Bytes(std::string(step.responseBytes, 'r'));
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = std::chrono::system_clock::now();
    return t;
}

} // namespace

Q_DECLARE_METATYPE(BodySteps)

namespace {
} // namespace

class SessionStoreTest : public QObject
{
    Q_OBJECT

  private slots:
    void bodyBytesStayWithinTheBound_data()
    {
        QTest::addColumn<BodySteps>("steps");
        QTest::addColumn<QString>("released"); // letters whose bodies went, in any order
        QTest::addColumn<int>("held");         // body bytes the store holds after the steps
        QTest::addColumn<int>("releases");     // bodies let go, one entry's twice if it grew back

        using S = BodyStep;
        // The bound is 100 bytes in every row.
        QTest::newRow("one body larger than the bound goes itself")
            << BodySteps{{'a', S::started, 0, 150}} << "a" << 0 << 1;
        QTest::newRow("many small: the oldest go first, until the rest fit")
            << BodySteps{{'a', S::started, 0, 30},
                         {'b', S::started, 0, 30},
                         {'c', S::started, 0, 30},
                         {'d', S::started, 0, 30},
                         {'e', S::started, 0, 30}}
            << "ab" << 90 << 2;
        QTest::newRow("exactly the bound is within it")
            << BodySteps{{'a', S::started, 0, 50}, {'b', S::started, 0, 50}} << "" << 100 << 0;
        // Counting the update on top of the old bytes would release b as well.
        QTest::newRow("an update replaces the entry's bytes and grows it past the bound")
            << BodySteps{{'a', S::started, 0, 40},
                         {'b', S::started, 0, 40},
                         {'b', S::updated, 0, 70}}
            << "a" << 70 << 1;
        QTest::newRow("request and response bodies count together")
            << BodySteps{{'a', S::started, 60, 50}} << "a" << 0 << 1;
        QTest::newRow("an imported file counts") << BodySteps{{'a', S::imported, 0, 40},
                                                              {'b', S::imported, 0, 40},
                                                              {'c', S::imported, 0, 40}}
                                                 << "a" << 80 << 1;
        // The walk that released a has moved past it; the update's bytes must still be found.
        QTest::newRow("an update of a released entry brings bodies back, the oldest again")
            << BodySteps{{'a', S::started, 0, 80},
                         {'b', S::started, 0, 80},
                         {'a', S::updated, 0, 80}}
            << "a" << 80 << 2;
        QTest::newRow("entries without bodies are passed over, not marked")
            << BodySteps{{'a', S::started, 0, 0},
                         {'b', S::started, 0, 60},
                         {'c', S::started, 0, 60}}
            << "b" << 60 << 1;
    }
    // A released entry keeps its row, heads, status and sizes, its record carries the mark, and
    // the change that released it tells the marked row, so a list never asks the store.
    void bodyBytesStayWithinTheBound()
    {
        QFETCH(BodySteps, steps);
        QFETCH(QString, released);
        QFETCH(int, held);
        QFETCH(int, releases);
        constexpr std::size_t kBound = 100;
        SessionStore store(kBound);
        QCOMPARE(store.bodyByteBound(), kBound);
        ChangeLog log(store);
        std::map<char, HTTPTransaction> made;
        std::map<char, BodyStep> last;
        for (const BodyStep& step : steps) {
            auto [slot, isNew] = made.try_emplace(step.name, makeTransaction({}));
            slot->second = withBodies(slot->second, step);
            last.insert_or_assign(step.name, step);
            if (step.action == BodyStep::imported)
                store.importTransactions({slot->second});
            else if (step.action == BodyStep::started)
                store.apply(HTTPTransactionEvent::started(slot->second));
            else
                store.apply(HTTPTransactionEvent::updated(slot->second));
            QVERIFY(store.bodyBytes() <= kBound);
        }
        QCOMPARE(store.bodyBytes(), std::size_t(held));
        QCOMPARE(store.size(), made.size());

        // The last row each change told of an entry, as a list would hold it.
        std::map<Uuid, TransactionPtr> told;
        for (const SessionChange& change : log.changes)
            for (const auto* rows : {&change.inserted, &change.replaced})
                for (const StoreEntry& row : *rows)
                    told.insert_or_assign(row.transaction->id, row.transaction);

        QString gone;
        for (const auto& [name, value] : made) {
            const TransactionPtr stored = store.transaction(value.id);
            QVERIFY(stored);
            const BodyStep& step = last.at(name);
            QCOMPARE(stored->response->statusCode, std::int64_t(200));
            QCOMPARE(stored->response->headers, value.response->headers);
            QCOMPARE(responseBodySize(stored), step.responseBytes);
            QCOMPARE(releasedBodies(told.at(value.id)), releasedBodies(stored));
            if (auto marked = releasedBodies(stored)) {
                gone += QChar(name);
                QCOMPARE(*marked, (ReleasedBodies{step.requestBytes, step.responseBytes}));
                QVERIFY(stored->request.body.empty() && stored->response->body.empty());
            } else {
                QCOMPARE(stored->request.body, value.request.body);
                QCOMPARE(stored->response->body, value.response->body);
            }
        }
        QCOMPARE(gone, released);
        // A search by size reads the size a released body had.
        TrafficList list(store);
        list.setSearchText(QStringLiteral("larger-than:0"));
        std::set<Uuid> sized;
        for (const auto& [name, value] : made)
            if (last.at(name).responseBytes > 0)
                sized.insert(value.id);
        std::set<Uuid> found;
        for (const TransactionPtr& t : list.filtered())
            found.insert(t->id);
        QCOMPARE(found, sized);
        QCOMPARE(store.releasedCount(), std::uint64_t(releases));

        // A clear starts the count again: a body of the whole bound fits.
        store.clear();
        QCOMPARE(store.bodyBytes(), std::size_t(0));
        QCOMPARE(store.releasedCount(), std::uint64_t(0));
        const HTTPTransaction next =
            withBodies(makeTransaction({}), {'z', BodyStep::started, 0, kBound});
        store.apply(HTTPTransactionEvent::started(next));
        QCOMPARE(store.bodyBytes(), kBound);
        QVERIFY(!releasedBodies(store.transaction(next.id)));
    }

    // A removed or evicted entry's bytes leave the count with it.
    void removalAndEvictionTakeTheirBytesOut()
    {
        SessionStore store(SessionStore::kDefaultBodyByteBound);
        const HTTPTransaction first =
            withBodies(makeTransaction({}), {'a', BodyStep::started, 5, 7});
        store.apply(HTTPTransactionEvent::started(first));
        const HTTPTransaction second =
            withBodies(makeTransaction({}), {'b', BodyStep::started, 0, 11});
        store.apply(HTTPTransactionEvent::started(second));
        QCOMPARE(store.bodyBytes(), std::size_t(23));
        QVERIFY(store.remove(second.id));
        QCOMPARE(store.bodyBytes(), std::size_t(12));
        for (std::size_t i = 0; i < SessionStore::kLimit; ++i)
            store.apply(HTTPTransactionEvent::started(makeTransaction({})));
        QVERIFY(!store.transaction(first.id));
        QCOMPARE(store.bodyBytes(), std::size_t(0));
    }

    void limitKeepsNewestAndIndexesExactlyTheRemaining()
    {
        SessionStore store;
        std::vector<Uuid> started;
        ChangeLog log(store);
        auto evictions = [&log] {
            std::vector<std::size_t> counts;
            for (const SessionChange& c : log.changes)
                if (c.evicted > 0)
                    counts.push_back(c.evicted);
            return counts;
        };
        for (std::size_t i = 0; i < SessionStore::kLimit + 1; ++i) {
            auto t = makeTransaction({});
            started.push_back(t.id);
            store.apply(HTTPTransactionEvent::started(t));
            if (i + 1 == SessionStore::kLimit) {
                QVERIFY(evictions().empty());
                QCOMPARE(store.evictedCount(), std::uint64_t(0));
            }
        }
        QCOMPARE(evictions(), std::vector<std::size_t>{1});
        QCOMPARE(store.evictedCount(), std::uint64_t(1));
        QCOMPARE(store.size(), SessionStore::kLimit);
        QCOMPARE(store.at(0)->id, started.back());
        QVERIFY(!store.transaction(started.front()));
        QVERIFY(!store.position(started.front()));
        // Every remaining id maps to its own position, newest first.
        for (std::size_t p = 0; p < store.size(); ++p) {
            const Uuid& id = started[started.size() - 1 - p];
            QCOMPARE(store.at(p)->id, id);
            QCOMPARE(store.position(id), std::optional<std::size_t>(p));
        }
        QCOMPARE(ids(store.transactions()).size(), SessionStore::kLimit);

        // The count says the list lost rows of this run: an update brought back does not undo
        // it, a clear does.
        store.apply(HTTPTransactionEvent::updated(completed(makeTransaction({}), 200)));
        QCOMPARE(store.evictedCount(), std::uint64_t(1));
        store.clear();
        QCOMPARE(store.evictedCount(), std::uint64_t(0));
    }

    void removeTakesOutOneFinishedEntry_data()
    {
        QTest::addColumn<int>("target"); // position of the entry removed, 0 being the newest
        QTest::addColumn<bool>("inFlight");
        QTest::addColumn<bool>("removed");
        QTest::newRow("newest") << 0 << false << true;
        QTest::newRow("in the middle") << 2 << false << true;
        QTest::newRow("oldest") << 4 << false << true;
        // Its next event would only bring it back.
        QTest::newRow("in flight") << 2 << true << false;
    }
    // The entry goes as a change of its own, with the selection when it was selected; every other
    // entry keeps its value and order, and later arrivals, updates and evictions still find the
    // right entries around the gap.
    void removeTakesOutOneFinishedEntry()
    {
        QFETCH(int, target);
        QFETCH(bool, inFlight);
        QFETCH(bool, removed);
        SessionStore store;
        std::vector<HTTPTransaction> values; // oldest first
        for (int i = 0; i < 5; ++i) {
            HTTPTransaction t = makeTransaction({});
            store.apply(HTTPTransactionEvent::started(t));
            const bool stillRunning = inFlight && i == 4 - target;
            if (!stillRunning) {
                t = completed(t, 200 + i);
                store.apply(HTTPTransactionEvent::updated(t));
            }
            values.push_back(t);
        }
        const Uuid id = values[static_cast<std::size_t>(4 - target)].id;
        store.setSelectedID(id);
        // The i-th to start got arrival number i.
        const auto sequence = static_cast<std::uint64_t>(4 - target);
        ChangeLog log(store);
        QSignalSpy selection(&store, &SessionStore::selectedIDChanged);

        QCOMPARE(store.remove(id), removed);
        std::vector<Uuid> expected; // newest first
        for (auto it = values.rbegin(); it != values.rend(); ++it) {
            if (!removed || it->id != id)
                expected.push_back(it->id);
        }
        QCOMPARE(ids(store.transactions()), expected);
        if (!removed) {
            QVERIFY(log.changes.empty());
            QCOMPARE(store.selectedID(), std::optional<Uuid>(id));
            return;
        }
        QCOMPARE(log.changes.size(), std::size_t(1));
        QCOMPARE(log.changes[0].removed, std::vector<std::uint64_t>{sequence});
        QVERIFY(log.changes[0].inserted.empty() && log.changes[0].replaced.empty());
        QCOMPARE(log.changes[0].stored, std::size_t(4));
        QVERIFY(!store.transaction(id));
        QVERIFY(!store.position(id));
        QCOMPARE(store.selectedID(), std::nullopt);
        QCOMPARE(selection.size(), 1);
        QVERIFY(!store.remove(id)); // gone already
        for (std::size_t p = 0; p < expected.size(); ++p) {
            QCOMPARE(store.at(p)->id, expected[p]);
            QCOMPARE(store.position(expected[p]), std::optional<std::size_t>(p));
        }

        // An update to an entry on either side lands on that entry.
        for (std::size_t p : {std::size_t(0), expected.size() - 1}) {
            HTTPTransaction changed = *store.at(p);
            changed.response->statusCode = 404;
            store.apply(HTTPTransactionEvent::updated(changed));
            QCOMPARE(store.at(p)->response->statusCode, 404);
            QCOMPARE(store.position(changed.id), std::optional<std::size_t>(p));
            QCOMPARE(log.changes.back().replaced.size(), std::size_t(1));
            QCOMPARE(log.changes.back().replaced[0].transaction->id, changed.id);
        }
        // A new arrival goes on top with a number after every earlier one.
        const HTTPTransaction next = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(next));
        QCOMPARE(store.at(0)->id, next.id);
        QCOMPARE(log.changes.back().inserted.size(), std::size_t(1));
        QCOMPARE(log.changes.back().inserted[0].sequence, std::uint64_t(5));
        QCOMPARE(log.changes.back().evicted, std::size_t(0));

        // Filling to the limit evicts from the oldest end, counted in entries, not numbers.
        std::vector<HTTPTransactionEvent> fill;
        for (std::size_t i = store.size(); i < SessionStore::kLimit + 2; ++i)
            fill.push_back(HTTPTransactionEvent::started(makeTransaction({})));
        store.apply(std::move(fill));
        QCOMPARE(store.size(), SessionStore::kLimit);
        QCOMPARE(log.changes.back().evicted, std::size_t(2));
        std::vector<std::uint64_t> kept; // the first five numbers but the removed one
        for (std::uint64_t n = 0; n < 5; ++n) {
            if (n != sequence)
                kept.push_back(n);
        }
        QCOMPARE(log.changes.back().oldestSequence, kept[2]);
        QCOMPARE(store.at(SessionStore::kLimit - 1)->id, values[kept[2]].id);
        for (std::size_t p = 0; p < store.size(); ++p)
            QCOMPARE(store.position(store.at(p)->id), std::optional<std::size_t>(p));
    }

    void updateReplacesInPlace()
    {
        SessionStore store;
        auto first = makeTransaction({});
        auto second = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(first));
        store.apply(HTTPTransactionEvent::started(second));

        QSignalSpy changed(&store, &SessionStore::transactionsChanged);
        ChangeLog log(store);
        store.apply(HTTPTransactionEvent::updated(completed(first, 201)));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.changes.size(), std::size_t(1));
        QVERIFY(log.changes[0].inserted.empty());
        QCOMPARE(idsOf(log.changes[0].replaced), std::vector<Uuid>{first.id});
        QCOMPARE(store.size(), std::size_t(2));
        QCOMPARE(store.at(1)->id, first.id);
        QVERIFY(store.at(1)->state.isCompleted());
        QCOMPARE(store.transaction(first.id)->response->statusCode, std::int64_t(201));
        QCOMPARE(store.at(0)->id, second.id);
    }

    // An open WebSocket's message batches join its stored value in place, the batches of one
    // drain with one change; the final update replaces it whole, and a batch after it (or for a
    // socket never stored) changes nothing.
    void messagesJoinTheStoredSocket()
    {
        SessionStore store;
        auto socket = makeTransaction({});
        auto other = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(socket));
        store.apply(HTTPTransactionEvent::started(other));
        const auto batch = [&](const HTTPTransaction& of, std::vector<std::string> texts) {
            HTTPTransaction t = of;
            CapturedResponse switching;
            switching.statusCode = 101;
            t.response = switching;
            t.webSocket = WebSocketTrace{};
            for (auto& text : texts) {
                WebSocketMessage m;
                m.payload = Bytes(std::move(text));
                t.webSocket->messages.push_back(std::move(m));
            }
            return HTTPTransactionEvent::messages(std::move(t));
        };
        const auto texts = [&](const Uuid& id) {
            std::vector<std::string> out;
            if (auto t = store.transaction(id); t && t->webSocket)
                for (const auto& m : t->webSocket->messages)
                    out.emplace_back(m.payload.view());
            return out;
        };

        QSignalSpy changed(&store, &SessionStore::transactionsChanged);
        ChangeLog log(store);
        std::vector<HTTPTransactionEvent> drain;
        drain.push_back(batch(socket, {"a", "b"}));
        drain.push_back(batch(other, {"x"}));
        drain.push_back(batch(socket, {"c"}));
        store.apply(std::move(drain));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.size(), std::size_t(2));
        QCOMPARE(texts(socket.id), (std::vector<std::string>{"a", "b", "c"}));
        QCOMPARE(texts(other.id), std::vector<std::string>{"x"});
        QCOMPARE(store.transaction(socket.id)->response->statusCode, std::int64_t(101));
        QVERIFY(store.transaction(socket.id)->state.isInFlight());
        store.apply(batch(socket, {"d"}));
        QCOMPARE(texts(socket.id), (std::vector<std::string>{"a", "b", "c", "d"}));

        HTTPTransaction final = completed(socket, 101);
        final.webSocket = WebSocketTrace{};
        store.apply(HTTPTransactionEvent::updated(final));
        store.apply(batch(socket, {"late"}));
        QCOMPARE(texts(socket.id), std::vector<std::string>{});
        QVERIFY(store.transaction(socket.id)->state.isCompleted());
        store.apply(batch(makeTransaction({}), {"never started"}));
        QCOMPARE(store.size(), std::size_t(2));
    }

    void updateOfEvictedComesBackOnTopUntilTheNextStartTrims()
    {
        SessionStore store;
        auto oldest = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(oldest));
        std::vector<Uuid> rest;
        for (std::size_t i = 0; i < SessionStore::kLimit; ++i) {
            auto t = makeTransaction({});
            rest.push_back(t.id);
            store.apply(HTTPTransactionEvent::started(t));
        }
        QVERIFY(!store.transaction(oldest.id));

        store.apply(HTTPTransactionEvent::updated(completed(oldest, 200)));
        QCOMPARE(store.size(), SessionStore::kLimit + 1);
        QCOMPARE(store.at(0)->id, oldest.id);
        QCOMPARE(store.position(rest.back()), std::optional<std::size_t>(1));

        auto next = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(next));
        QCOMPARE(store.size(), SessionStore::kLimit);
        QCOMPARE(store.at(0)->id, next.id);
        QCOMPARE(store.at(1)->id, oldest.id);
        // The start trims the surplus of both: the two oldest go.
        QVERIFY(!store.transaction(rest[0]));
        QVERIFY(!store.transaction(rest[1]));
        QCOMPARE(store.at(store.size() - 1)->id, rest[2]);
    }

    void updateAfterClearAndDuplicateStart()
    {
        SessionStore store;
        auto a = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(a));
        store.setSelectedID(a.id);
        store.clear();
        QCOMPARE(store.size(), std::size_t(0));
        QCOMPARE(store.selectedID(), std::nullopt);

        store.apply(HTTPTransactionEvent::updated(completed(a, 200)));
        QCOMPARE(store.size(), std::size_t(1));
        QCOMPARE(store.at(0)->id, a.id);

        // A second start of a stored id keeps one entry, in place, with the newer value.
        auto b = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(b));
        auto again = a;
        again.request.path = "/again";
        store.apply(HTTPTransactionEvent::started(again));
        QCOMPARE(store.size(), std::size_t(2));
        QCOMPARE(store.at(1)->request.path, std::string("/again"));
        QCOMPARE(store.at(0)->id, b.id);
    }

    void clearKeepsSearchAndSwitches()
    {
        SessionStore store;
        TrafficList list(store);
        list.setSearchText("get");
        list.setFocusedOnly(true);
        list.setHideTunnels(false);
        auto t = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(t));
        store.setSelectedID(t.id);
        QSignalSpy selection(&store, &SessionStore::selectedIDChanged);
        QSignalSpy changed(&store, &SessionStore::transactionsChanged);
        store.clear();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(selection.count(), 1);
        QVERIFY(store.transactions().empty());
        QVERIFY(!store.transaction(t.id));
        QCOMPARE(list.searchText(), QString("get"));
        QVERIFY(list.focusedOnly());
        QVERIFY(!list.hideTunnels());
    }

    void selectionOfAnEvictedTransactionStays()
    {
        SessionStore store;
        auto t = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(t));
        store.setSelectedID(t.id);
        for (std::size_t i = 0; i < SessionStore::kLimit; ++i)
            store.apply(HTTPTransactionEvent::started(makeTransaction({})));
        QCOMPARE(store.selectedID(), std::optional<Uuid>(t.id));
        QVERIFY(!store.transaction(store.selectedID()));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("focusedOnly");
        QTest::addColumn<bool>("hideTunnels");
        QTest::addColumn<QString>("expected"); // letters of the fixture rows, newest first

        // Fixture, oldest first:
        //   a GET  http://api.shop.test/items       200
        //   b POST http://api.shop.test/orders      404
        //   c GET  http://cdn.test/img/404.png      200   focused
        //   d GET  http://api.shop.test/slow        (no response)
        //   e CONNECT tunnel to pay.test:443        (no response)  focused
        //   f DELETE http://Upper.Test/Path         204
        QTest::newRow("empty shows all but tunnels") << "" << false << true << "fdcba";
        QTest::newRow("only blanks is empty") << " \t " << false << true << "fdcba";
        QTest::newRow("method case-insensitive") << "get" << false << true << "dca";
        QTest::newRow("status or url") << "404" << false << true << "cb";
        QTest::newRow("no response is 0") << "slow get 0" << false << true << "d";
        QTest::newRow("a response is its status") << "items get 200" << false << true << "a";
        QTest::newRow("trimmed ends") << " \tPOST\t " << false << true << "b";
        QTest::newRow("line break not trimmed") << "post\n" << false << true << "";
        QTest::newRow("url lower-cased") << "upper.test/path" << false << true << "f";
        QTest::newRow("tunnels hidden even when matching") << "pay.test" << false << true << "";
        QTest::newRow("tunnels shown") << "pay.test" << false << false << "e";
        QTest::newRow("tunnel searched by url") << "https://pay.test" << false << false << "e";
        QTest::newRow("focused only") << "" << true << true << "c";
        QTest::newRow("focused with tunnels") << "" << true << false << "ec";
        QTest::newRow("headers are not searched") << "127.0.0.1" << false << false << "";
    }

    void filter()
    {
        QFETCH(QString, search);
        QFETCH(bool, focusedOnly);
        QFETCH(bool, hideTunnels);
        QFETCH(QString, expected);

        SessionStore store;
        TrafficList list(store);
        const std::vector<Shape> shapes{
            {"GET", "api.shop.test", "/items", HTTPTransactionKind::live(), false, 200},
            {"POST", "api.shop.test", "/orders", HTTPTransactionKind::live(), false, 404},
            {"GET", "cdn.test", "/img/404.png", HTTPTransactionKind::mocked("img"), true, 200},
            {"GET", "api.shop.test", "/slow", HTTPTransactionKind::live(), false, std::nullopt},
            {"CONNECT", "pay.test", "", HTTPTransactionKind::tunnel(), true, std::nullopt},
            {"DELETE", "Upper.Test", "/Path", HTTPTransactionKind::live(), false, 204},
        };
        std::vector<Uuid> letters;
        for (const auto& shape : shapes) {
            auto t = makeTransaction(shape);
            t.request.headers.push_back({"X-Client", "127.0.0.1"});
            letters.push_back(t.id);
            store.apply(HTTPTransactionEvent::started(t));
        }
        list.setSearchText(search);
        list.setFocusedOnly(focusedOnly);
        list.setHideTunnels(hideTunnels);

        QString got;
        for (const auto& t : list.filtered()) {
            auto at = std::find(letters.begin(), letters.end(), t->id) - letters.begin();
            got += QChar(char16_t(u'a' + at));
        }
        QCOMPARE(got, expected);
        // The one-transaction test the traffic table uses agrees with the list.
        QString shown;
        for (std::size_t i = letters.size(); i-- > 0;) {
            if (list.isShown(letters[i]))
                shown += QChar(char16_t(u'a' + i));
        }
        QCOMPARE(shown, expected);
        QVERIFY(!list.isShown(Uuid::random()));
    }

    void searchFollowsUpdates()
    {
        SessionStore store;
        TrafficList list(store);
        auto t = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(t));
        list.setSearchText("503");
        QVERIFY(list.filtered().empty());
        store.apply(HTTPTransactionEvent::updated(completed(t, 503)));
        QCOMPARE(list.filtered().size(), std::size_t(1));
    }

    void importAddsHistoryInRecordedOrder()
    {
        SessionStore store;
        auto live = makeTransaction({});
        store.apply(HTTPTransactionEvent::started(live));
        std::vector<HTTPTransaction> file;
        for (int i = 0; i < 3; ++i) {
            Shape shape;
            shape.path = "/file/" + std::to_string(i);
            file.push_back(completed(makeTransaction(shape), 200));
        }
        file.push_back(makeTransaction({})); // in flight: not history
        ChangeLog log(store);
        QSignalSpy changed(&store, &SessionStore::transactionsChanged);
        QCOMPARE(store.importTransactions(file), std::size_t(3));
        QCOMPARE(log.changes.size(), std::size_t(1));
        QCOMPARE(log.changes[0].inserted.size(), std::size_t(3));
        QCOMPARE(changed.count(), 1);
        // The file's last entry is the newest, above what the proxy had seen.
        QCOMPARE(store.size(), std::size_t(4));
        QCOMPARE(store.at(0)->id, file[2].id);
        QCOMPARE(store.at(2)->id, file[0].id);
        QCOMPARE(store.at(3)->id, live.id);
        QVERIFY(store.isImported(file[1].id));
        QVERIFY(!store.isImported(live.id));
        QVERIFY(!store.isImported(file[3].id));

        // A file beyond the limit keeps its newest entries; the oldest go, also the live one.
        std::vector<HTTPTransaction> big;
        for (std::size_t i = 0; i < SessionStore::kLimit; ++i)
            big.push_back(completed(makeTransaction({}), 200));
        log.changes.clear();
        store.importTransactions(big);
        QCOMPARE(store.size(), SessionStore::kLimit);
        QCOMPARE(log.changes.size(), std::size_t(1));
        QCOMPARE(log.changes[0].evicted, std::size_t(4));
        QVERIFY(!store.transaction(live.id));
        QVERIFY(!store.isImported(file[2].id));
        QCOMPARE(store.at(store.size() - 1)->id, big.front().id);

        store.clear();
        QVERIFY(!store.isImported(big.back().id));
    }

    // One batch is told as one change that says what a list needs: the new rows (each with its
    // last value of the batch), the rows changed in place, how many old ones went, and the
    // imported mark each row carries in the store.
    void aBatchIsToldAsOneChange()
    {
        SessionStore store;
        std::vector<HTTPTransaction> history;
        for (int i = 0; i < 2; ++i)
            history.push_back(completed(makeTransaction({}), 200));
        store.importTransactions(history);
        std::vector<HTTPTransaction> live;
        for (std::size_t i = 0; i + 2 < SessionStore::kLimit; ++i) {
            live.push_back(makeTransaction({}));
            store.apply(HTTPTransactionEvent::started(live.back()));
        }
        QCOMPARE(store.size(), SessionStore::kLimit);

        ChangeLog log(store);
        QSignalSpy changed(&store, &SessionStore::transactionsChanged);
        const auto fresh = makeTransaction({});
        const auto other = makeTransaction({});
        std::vector<HTTPTransactionEvent> batch;
        batch.push_back(HTTPTransactionEvent::started(fresh)); // evicts history[0]
        batch.push_back(HTTPTransactionEvent::updated(completed(live[5], 404)));
        batch.push_back(HTTPTransactionEvent::updated(completed(fresh, 201)));
        batch.push_back(HTTPTransactionEvent::updated(completed(history[1], 500)));
        batch.push_back(HTTPTransactionEvent::updated(completed(live[5], 204)));
        batch.push_back(HTTPTransactionEvent::started(other)); // evicts history[1]
        store.apply(std::move(batch));

        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.changes.size(), std::size_t(1));
        const SessionChange& change = log.changes[0];
        QVERIFY(!change.cleared);
        // Oldest first; fresh with the value its update gave it within the batch.
        QCOMPARE(idsOf(change.inserted), (std::vector<Uuid>{fresh.id, other.id}));
        QCOMPARE(change.inserted[0].transaction->response->statusCode, std::int64_t(201));
        QVERIFY(change.inserted[1].sequence > change.inserted[0].sequence);
        // history[1] was changed and then pushed out within the batch: only live[5] is left,
        // once, with its last value, at the position the store gives it.
        QCOMPARE(idsOf(change.replaced), std::vector<Uuid>{live[5].id});
        QCOMPARE(change.replaced[0].transaction->response->statusCode, std::int64_t(204));
        const std::uint64_t newest = change.inserted.back().sequence;
        QCOMPARE(std::optional<std::size_t>(newest - change.replaced[0].sequence),
                 store.position(live[5].id));
        QCOMPARE(change.evicted, std::size_t(2));
        QCOMPARE(change.oldestSequence, newest + 1 - SessionStore::kLimit);
        QCOMPARE(change.stored, SessionStore::kLimit);
        // The key a search reads is the entry's own.
        QVERIFY(change.replaced[0].searchKey.find("204") != std::string::npos);

        // The imported mark travels with the row, and a live update of the entry drops it.
        SessionStore small;
        ChangeLog smallLog(small);
        const auto file = completed(makeTransaction({}), 200);
        small.importTransactions({file});
        QVERIFY(smallLog.changes.back().inserted.at(0).imported);
        small.apply(HTTPTransactionEvent::updated(completed(file, 201)));
        QCOMPARE(idsOf(smallLog.changes.back().replaced), std::vector<Uuid>{file.id});
        QVERIFY(!smallLog.changes.back().replaced[0].imported);
        QVERIFY(!small.isImported(file.id));
        small.clear();
        QVERIFY(smallLog.changes.back().cleared);
    }

    // A query's rows come page by page in its order; the pages join to the whole list.
    void rowsComePageByPageInTheQueryOrder()
    {
        SessionStore store;
        const char* hosts[] = {"b.test", "a.test", "c.test", "a.test", "b.test", "tunnel.test"};
        for (const char* host : hosts) {
            Shape shape;
            shape.host = host;
            if (std::string(host) == "tunnel.test")
                shape.kind = HTTPTransactionKind::tunnel();
            store.apply(HTTPTransactionEvent::started(makeTransaction(shape)));
        }
        TrafficQuery query;
        query.sortOrder = {{TrafficSortKey::host, Qt::AscendingOrder}};
        std::vector<std::string> joined;
        for (std::size_t from = 0;; from += 2) {
            const std::vector<StoreEntry> page = store.rows(query, from, 2);
            for (const auto& row : page)
                joined.push_back(row.transaction->request.host);
            if (page.size() < 2)
                break;
        }
        // Hidden tunnels are left out; equal hosts keep the newest first.
        QCOMPARE(joined,
                 (std::vector<std::string>{"a.test", "a.test", "b.test", "b.test", "c.test"}));
        const auto all = store.rows(query, 0, 10);
        QVERIFY(all[0].sequence > all[1].sequence);
        QVERIFY(store.rows(query, 5, 2).empty());
    }

    // Events posted from other threads while the main thread is busy wake it once and arrive as
    // one batch, each thread's events in their order (an update after its start).
    void eventsPostedMeanwhileArriveAsOneBatch()
    {
        SessionStore store;
        ChangeLog log(store);
        constexpr int kPerThread = 300;
        std::vector<std::vector<HTTPTransaction>> made(2);
        for (auto& list : made)
            for (int i = 0; i < kPerThread; ++i)
                list.push_back(makeTransaction({}));
        std::vector<std::thread> producers;
        for (auto& list : made)
            producers.emplace_back([&store, &list] {
                for (const HTTPTransaction& t : list) {
                    store.inbox().post(HTTPTransactionEvent::started(t));
                    store.inbox().post(HTTPTransactionEvent::updated(completed(t, 200)));
                }
            });
        for (std::thread& producer : producers)
            producer.join();
        QVERIFY(log.changes.empty()); // nothing is applied on the posting threads
        QCoreApplication::processEvents();
        QCOMPARE(log.changes.size(), std::size_t(1));
        QCOMPARE(log.changes[0].inserted.size(), std::size_t(2 * kPerThread));
        for (const auto& list : made)
            for (const HTTPTransaction& t : list)
                QVERIFY(store.transaction(t.id)->state.isCompleted());

        // Drained: the next event wakes the main thread again.
        store.inbox().post(HTTPTransactionEvent::started(makeTransaction({})));
        QCoreApplication::processEvents();
        QCOMPARE(log.changes.size(), std::size_t(2));
        QCOMPARE(store.size(), std::size_t(2 * kPerThread + 1));
    }

    // The engine's queue drains in turns of at most kMaxPerTurn events: a backlog is applied
    // over several turns, in order, the tap seeing each batch before the store applies it.
    void aBacklogDrainsOverTurnsAndTheTapSeesEachBatchFirst()
    {
        SessionStore store;
        store.setUnlimited(true); // as with the session on disk: the backlog passes kLimit
        ChangeLog log(store);
        const std::size_t backlog = 2 * SessionInbox::kMaxPerTurn + 100;
        std::deque<HTTPTransactionEvent> engine;
        std::vector<Uuid> order;
        for (std::size_t i = 0; i < backlog; ++i) {
            HTTPTransaction t = makeTransaction({});
            order.push_back(t.id);
            engine.push_back(HTTPTransactionEvent::started(std::move(t)));
        }
        std::vector<std::size_t> asked;
        store.inbox().drawFrom([&](std::vector<HTTPTransactionEvent>& into, std::size_t max) {
            asked.push_back(max);
            std::size_t n = 0;
            for (; n < max && !engine.empty(); ++n) {
                into.push_back(std::move(engine.front()));
                engine.pop_front();
            }
            return n;
        });
        std::vector<std::size_t> tapped; // the store's size when each batch was seen
        std::vector<Uuid> seen;
        std::vector<TransactionPtr> handed;
        store.inbox().tapWith([&](const std::vector<SessionStore::SharedEvent>& batch) {
            tapped.push_back(store.size());
            for (const auto& e : batch) {
                seen.push_back(e.transaction->id);
                handed.push_back(e.transaction);
            }
        });
        store.inbox().wake();
        QCoreApplication::processEvents();
        // One turn applied one bounded batch; the rest wait for the next turns.
        QCOMPARE(log.changes.size(), std::size_t(1));
        QCOMPARE(store.size(), SessionInbox::kMaxPerTurn);
        QTRY_COMPARE(store.size(), backlog);
        QCOMPARE(log.changes.size(), std::size_t(3));
        QCOMPARE(tapped,
                 (std::vector<std::size_t>{
                     0, SessionInbox::kMaxPerTurn, 2 * SessionInbox::kMaxPerTurn}));
        QCOMPARE(seen, order);
        QVERIFY(std::ranges::all_of(asked,
                                    [](std::size_t m) { return m == SessionInbox::kMaxPerTurn; }));
        // Oldest first: the last one taken is the newest. The store holds the very records the
        // tap was handed, not copies of them.
        QCOMPARE(store.at(0)->id, order.back());
        for (const TransactionPtr& t : handed)
            QCOMPARE(store.transaction(t->id), t);
        store.inbox().drawFrom(nullptr);
        store.inbox().tapWith(nullptr);
    }

    // keepOnDisk() shrinks exactly the stored, finished, captured records to their summaries,
    // told as replaced rows; the rest stay whole and nothing is told for them.
    void onlyFinishedCapturedRecordsShrinkToSummaries()
    {
        SessionStore store;
        ChangeLog log(store);
        HTTPTransaction finished = completed(makeTransaction({}), 200);
        finished.request.headers.push_back({"Cookie", "a=1"});
        finished.response->headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "b=2"}};
        finished.response->body = Bytes(std::string(300, 'x'));
        const HTTPTransaction inFlight = makeTransaction({});
        HTTPTransaction imported = completed(makeTransaction({}), 200);
        store.apply(HTTPTransactionEvent::started(finished));
        store.apply(HTTPTransactionEvent::started(inFlight));
        store.importTransactions({imported});
        const std::size_t told = log.changes.size();

        struct Case
        {
            const char* what;
            Uuid id;
            bool shrinks;
        };
        const Case cases[] = {
            {"finished", finished.id, true},
            {"in flight: its next event would bring it back whole", inFlight.id, false},
            {"imported: not in the session on disk", imported.id, false},
            {"not stored", Uuid::random(), false},
        };
        for (const Case& c : cases) {
            const std::size_t before = log.changes.size();
            store.keepOnDisk({c.id});
            QVERIFY2((log.changes.size() > before) == c.shrinks, c.what);
            if (!store.transaction(c.id))
                continue;
            QVERIFY2(isKeptOnDisk(store.transaction(c.id)) == c.shrinks, c.what);
        }
        QCOMPARE(log.changes.size(), told + 1);
        const SessionChange& change = log.changes.back();
        QCOMPARE(change.replaced.size(), std::size_t(1));
        QVERIFY(change.inserted.empty());
        const TransactionPtr summary = store.transaction(finished.id);
        // The change carries the summary row, not a record; both make the same record.
        QVERIFY(change.replaced[0].summary && !change.replaced[0].transaction);
        QCOMPARE(*change.replaced[0].record(), *summary);
        // What the row shows, filters and sorts by stays; the rest is the disk's.
        QCOMPARE(summary->request.path, finished.request.path);
        QCOMPARE(summary->response->statusCode, 200);
        QCOMPARE(summary->response->headers, HeaderList({{"Content-Type", "text/html"}}));
        QVERIFY(summary->request.headers.empty());
        QCOMPARE(responseBodySize(summary), std::size_t(300));
        QCOMPARE(store.bodyBytes(), std::size_t(0));
        QCOMPARE(store.position(finished.id), std::optional<std::size_t>(2));
        // A second report of the same id tells nothing more.
        store.keepOnDisk({finished.id});
        QCOMPARE(log.changes.size(), told + 1);
    }

    // A commit's worth of durable ids is swapped in turns of kKeepPerTurn, oldest reported
    // first, each told as a change of its own; a clear drops the ids still waiting, so a new
    // session's record with a reused id is not shrunk by the old session's report.
    void manyDurableIdsShrinkOverSeveralTurns()
    {
        SessionStore store;
        store.setUnlimited(true);
        ChangeLog log(store);
        const std::size_t n = 2 * SessionStore::kKeepPerTurn + 10;
        std::vector<Uuid> ids;
        for (std::size_t i = 0; i < n; ++i) {
            const HTTPTransaction t = completed(makeTransaction({}), 200);
            ids.push_back(t.id);
            store.apply(HTTPTransactionEvent::updated(t));
        }
        auto shrunk = [&] {
            return std::count_if(ids.begin(), ids.end(), [&](const Uuid& id) {
                return isKeptOnDisk(store.transaction(id));
            });
        };
        const std::size_t told = log.changes.size();
        store.keepOnDisk(ids);
        QCOMPARE(std::size_t(shrunk()), SessionStore::kKeepPerTurn);
        QVERIFY(isKeptOnDisk(store.transaction(ids.front())));
        QVERIFY(!isKeptOnDisk(store.transaction(ids.back())));
        QTRY_COMPARE(std::size_t(shrunk()), n);
        QCOMPARE(log.changes.size(), told + 3);
        for (std::size_t i = told; i < log.changes.size(); ++i)
            QVERIFY(log.changes[i].replaced.size() <= SessionStore::kKeepPerTurn);

        // Waiting ids go with the session they belong to.
        std::vector<HTTPTransaction> again;
        for (std::size_t i = 0; i < n; ++i) {
            HTTPTransaction t = completed(makeTransaction({}), 200);
            t.id = ids[i];
            again.push_back(std::move(t));
        }
        store.keepOnDisk(ids);
        store.clear();
        for (const HTTPTransaction& t : again)
            store.apply(HTTPTransactionEvent::updated(t));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(shrunk(), 0);
    }

    // Completions read the summary rows grouped by the values they complete: each key offers
    // what the records the store hands out offer, in the same order, each row of a group
    // counted, across rows kept on disk and rows still whole.
    void completionsCountEverySummaryRow()
    {
        SessionStore store;
        store.setUnlimited(true);
        struct Row
        {
            const char* method;
            const char* host;
            std::int64_t status;
            const char* contentType; // none when null
            bool onDisk;
            int times;
        };
        // Counted by group, a.test (two groups) would fall behind b.test (two), and GET behind
        // nothing: the first candidate of each case tells the rows' counts apart.
        const Row rows[] = {
            {"GET", "a.test", 200, "application/json", true, 5},
            {"GET", "a.test", 200, "application/json", false, 1},
            {"POST", "b.test", 201, "text/html", true, 3},
            {"GET", "b.test", 404, nullptr, false, 2},
            {"PUT", "c.test", 500, "text/plain", true, 1},
        };
        std::vector<Uuid> durable;
        for (const Row& row : rows)
            for (int i = 0; i < row.times; ++i) {
                Shape shape;
                shape.method = row.method;
                shape.host = row.host;
                HTTPTransaction t = completed(makeTransaction(shape), row.status);
                t.request.headers = {{"Accept", "*/*"}};
                if (row.contentType)
                    t.response->headers = {{"Content-Type", row.contentType}};
                store.apply(HTTPTransactionEvent::updated(t));
                if (row.onDisk)
                    durable.push_back(t.id);
            }
        store.keepOnDisk(durable);
        for (const Uuid& id : durable)
            QVERIFY(isKeptOnDisk(store.transaction(id)));

        struct Case
        {
            const char* text;
            const char* first;
        };
        const Case cases[] = {
            {"domain:", "domain:a.test"},
            {"domain:b", "domain:b.test"},
            {"method:", "method:GET"},
            {"-method:p", "-method:POST"},
            {"status-code:", "status-code:200"},
            {"mime-type:", "mime-type:application/json"},
            {"scheme:", "scheme:http"},
            {"header:", "header:content-type"},
        };
        const std::vector<TransactionPtr> records = store.transactions();
        for (const Case& c : cases) {
            const TrafficFilter::Completion grouped = store.searchCompletions(c.text);
            const TrafficFilter::Completion each = TrafficFilter::completions(c.text, records);
            QVERIFY2(!grouped.candidates.isEmpty(), c.text);
            QCOMPARE(grouped.candidates.first(), QString(c.first));
            QCOMPARE(grouped.candidates, each.candidates);
            QCOMPARE(grouped.replaceFrom, each.replaceFrom);
        }
    }

    void seenHostsCountsAndMarksTunnels()
    {
        SessionStore store;
        QVERIFY(store.seenHosts().empty());
        auto request = [&](std::string host) {
            Shape shape;
            shape.host = std::move(host);
            store.apply(HTTPTransactionEvent::started(makeTransaction(shape)));
        };
        auto tunnel = [&](std::string host) {
            Shape shape;
            shape.method = "CONNECT";
            shape.host = std::move(host);
            shape.kind = HTTPTransactionKind::tunnel();
            store.apply(HTTPTransactionEvent::started(makeTransaction(shape)));
        };
        for (int i = 0; i < 3; ++i)
            request("a.test");
        tunnel("b.test");
        // Host keys are exact: a different spelling is another host.
        request("A.test");
        request("A.test");
        // A tunnel to a host that also had decrypted traffic marks it.
        tunnel("A.test");

        const auto hosts = store.seenHosts();
        QCOMPARE(hosts.size(), std::size_t(3));
        // Equal counts come in no promised order.
        const bool lowerFirst = hosts[0].host == "a.test";
        QCOMPARE(hosts[lowerFirst ? 0 : 1], (SeenHost{"a.test", 3, false}));
        QCOMPARE(hosts[lowerFirst ? 1 : 0], (SeenHost{"A.test", 3, true}));
        QCOMPARE(hosts[2], (SeenHost{"b.test", 1, true}));
    }
};

QTEST_GUILESS_MAIN(SessionStoreTest)
#include "SessionStoreTest.moc"
