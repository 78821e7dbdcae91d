// The window over a long session kept on disk: N transactions (default 100,000; the first
// argument or QG_SOAK_TRANSACTIONS, 1000000 for the long run) with the measured body mix,
// emitted by two producer threads into the real proxy server's event sink (the engine's event
// path: lanes, one wake per drain, the inbox's batches) of the real application model, with the
// traffic view shown offscreen. The producers keep at most 50,000 transactions not yet durable
// ahead of the disk (QG_SOAK_WINDOW), as a source faster than the ingest would. Prints the peak RSS
// (sampled every 20 ms, and VmHWM), the longest main-thread stall (the longest gap between ticks of
// a 1 ms timer), the sustained ingest (transactions durable per second) and the resident bytes per
// listed row.
//
// The session goes to the model's scratch data folder under the system's temporary folder and
// is removed at the end.

#include "AppModelFixture.h"
#include "Model/ReleasedBodies.h"
#include "Model/RetiredRecords.h"
#include "Model/SessionStore.h"
#include "QuillgateCore/proxy/EventSink.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "SessionTraffic.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <tuple>

using namespace qg;
using namespace qg::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProducers = 2;
// How many transactions the producers keep not yet durable ahead of the disk: a source faster
// than the ingest runs this far ahead. QG_SOAK_WINDOW sets another (a steady source at the
// target rate, with a commit every 100 ms and the swap in turns after it, keeps a few thousand).
constexpr std::int64_t kDefaultWindow = 50'000;

// Times every event the main thread delivers and keeps the longest per receiver and type, so a
// stall can be told where it happened (a timer, a queued call, a paint) and not only how long.
// Each is timed on the wall clock and on the thread's CPU clock: on a loaded machine the first
// also holds the time the thread waited to run, the second only its work.
class TimedApplication final : public QApplication
{
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (QThread::currentThread() != thread() || depth_ > 0)
            return QApplication::notify(receiver, event);
        ++depth_;
        QElapsedTimer timer;
        timer.start();
        const qint64 cpuBefore = threadCpuNs();
        const bool result = QApplication::notify(receiver, event);
        const qint64 ns = timer.nsecsElapsed();
        const qint64 cpuNs = threadCpuNs() - cpuBefore;
        longestCpu_ = std::max(longestCpu_, cpuNs);
        --depth_;
        if (ns > 4'000'000 || cpuNs > 4'000'000) {
            QByteArray where = receiver->metaObject()->className();
            if (!receiver->objectName().isEmpty())
                where += " " + receiver->objectName().toUtf8();
            for (QObject* up = receiver->parent(); up && where.size() < 120; up = up->parent())
                where += QByteArray(" in ") + up->metaObject()->className();
            where += " event " + QByteArray::number(int(event->type()));
            auto& [wall, cpu] = longest_[where];
            wall = std::max(wall, ns);
            cpu = std::max(cpu, cpuNs);
        }
        return result;
    }

    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    // The most CPU time one event took on the main thread.
    qint64 longestCpuNs() const noexcept { return longestCpu_; }

    void printLongest(std::size_t count) const
    {
        std::vector<std::tuple<qint64, qint64, QByteArray>> sorted;
        for (const auto& [where, times] : longest_)
            sorted.emplace_back(times.first, times.second, where);
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i)
            std::printf("  longest event %.1f ms (%.1f ms CPU): %s\n",
                        double(std::get<0>(sorted[i])) / 1e6,
                        double(std::get<1>(sorted[i])) / 1e6,
                        std::get<2>(sorted[i]).constData());
    }

  private:
    int depth_ = 0;
    qint64 longestCpu_ = 0;
    std::map<QByteArray, std::pair<qint64, qint64>> longest_; // wall, CPU
};

