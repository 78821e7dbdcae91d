// How soon a saved session's window shows its first screen, offscreen, over the real reader,
// worker and table: from asking for the session to the first rows painted, then a sort, a
// jump to the end and searches in the filter's language. Prints figures; asserts nothing.
//
//   QG_SAVED_SESSION=DIR  an existing session folder (left as it is)
//   otherwise one is written first with the real writer: QG_SESSION_TRANSACTIONS rows
//   (default 1,000,000; heads like an app's, small bodies) under QG_BENCH_DIR (default the
//   temporary folder), in a folder of its own that is removed at the end unless QG_BENCH_KEEP
//   is set.

#include "App/SavedSession.h"
#include "AppModelFixture.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "Views/session/SavedSessionTableModel.h"
#include "Views/session/SavedSessionWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace qg;
namespace fs = std::filesystem;

namespace {

HTTPTransaction row(int n)
{
    using namespace std::chrono;
    CapturedRequest request;
    request.method = n % 5 == 0 ? "POST" : "GET";
    request.scheme = "https";
    request.host = "api" + std::to_string(n % 50) + ".shop.example";
    request.port = 443;
    request.path = "/v2/catalog/items/" + std::to_string(n * 7919 % 1000003) +
                   "?page=" + std::to_string(n % 9);
    request.headers = {{"Host", request.host},
                       {"User-Agent", "ShopApp/4.2 (iPhone; iOS 17.2)"},
                       {"Accept", "application/json"},
                       {"Authorization", "Bearer eyJhbGciOi." + std::to_string(n)},
                       {"Cookie", "session=" + std::to_string(n * 31)}};
    const auto started = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(n);
    HTTPTransaction t(Uuid::random(),
                      started,
                      std::move(request),
                      HTTPTransactionKind::live(),
                      "127.0.0.1:50000",
                      n % 4 == 0);
    CapturedResponse response;
    static const int kStatus[] = {200, 200, 200, 304, 404, 500};
    response.statusCode = kStatus[n % 6];
    response.reasonPhrase = "OK";
    const std::string body = "{\"id\":" + std::to_string(n) + ",\"name\":\"item\"}";
    response.headers = {{"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(body.size())}};
    response.body = Bytes(body);
    t.response = std::move(response);
    t.completedAt = started + microseconds(800 + (n * 37) % 250000);
    t.state = HTTPTransactionState::completed();
    return t;
}

double msSince(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    fs::path folder;
    fs::path madeRoot;
    if (const char* given = std::getenv("QG_SAVED_SESSION")) {
        folder = given;
    } else {
        int n = 1000000;
        if (const char* env = std::getenv("QG_SESSION_TRANSACTIONS"))
            n = std::max(1, std::atoi(env));
        const fs::path base = std::getenv("QG_BENCH_DIR") ? fs::path(std::getenv("QG_BENCH_DIR"))
                                                          : fs::temp_directory_path();
        madeRoot = base / "quillgate-saved-session-bench";
        auto made = sessionFolder::create(madeRoot);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().description().c_str());
            return 1;
        }
        folder = *made;
        auto writer = SessionWriter::open(folder);
        if (!writer) {
            std::fprintf(stderr, "%s\n", writer.error().description().c_str());
            return 1;
        }
        QElapsedTimer writing;
        writing.start();
        for (int i = 0; i < n; ++i)
            while ((*writer)->submit(HTTPTransactionEvent::started(row(i))) ==
                   SessionWriter::Submitted::full) {
            }
        (*writer)->flush();
        writer = Error{};
        std::printf("wrote %d transactions in %.1f s into %s\n",
                    n,
                    msSince(writing) / 1000,
                    folder.string().c_str());
    }

    qgtest::ModelSetup setup;
    auto model = setup.makeModel();
    for (int round = 1; round <= 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        auto session = std::make_unique<SavedSession>(folder);
        QSignalSpy opened(session.get(), &SavedSession::opened);
        QSignalSpy failed(session.get(), &SavedSession::failed);
        if (!opened.wait(60000)) {
            std::fprintf(stderr,
                         "not opened: %s\n",
                         failed.isEmpty() ? "timeout"
                                          : qPrintable(failed.first().first().toString()));
            return 1;
        }
        const double openMs = msSince(clock);
        const std::int64_t rows = session->rowCount();
        SavedSessionWindow window(*model, std::move(session));
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.resize(1280, 800);
        QSignalSpy shown(&window, &SavedSessionWindow::firstRowsShown);
        window.show();
        if (!shown.wait(60000)) {
            std::fprintf(stderr, "no rows shown\n");
            return 1;
        }
        // The page is in the model; the screen has it once the table has painted.
        window.table()->viewport()->repaint();
        const double firstScreenMs = msSince(clock);

        // A sort by host: the first screen of the new order.
        clock.restart();
        QSignalSpy sorted(&window, &SavedSessionWindow::firstRowsShown);
        window.table()->horizontalHeader()->sectionClicked(TrafficTableModel::hostColumn);
        sorted.wait(60000);
        window.table()->viewport()->repaint();
        const double sortMs = msSince(clock);

        // The End key: the last screen, read backward from the end.
        clock.restart();
        window.table()->setFocus();
        QTest::keyClick(window.table(), Qt::Key_End);
        const int last = static_cast<int>(rows) - 1;
        (void)QTest::qWaitFor([&] { return window.tableModel()->summaryAt(last) != nullptr; },
                              60000);
        window.table()->viewport()->repaint();
        const double endMs = msSince(clock);

        std::printf("round %d: %lld rows; opened %.1f ms, first screen %.1f ms after asking; "
                    "sort by host %.1f ms; End %.1f ms\n",
                    round,
                    static_cast<long long>(rows),
                    openMs,
                    firstScreenMs,
                    sortMs,
                    endMs);
        // Searches in the filter's language, each answered its own way: the time until the
        // first matching rows are in the table, and until the search has finished.
        struct Search
        {
            const char* text;
            const char* how;
        };
        const Search searches[] = {
            {"api17.shop.example", "a plain word: every row's summary, until 10,000 match"},
            {"items/999983", "a plain word matching one row: every row's summary"},
            {"status:404 method:POST", "row terms: every row's summary, until 10,000 match"},
            {"header:\"cookie: session=31\"", "a header term: the session search"},
            {"body:\"999,\"", "a body term: the session search"},
        };
        for (const Search& search : searches) {
            clock.restart();
            QSignalSpy searched(window.tableModel(), &SavedSessionTableModel::searchFinished);
            double firstRowsMs = -1;
            QMetaObject::Connection first = QObject::connect(
                window.tableModel(), &QAbstractItemModel::rowsInserted, window.tableModel(), [&] {
                    if (firstRowsMs < 0)
                        firstRowsMs = msSince(clock);
                });
            window.searchField()->setText(QString::fromUtf8(search.text));
            window.applySearch();
            searched.wait(120000);
            QObject::disconnect(first);
            window.table()->viewport()->repaint();
            std::printf("  search %-28s first rows %8.1f ms, finished %8.1f ms, %6d rows shown "
                        "(%s)\n",
                        search.text,
                        firstRowsMs,
                        msSince(clock),
                        window.tableModel()->rowCount(),
                        search.how);
        }
        window.searchField()->clear();
        window.applySearch();
        std::fflush(stdout);
    }
    model.reset();
    if (!madeRoot.empty() && !std::getenv("QG_BENCH_KEEP"))
        fs::remove_all(madeRoot);
    return 0;
}
