// Selecting a transaction whose response is 10 MiB of JSON: how long until its pretty text is
// in the detail pane, its first screen painted in colour, and how long the main thread is
// blocked meanwhile (offscreen).
// A timed driver, not Google Benchmark: the measured span includes event-loop turns.
//
//   build/default/bench/bench_ViewDetailBench [runs]

#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/ReadOnlyTextView.h"
#include "Views/detail/TransactionDetailView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qg;

namespace {

// Switches one shared detail view from a small transaction to a large one and back, once per run,
// and collects the timings. measure() fills one Figures per run by listening to the body view's
// signals from a local event loop. Its times are cumulative from a clock started just before the
// large transaction is set, except leaveMs, for which the clock is restarted. main() does this for
// a plain and a gzip body, and report() reduces each field to a median and a maximum.
struct Figures
{
    double firstScreenMs = 0;  // setTransaction until the first screen of the text is shown
    double firstPaintedMs = 0; // … and painted, coloured
    bool firstColoured = false;
    double shownMs = 0;        // … until the whole text is in the view
    double paintedMs = 0;      // … and the pane painted once
    double setCallMs = 0;      // the setTransaction call itself
    double longestStallMs = 0; // longest gap between two main-thread timer ticks
    double leaveMs = 0;        // moving on from it to a small transaction
};

// Shows a transaction and waits until its body is on screen.
void showAndWait(TransactionDetailView& view, const TransactionPtr& t)
{
    BodyView* body = view.messageView()->bodyView();
    QEventLoop loop;
    // Connected before the transaction is set, because the signal could otherwise be missed. A
    // quit before exec() has no effect, so the check below decides whether to wait at all; this
    // wait has no time limit.
    QObject::connect(body, &BodyView::bodyShown, &loop, &QEventLoop::quit);
    view.setTransaction(t);
    if (body->content() == BodyView::Content::busy || body->textView()->text().size() < 100)
        loop.exec();
}

Figures measure(TransactionDetailView& view, const TransactionPtr& big, const TransactionPtr& small)
{
    // Every run starts from the small body, so setting the large one is a real change even when
    // the previous run showed the same one.
    showAndWait(view, small);
    BodyView* body = view.messageView()->bodyView();

    Figures f;
    QElapsedTimer clock;
    QEventLoop loop;
    // Zero on the clock's own scale: the first gap runs from clock.start() and so includes the
    // setTransaction call.
    qint64 lastTick = 0;
    qint64 longest = 0;
    QTimer ticker;
    // A zero interval fires on each pass of the event loop, so a long gap between ticks means
    // something held the main thread.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    // The repaint in this handler happens before the whole text is reported, so its cost is also
    // part of shownMs and paintedMs.
    auto first = QObject::connect(body, &BodyView::firstScreenShown, &loop, [&] {
        f.firstScreenMs = clock.nsecsElapsed() / 1e6;
        // The colours are put on the blocks as they are painted: paint now to count them in.
        view.repaint();
        f.firstPaintedMs = clock.nsecsElapsed() / 1e6;
        // The line under the opening brace holds a key: it has colours once painted.
        const QTextBlock top = body->textView()->editor()->document()->findBlockByNumber(1);
        // Looks at the layout's additional formats, where a highlighter puts its colours, not at
        // the character formats of the document.
        f.firstColoured = top.isValid() && !top.layout()->formats().isEmpty();
    });
    auto connection = QObject::connect(body, &BodyView::bodyShown, &loop, [&] {
        f.shownMs = clock.nsecsElapsed() / 1e6;
        view.repaint();
        f.paintedMs = clock.nsecsElapsed() / 1e6;
        loop.quit();
    });
    // Upper limit of 10 s: if bodyShown never comes, the loop still ends, shownMs stays 0 and the
    // size check below can report it.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    clock.start();
    ticker.start();
    view.setTransaction(big);
    f.setCallMs = clock.nsecsElapsed() / 1e6;
    // A body finished within the call has nothing left to wait for; entering the loop then would
    // last until the 10 s limit.
    if (body->content() == BodyView::Content::busy)
        loop.exec();
    else {
        f.shownMs = f.setCallMs;
        view.repaint();
        f.paintedMs = clock.nsecsElapsed() / 1e6;
    }
    // Closes the last gap, which no tick has measured. If the last tick was at 40 ms and it is now
    // 52 ms, 12 ms competes for the longest. Without a loop there was no tick, so the whole span
    // counts as one stall.
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - lastTick);
    f.longestStallMs = longest / 1e6;
    // Both handlers must go before the small transaction is set, or its signals would overwrite
    // the figures with times from the restarted clock.
    QObject::disconnect(connection);
    QObject::disconnect(first);
    // Only warns; the run's figures still enter the report.
    if (body->textView()->text().size() < 1'000'000 || !body->isPretty())
        std::fprintf(stderr, "the pretty text did not arrive\n");
    if (!f.firstColoured)
        std::fprintf(stderr, "the first screen was not coloured\n");
    clock.restart();
    view.setTransaction(small);
    f.leaveMs = clock.nsecsElapsed() / 1e6;
    // Not part of leaveMs, which covers the call alone. Waiting here keeps unfinished work out of
    // the next run.
    if (body->content() == BodyView::Content::busy) {
        QEventLoop wait;
        QObject::connect(body, &BodyView::bodyShown, &wait, &QEventLoop::quit);
        wait.exec();
    }
    return f;
}