long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Where the resident bytes sit: the main heap, anonymous mappings (the other threads' arenas
// and the blocks the allocator maps on their own, the body pools among them), files (code,
// fonts) and the rest (stacks, vdso), with what the allocator says it holds: in use, free
// inside its heaps and mapped on its own.
struct MemoryBreakdown
{
    long heapKiB = 0, anonKiB = 0, fileKiB = 0, otherKiB = 0;
    std::size_t inUse = 0, freeHeld = 0, mapped = 0, arenaBytes = 0;

    static MemoryBreakdown now()
    {
        MemoryBreakdown b;
        std::ifstream smaps("/proc/self/smaps");
        long* current = &b.otherKiB;
        for (std::string line; std::getline(smaps, line);) {
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                line.find('-') < line.find(' ')) {
                // "start-end perms offset dev inode [name]": the name starts after the inode.
                std::istringstream fields(line);
                std::string range, perms, offset, dev, inode, name;
                fields >> range >> perms >> offset >> dev >> inode >> name;
                current = name == "[heap]" ? &b.heapKiB
                          : name.empty()   ? &b.anonKiB
                          : name[0] == '/' ? &b.fileKiB
                                           : &b.otherKiB;
            } else if (line.rfind("Rss:", 0) == 0) {
                *current += std::strtol(line.c_str() + 4, nullptr, 10);
            }
        }
        const struct mallinfo2 info = mallinfo2();
        b.inUse = info.uordblks;
        b.freeHeld = info.fordblks;
        b.mapped = info.hblkhd;
        b.arenaBytes = info.arena;
        return b;
    }

    void print(const char* when) const
    {
        std::printf(
            "  %s: resident main heap %.0f MB, anonymous %.0f MB, files %.0f MB, other %.0f "
            "MB; allocator: %.0f MB in use, %.0f MB free in its heaps (%.0f MB of heaps), "
            "%.0f MB mapped on its own\n",
            when,
            heapKiB / 1024.0,
            anonKiB / 1024.0,
            fileKiB / 1024.0,
            otherKiB / 1024.0,
            double(inUse) / 1048576.0,
            double(freeHeld) / 1048576.0,
            double(arenaBytes) / 1048576.0,
            double(mapped) / 1048576.0);
    }
};

long involuntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* env = std::getenv("QG_SOAK_TRANSACTIONS");
    const int n = argc > 1 ? std::atoi(argv[1]) : env ? std::atoi(env) : 100'000;
    int qtArgc = 1;
    TimedApplication app(qtArgc, argv);

    qgtest::ModelSetup setup;
    setup.keepTrafficOnDisk = true;
    auto model = setup.makeModel();
    if (!model->server()) {
        std::fprintf(stderr,
                     "no proxy server: %s\n",
                     model->proxy().startupError().value_or("?").toStdString().c_str());
        return 1;
    }
    // QG_SOAK_NO_VIEW=1 leaves the window out, to tell the store's share from the view's.
    std::optional<TrafficView> view;
    if (!std::getenv("QG_SOAK_NO_VIEW")) {
        view.emplace(*model);
        view->resize(1280, 800);
        view->show();
    }
    while (!model->recording().folder())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long baselineKiB = statusKiB("VmRSS");
    // The bodies are slices of the producers' pools (64 MB each), made before the baseline of the
    // heap is taken.
    std::vector<BodyMix> mixes;
    for (int p = 0; p < kProducers; ++p)
        mixes.emplace_back(20270103 + p, false);
    const std::size_t baselineHeap = mallinfo2().uordblks;

    std::atomic<std::int64_t> durable{0};
    QObject::connect(&model->recording(),
                     &SessionRecording::durable,
                     &app,
                     [&durable](const std::vector<Uuid>& ids) {
                         durable += static_cast<std::int64_t>(ids.size());
                     });

    // The longest gap between ticks of a 1 ms timer on the main thread.
    QElapsedTimer sinceTick;
    qint64 longestGapNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        longestGapNs = std::max(longestGapNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });

    std::atomic<bool> done{false};
    std::atomic<long> peakKiB{0};
    // Taken again each time the peak has grown by 32 MB (reading smaps and the allocator's
    // totals locks the arenas a moment, so not at every sample).
    MemoryBreakdown atPeak;
    std::thread sampler([&] {
        long brokenDownAt = 0;
        while (!done) {
            const long rss = statusKiB("VmRSS");
            peakKiB = std::max(peakKiB.load(), rss);
            if (rss > brokenDownAt + 32 * 1024) {
                atPeak = MemoryBreakdown::now();
                brokenDownAt = rss;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const std::shared_ptr<EventSink> sink = model->server()->events();
    const char* windowText = std::getenv("QG_SOAK_WINDOW");
    const std::int64_t window = windowText ? std::atoll(windowText) : kDefaultWindow;
    std::atomic<std::int64_t> emitted{0};
    std::atomic<std::uint64_t> bodyBytes{0};
    const auto began = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            BodyMix& mix = mixes[std::size_t(p)];
            for (int i = p; i < n; i += kProducers) {
                while (emitted - durable > window)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                HTTPTransaction t = started(i);
                // Started now, as the proxy stamps it: the two producers' transactions then
                // interleave in time as two event loops' do, not by their numbers.
                t.startedAt = std::chrono::system_clock::now();
                sink->emit(HTTPTransactionEvent::started(t));
                Bytes body = mix.next();
                bodyBytes += body.size();
                sink->emit(HTTPTransactionEvent::updated(finished(std::move(t), body, i)));
                ++emitted;
            }
        });

    const long switchesBefore = involuntarySwitches();
    sinceTick.start();
    ticker.start();
    Clock::time_point lastDurable = began;
    std::int64_t seen = 0;
    while (durable < n) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (durable != seen) {
            seen = durable;
            lastDurable = Clock::now();
        }
        if (Clock::now() - lastDurable > std::chrono::seconds(30)) {
            std::fprintf(stderr, "stalled at %lld of %d durable\n", (long long)seen, n);
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(lastDurable - began).count();
    ticker.stop();
    for (auto& producer : producers)
        producer.join();
    // The list settles on the last batch.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const long afterKiB = statusKiB("VmRSS");
    const std::size_t afterHeap = mallinfo2().uordblks;
    done = true;
    sampler.join();
    const MemoryBreakdown after = MemoryBreakdown::now();

    const int listed = view ? view->content()->tableModel()->rowCount() : model->session().count();
    std::printf("transactions: %d emitted, %lld durable, %d listed (store %d); bodies %.2f GB; "
                "at most %lld not yet durable\n",
                n,
                (long long)durable.load(),
                listed,
                model->session().count(),
                double(bodyBytes.load()) / 1e9,
                (long long)window);
    std::size_t summaries = 0;
    for (std::size_t i = 0; i < model->session().size(); ++i)
        summaries += isKeptOnDisk(model->session().at(i));
    std::printf("store: %zu summaries kept on disk, %zu body bytes held\n",
                summaries,
                model->session().bodyBytes());
    std::printf("sustained ingest: %.0f transactions/s (target >= 20,000)\n",
                double(durable.load()) / seconds);
    std::printf("longest main-thread stall: %.1f ms (target < 16); the most CPU one event took: "
                "%.1f ms; the main thread was preempted %ld times\n",
                double(longestGapNs) / 1e6,
                double(app.longestCpuNs()) / 1e6,
                involuntarySwitches() - switchesBefore);
    app.printLongest(8);
    std::printf("RSS: baseline %.0f MB, peak sampled %.0f MB, VmHWM %.0f MB, after %.0f MB "
                "(target < 400)\n",
                baselineKiB / 1024.0,
                peakKiB.load() / 1024.0,
                statusKiB("VmHWM") / 1024.0,
                afterKiB / 1024.0);
    atPeak.print("near the peak");
    after.print("after");
    std::printf("per listed row: %.0f bytes of heap in use, %.0f bytes of resident growth "
                "(the pools' 128 MB included)\n",
                listed ? double(afterHeap - baselineHeap) / listed : 0.0,
                listed ? double(afterKiB - baselineKiB) * 1024.0 / listed : 0.0);

    // What the store's whole-list reads cost on the main thread at this size (each once: the
    // first call of a kind is the one a user waits on).
    const auto timed = [](const char* what, auto&& read) {
        QElapsedTimer timer;
        timer.start();
        const std::size_t got = read();
        std::printf("  %s: %.1f ms on the main thread (%zu)\n",
                    what,
                    double(timer.nsecsElapsed()) / 1e6,
                    got);
    };
    std::printf("whole-store reads at %zu entries:\n", model->session().size());
    const SessionStore& store = model->session();
    timed("searchCompletions(\"domain:\") (hosts offered)",
          [&] { return std::size_t(store.searchCompletions("domain:").candidates.size()); });
    timed("searchCompletions(\"method:\") (methods offered)",
          [&] { return std::size_t(store.searchCompletions("method:").candidates.size()); });
    timed("transactions() (records made)", [&] { return store.transactions().size(); });
    TrafficQuery plain;
    timed("rows(newest first, first 200)", [&] { return store.rows(plain, 0, 200).size(); });
    TrafficQuery filtered;
    filtered.filter = TrafficFilter::parse("status-code:404 nothing-matches-this");
    timed("rows(a filter nothing matches, first 200)",
          [&] { return store.rows(filtered, 0, 200).size(); });
    return 0;
}
