// A 2 GiB response body stored in a session on disk, shown in the detail pane: the time from
// selection (TransactionDetailView::showStoredRecord) until its first screen is painted, the
// time to show random scroll positions, and the window's resident size above its baseline while
// the body is shown. Each figure with the page cache warm (the session was just written) and
// cold for the session's own files (posix_fadvise DONTNEED on its segments before each step;
// nothing else's cache is touched). Also the whole-body limit's cost: a JSON body of exactly
// BodyView::kWholeBodyLimit, in memory, until its pretty text is in the view.
// A timed driver, not Google Benchmark: the measured spans include event-loop turns.
//
//   build/release/bench/bench_ViewStoredBodyBench [body MiB (2048)] [scroll positions (20)]
//
// The session is written under a folder of its own in /tmp and removed at the end; the body is
// whole in memory once while the writer takes it, before the baseline is read.

#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "StoredBodyScenes.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/TransactionDetailView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qg;
namespace fs = std::filesystem;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Drops the page cache of the session's segment files only.
void evict(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".seg")
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Waits for a signal unless done() already holds, at most ten seconds.
template <typename Sender, typename Signal, typename Done>
bool waitFor(Sender* sender, Signal signal, Done done)
{
    if (done())
        return true;
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

struct Stats
{
    double median = 0;
    double p95 = 0;
    double max = 0;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

void print(const char* what, const std::vector<double>& v)
{
    const Stats s = stats(v);
    std::printf("  %-46s median %7.2f ms  p95 %7.2f ms  max %7.2f ms  (%zu)\n",
                what,
                s.median,
                s.p95,
                s.max,
                v.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::uint64_t size = std::uint64_t(argc > 1 ? std::max(17, std::atoi(argv[1])) : 2048)
                               << 20;
    const int positions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    std::string rootName = (fs::temp_directory_path() / "qg-stored-body-bench-XXXXXX").string();
    if (!::mkdtemp(rootName.data())) {
        std::fprintf(stderr, "no scratch folder under %s\n", fs::temp_directory_path().c_str());
        return 1;
    }
    const fs::path root = rootName;
    struct Cleanup
    {
        fs::path root;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } cleanup{root};

    QElapsedTimer writing;
    writing.start();
    std::string error;
    auto download = qgtest::scenes::storedDownload(
        root, size, "application/octet-stream", std::uint64_t(1) << 20, &error);
    if (!download) {
        std::fprintf(stderr, "could not write the session: %s\n", error.c_str());
        return 1;
    }
    const double writeSeconds = writing.elapsed() / 1000.0;

    QApplication app(argc, argv);
    theme::applyScheme(false);
    qgtest::ModelSetup setup;
    std::unique_ptr<AppModel> model = setup.makeModel();
    TransactionDetailView view(*model);
    view.resize(620, 740);
    view.show();
    BodyView* body = view.messageView()->bodyView();
    PagedHexView* hex = body->pagedHexView();
    const TransactionPtr small =
        std::make_shared<const HTTPTransaction>(qgtest::scenes::jsonResponse());
    auto showSmall = [&] {
        view.setTransaction(small);
        waitFor(
            body, &BodyView::bodyShown, [&] { return body->content() == BodyView::Content::text; });
        view.repaint();
    };
    showSmall();
    QCoreApplication::processEvents();
    const long baselineKiB = statusKiB("VmRSS");
    long mostAboveKiB = 0;
    auto sampleRss = [&] {
        mostAboveKiB = std::max(mostAboveKiB, statusKiB("VmRSS") - baselineKiB);
    };

    std::printf("%.0f MiB response body in a session on disk (written in %.1f s), pane 620 x 740, "
                "offscreen, release\n",
                size / 1048576.0,
                writeSeconds);

    // Selection to the first screen painted.
    constexpr int kSelections = 9;
    std::vector<double> firstWarm, firstCold;
    bool firstRight = true;
    for (int run = 0; run < 2 * kSelections; ++run) {
        const bool cold = run % 2;
        showSmall();
        if (cold)
            evict(download->folder);
        QElapsedTimer clock;
        clock.start();
        view.showStoredRecord(download->record, download->bodies);
        const bool shown = waitFor(body, &BodyView::bodyShown, [&] {
            return body->content() == BodyView::Content::paged && !hex->visibleText().isEmpty();
        });
        view.repaint();
        (cold ? firstCold : firstWarm).push_back(clock.nsecsElapsed() / 1e6);
        firstRight =
            firstRight && shown && hex->visibleText().startsWith(QStringLiteral("00000000  "));
        sampleRss();
    }
    print("selection to first screen painted, warm", firstWarm);
    print("selection to first screen painted, cold", firstCold);

    // Random scroll positions, far apart, each shown and painted.
    std::mt19937_64 random(25);
    std::vector<double> scrollWarm, scrollCold;
    bool scrollRight = true;
    for (int cold = 0; cold < 2; ++cold) {
        for (int i = 0; i < positions; ++i) {
            const std::uint64_t offset = (random() % size) & ~std::uint64_t(15);
            if (cold)
                evict(download->folder);
            QElapsedTimer clock;
            clock.start();
            hex->scrollToOffset(offset);
            const std::uint64_t wanted = hex->wantedOffset();
            const bool shown = waitFor(
                hex, &PagedHexView::windowShown, [&] { return hex->shownOffset() == wanted; });
            view.repaint();
            (cold ? scrollCold : scrollWarm).push_back(clock.nsecsElapsed() / 1e6);
            char byte = qgtest::scenes::storedBodyByte(wanted);
            const QString expected = QString::asprintf("%02x", static_cast<unsigned char>(byte));
            scrollRight = scrollRight && shown && hex->visibleText().mid(10, 2) == expected;
            sampleRss();
        }
    }
    print("scroll to a random position shown, warm", scrollWarm);
    print("scroll to a random position shown, cold", scrollCold);
    std::printf("  RSS above the baseline while shown: at most %.1f MiB (baseline %.1f MiB)\n",
                mostAboveKiB / 1024.0,
                baselineKiB / 1024.0);
    if (!firstRight || !scrollRight)
        std::printf("  WRONG: a screen did not show the stored bytes at its offset\n");

    // The whole-body limit: the largest body shown whole, as pretty JSON from memory.
    {
        const std::string json = qgtest::scenes::compactJson(BodyView::kWholeBodyLimit - 4096);
        HTTPTransaction t = qgtest::scenes::jsonResponse(100);
        t.response->headers = {{"Content-Type", "application/json"}};
        t.response->body = Bytes(json);
        const TransactionPtr big = std::make_shared<const HTTPTransaction>(std::move(t));
        std::vector<double> whole, firstScreen;
        for (int run = 0; run < 5; ++run) {
            showSmall();
            QElapsedTimer clock;
            clock.start();
            auto first = QObject::connect(body, &BodyView::firstScreenShown, body, [&] {
                view.repaint();
                firstScreen.push_back(clock.nsecsElapsed() / 1e6);
            });
            view.setTransaction(big);
            waitFor(body, &BodyView::bodyShown, [&] {
                return body->content() == BodyView::Content::text && body->textView() != nullptr &&
                       body->textToCopy().size() > 1000;
            });
            view.repaint();
            whole.push_back(clock.nsecsElapsed() / 1e6);
            QObject::disconnect(first);
        }
        std::printf(
            "%.1f MiB of JSON (%zu bytes, under the %llu MiB whole-body limit), in memory:\n",
            json.size() / 1048576.0,
            json.size(),
            static_cast<unsigned long long>(BodyView::kWholeBodyLimit >> 20));
        if (!firstScreen.empty())
            print("selection to its first screen painted", firstScreen);
        print("selection to the whole pretty text painted", whole);
    }
    return firstRight && scrollRight ? 0 : 2;
}