// Takes a copy because it sorts. The list must not be empty; an even count gives the upper middle
// value, so 9 runs use index 4 and 4 runs use index 2.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* name, const std::vector<Figures>& runs)
{
    // The member pointer selects one field across all runs. Maxima are taken per field, so those
    // printed together may come from different runs.
    auto column = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : runs)
            v.push_back(f.*field);
        return std::make_pair(median(v), *std::max_element(v.begin(), v.end()));
    };
    const auto firstScreen = column(&Figures::firstScreenMs);
    const auto firstPainted = column(&Figures::firstPaintedMs);
    const auto shown = column(&Figures::shownMs);
    const auto painted = column(&Figures::paintedMs);
    const auto call = column(&Figures::setCallMs);
    const auto stall = column(&Figures::longestStallMs);
    const auto leave = column(&Figures::leaveMs);
    std::printf(
        "%s\n"
        "  first screen of pretty text shown %6.1f ms (max %6.1f), painted in colour %6.1f ms "
        "(max %6.1f)\n"
        "  whole pretty text in the view     %6.1f ms (max %6.1f), painted %6.1f ms (max %6.1f)\n"
        "  setTransaction call               %6.2f ms (max %6.2f)\n"
        "  longest main-thread stall         %6.1f ms (max %6.1f)\n"
        "  moving on to a small transaction  %6.1f ms (max %6.1f)\n",
        name,
        firstScreen.first,
        firstScreen.second,
        firstPainted.first,
        firstPainted.second,
        shown.first,
        shown.second,
        painted.first,
        painted.second,
        call.first,
        call.second,
        stall.first,
        stall.second,
        leave.first,
        leave.second);
}

} // namespace

int main(int argc, char** argv)
{
    // Must precede the QApplication, which loads the platform plugin when constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    theme::applyScheme(false);
    // atoi gives 0 for text that is not a number, which becomes one run and keeps median() from
    // getting an empty list.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    qgtest::ModelSetup setup;
    std::unique_ptr<AppModel> model = setup.makeModel();
    TransactionDetailView view(*model);
    view.resize(620, 740);
    view.show();

    constexpr std::size_t kSize = std::size_t(10) << 20;
    const std::string json = qgtest::scenes::compactJson(kSize);
    auto response = [&](bool gzip) {
        HTTPTransaction t = qgtest::scenes::jsonResponse(100);
        t.response->headers = {{"Content-Type", "application/json"}};
        if (gzip)
            t.response->headers.push_back({"Content-Encoding", "gzip"});
        t.response->body = Bytes(gzip ? qgtest::scenes::gzipped(json) : json);
        return std::make_shared<const HTTPTransaction>(std::move(t));
    };
    // Both bodies are built once, so generating and compressing the JSON stays outside the
    // measured time.
    const TransactionPtr plain = response(false);
    const TransactionPtr compressed = response(true);
    const TransactionPtr small =
        std::make_shared<const HTTPTransaction>(qgtest::scenes::jsonResponse());

    std::printf("10 MiB JSON response (%zu bytes of JSON, %zu bytes gzip), %d runs, offscreen, "
                "pane 620 x 740; median (max):\n",
                json.size(),
                compressed->response->body.size(),
                runs);
    for (const auto& [name, big] :
         {std::pair{"plain JSON", plain}, std::pair{"gzip JSON", compressed}}) {
        std::vector<Figures> figures;
        for (int i = 0; i < runs; ++i) {
            figures.push_back(measure(view, big, small));
            if (std::getenv("QG_BENCH_VERBOSE"))
                std::printf("  run %d: first screen %.1f ms, whole %.1f ms, stall %.1f ms\n",
                            i,
                            figures.back().firstScreenMs,
                            figures.back().shownMs,
                            figures.back().longestStallMs);
        }
        report(name, figures);
    }
    return 0;
}
