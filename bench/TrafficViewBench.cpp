// The traffic section under sustained load, offscreen: 5,000 transactions in the store, then
// 2,000 events a second (started and updated pairs) for 10 s, posted from another thread through
// the application model exactly as the proxy posts them. Prints the main thread's longest stall
// (the longest gap between ticks of a 1 ms timer), the turn time (the same gaps: every turn that
// repaints delays the next tick), the repaint times in wall and thread CPU time, and the RSS.
//
//   bench_TrafficViewBench [seconds] [events-per-second]

#include "AppModelFixture.h"
#include "TrafficScenes.h"
#include "Views/common/Theme.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficFilterBar.h"
#include "Views/traffic/TrafficView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace qg;
using namespace qgtest;
using Clock = std::chrono::steady_clock;

namespace {

double residentMiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Figures
{
    std::vector<double> samples; // milliseconds

    void add(double ms) { samples.push_back(ms); }
    double at(double quantile)
    {
        if (samples.empty())
            return 0;
        std::sort(samples.begin(), samples.end());
        return samples[std::min(samples.size() - 1,
                                std::size_t(quantile * double(samples.size())))];
    }
    double max() { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
    void print(const char* name)
    {
        std::printf("%-34s n=%-7zu median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n",
                    name,
                    samples.size(),
                    at(0.5),
                    at(0.99),
                    max());
    }
};

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Times each repaint of the window: the handling of its update request.
class PaintTimer final : public QObject
{
  public:
    Figures frames;
    Figures frameCpu; // the main thread's own CPU time, unaffected by other load on the machine

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::UpdateRequest || inside_)
            return false;
        inside_ = true;
        const auto start = Clock::now();
        const double cpuStart = threadCpuMs();
        QCoreApplication::sendEvent(watched, event);
        frames.add(msSince(start));
        frameCpu.add(threadCpuMs() - cpuStart);
        inside_ = false;
        return true;
    }

  private:
    bool inside_ = false;
};

