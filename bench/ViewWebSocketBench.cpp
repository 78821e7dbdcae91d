// A flood of WebSocket messages in the detail's Messages view (offscreen): 10,000 messages
// arriving as newer versions of one transaction, a batch per event-loop turn, while the view
// shows the list with the last row current; then the whole list shown at once, as when the
// transaction is selected after the flood; and the same flood applied to the store as the
// window's inbox does, one messages event per batch. Prints the longest main-thread stall (the
// longest gap between two ticks of a zero-interval timer) and the cost of each step. A timed
// driver, not Google Benchmark: the measured span includes event-loop turns.
//
//   build/default/bench/bench_ViewWebSocketBench [messages] [batch]

#include "DetailScenes.h"
#include "Model/SessionStore.h"
#include "Views/common/Theme.h"
#include "Views/detail/WebSocketMessagesView.h"
#include "Views/detail/models/WebSocketMessageModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace qg;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    theme::applyScheme(false);
    const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
    const std::size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;

    // Every version made first: what the store would hand the view, not the view's cost.
    const HTTPTransaction whole = qgtest::scenes::webSocket(total);
    std::vector<TransactionPtr> versions;
    for (std::size_t n = batch; n <= total; n += batch) {
        HTTPTransaction t = whole;
        t.webSocket->messages.resize(n);
        versions.push_back(std::make_shared<const HTTPTransaction>(std::move(t)));
    }

    WebSocketMessagesView view;
    view.resize(700, 700);
    view.show();

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    std::size_t next = 0;
    double longestBatchMs = 0;
    QEventLoop loop;
    QTimer feeder;
    feeder.setInterval(0);
    QObject::connect(&feeder, &QTimer::timeout, &app, [&] {
        if (next == versions.size()) {
            loop.quit();
            return;
        }
        QElapsedTimer one;
        one.start();
        view.setTransaction(versions[next++]);
        view.table()->scrollToBottom();
        longestBatchMs = std::max(longestBatchMs, one.nsecsElapsed() / 1e6);
    });
    clock.start();
    ticker.start();
    feeder.start();
    loop.exec();
    const double floodMs = clock.nsecsElapsed() / 1e6;
    const double floodStallMs = longest / 1e6;

    // The whole list at once, as another transaction is left for it.
    HTTPTransaction other = whole;
    other.id = Uuid::random();
    view.setTransaction(std::make_shared<const HTTPTransaction>(std::move(other)));
    QElapsedTimer once;
    once.start();
    view.setTransaction(versions.back());
    view.repaint();
    const double wholeMs = once.nsecsElapsed() / 1e6;

    // The same flood through the store, as the window's inbox hands it over: one messages event
    // per batch onto the stored socket (each makes a new version of it).
    SessionStore store;
    HTTPTransaction open = whole;
    open.webSocket.reset();
    open.completedAt.reset();
    open.state = HTTPTransactionState::inFlight();
    store.apply(HTTPTransactionEvent::started(open));
    double longestApplyMs = 0;
    QElapsedTimer all;
    all.start();
    for (std::size_t from = 0; from < total; from += batch) {
        HTTPTransaction t = open;
        t.webSocket = WebSocketTrace{};
        t.webSocket->messages.assign(
            whole.webSocket->messages.begin() + static_cast<std::ptrdiff_t>(from),
            whole.webSocket->messages.begin() +
                static_cast<std::ptrdiff_t>(std::min(total, from + batch)));
        QElapsedTimer one;
        one.start();
        store.apply(HTTPTransactionEvent::messages(std::move(t)));
        longestApplyMs = std::max(longestApplyMs, one.nsecsElapsed() / 1e6);
    }
    const double storeMs = all.nsecsElapsed() / 1e6;
    const auto kept = store.transaction(open.id)->webSocket->messages.size();

    std::printf("store: %zu messages kept, %.1f ms in all, longest apply %.2f ms\n",
                kept,
                storeMs,
                longestApplyMs);
    std::printf("%zu messages in batches of %zu (%zu versions), offscreen\n"
                "  flood: %.1f ms in all, longest batch %.2f ms, longest main-thread stall %.2f "
                "ms, rows %d\n"
                "  the whole list at once (reset and paint): %.2f ms\n",
                total,
                batch,
                versions.size(),
                floodMs,
                longestBatchMs,
                floodStallMs,
                view.model()->rowCount(),
                wholeMs);
    return view.model()->rowCount() == static_cast<int>(versions.size() * batch) ? 0 : 1;
}