HTTPTransaction smallTransaction(int i)
{
    TransactionShape shape;
    shape.host = i % 3 ? "api.shop.test" : "images.cdn.example";
    shape.path = "/v1/items/" + std::to_string(i);
    shape.bodyBytes = 200;
    shape.focused = i % 3 != 0;
    return makeTransaction(shape);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int perSecond = argc > 2 ? std::atoi(argv[2]) : 2000;

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(theme::lightPalette());
    const double rssStart = residentMiB();

    ModelSetup setup;
    auto model = setup.makeModel();
    TrafficView view(*model);
    view.resize(1100, 760);
    view.show();
    QCoreApplication::processEvents();
    const double rssEmpty = residentMiB();

    // 5,000 small transactions, through the model from another thread, as the proxy does.
    {
        std::thread producer([&] {
            for (int i = 0; i < int(SessionStore::kLimit); ++i) {
                const HTTPTransaction t = smallTransaction(i);
                model->postEvent(HTTPTransactionEvent::started(startedVersion(t)));
                model->postEvent(HTTPTransactionEvent::updated(t));
            }
        });
        producer.join();
        while (model->session().count() < int(SessionStore::kLimit) ||
               view.content()->tableModel()->rowCount() < int(SessionStore::kLimit))
            QCoreApplication::processEvents();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    const double rssFull = residentMiB();

    // One sustained run: the producer posts start and end pairs at the given rate.
    auto run = [&](const char* scene, double seconds) {
        Figures stalls;
        PaintTimer paints;
        view.window()->installEventFilter(&paints);
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(1);
        Clock::time_point lastTick = Clock::now();
        QObject::connect(&probe, &QTimer::timeout, &app, [&] {
            const auto now = Clock::now();
            stalls.add(std::chrono::duration<double, std::milli>(now - lastTick).count());
            lastTick = now;
        });

        std::atomic<bool> stop{false};
        std::atomic<long> posted{0};
        static int serial = 100000;
        std::thread producer([&] {
            // Each new transaction ends 10 ms after it started, so the store always holds some
            // in flight and, after the first 10 ms, every step is one start and one end.
            std::deque<HTTPTransaction> open;
            const auto interval = std::chrono::nanoseconds(1'000'000'000LL * 2 / perSecond);
            auto next = Clock::now();
            while (!stop.load()) {
                const HTTPTransaction t = smallTransaction(serial++);
                model->postEvent(HTTPTransactionEvent::started(startedVersion(t)));
                open.push_back(t);
                long events = 1;
                if (open.size() > std::size_t(perSecond / 200)) {
                    model->postEvent(HTTPTransactionEvent::updated(open.front()));
                    open.pop_front();
                    ++events;
                }
                posted += events;
                next += interval;
                std::this_thread::sleep_until(next);
            }
        });

        // A local loop: quitting the application's would close its windows.
        QEventLoop loop;
        QTimer::singleShot(int(seconds * 1000), &loop, [&] {
            stop = true;
            loop.quit();
        });
        lastTick = Clock::now();
        probe.start();
        const auto started = Clock::now();
        loop.exec();
        const double elapsed = msSince(started) / 1000.0;
        producer.join();
        probe.stop();
        view.window()->removeEventFilter(&paints);
        QCoreApplication::processEvents();

        std::printf("\n%s: %.1f s, %ld events posted (%.0f/s), store %d, rows %d\n",
                    scene,
                    elapsed,
                    posted.load(),
                    double(posted.load()) / elapsed,
                    model->session().count(),
                    view.content()->tableModel()->rowCount());
        std::printf("longest main-thread stall (1 ms timer gap): %.3f ms\n", stalls.max());
        stalls.print("event-loop turn (1 ms timer gap)");
        paints.frames.print("repaint of the window (wall)");
        paints.frameCpu.print("repaint of the window (thread CPU)");
    };

    run("newest rows arriving on screen (at the top, nothing selected)", seconds);
    // A selected row further down, as a user reading one would have it. At 1,000 new
    // transactions a second every row is pushed out within 5 s, so this run is shorter.
    model->session().setSelectedID(view.content()->tableModel()->transactionAt(500)->id);
    QCoreApplication::processEvents();
    run("reading a selected row further down", std::min(seconds, 4.0));

    // User actions over 5,000 rows: a keystroke in the search field, a header click, and
    // clearing the search again (each rebuilds or re-sorts at once, then repaints).
    TrafficTableModel& rows = *view.content()->tableModel();
    auto timed = [&](const char* action, auto&& act) {
        const auto start = Clock::now();
        act();
        rows.applyPending();
        view.repaint();
        std::printf("%-44s %7.3f ms (%d rows)\n", action, msSince(start), rows.rowCount());
    };
    std::printf("\n");
    timed("search text typed (rebuild)",
          [&] { model->trafficList().setSearchText(QStringLiteral("items/113")); });
    timed("search text cleared (rebuild)", [&] { model->trafficList().setSearchText(QString()); });
    timed("Host header clicked (re-sort)",
          [&] { rows.chooseColumn(TrafficTableModel::hostColumn); });
    timed("Host header clicked again (reverse)",
          [&] { rows.chooseColumn(TrafficTableModel::hostColumn); });

    // Keystrokes in the field after a known key: each rebuilds the rows and counts the values
    // seen for the completion list once.
    QLineEdit* field = view.content()->filterBar()->searchField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("domain"));
    rows.applyPending();
    timed("\":\" typed after domain (rows + completion)", [&] { QTest::keyClick(field, ':'); });
    timed("value letter typed (rows + completion)", [&] { QTest::keyClick(field, 'a'); });
    view.content()->filterBar()->completer()->popup()->hide();
    {
        Figures completion;
        for (int i = 0; i < 50; ++i) {
            const auto start = Clock::now();
            const auto offered = model->session().searchCompletions(QStringLiteral("domain:a"));
            completion.add(msSince(start));
            if (offered.candidates.isEmpty())
                std::printf("no completion offered\n");
        }
        completion.print("searchCompletions over 5000 rows");
    }
    model->trafficList().setSearchText(QString());

    std::printf("\nRSS: at start %.1f MiB, model and empty section %.1f MiB, 5000 small "
                "transactions %.1f MiB (+%.1f), after the runs %.1f MiB\n",
                rssStart,
                rssEmpty,
                rssFull,
                rssFull - rssEmpty,
                residentMiB());
    return 0;
}
