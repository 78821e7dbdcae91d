// The read-only window over a saved session, and the ways to it: the File menu's "Reopen Last
// Session" and "Open Session…", and the empty hint's button. Sessions are written by the real
// writer into the scratch data folder's sessions root; the window reads them as the user's
// would.

#include "Views/session/SavedSessionWindow.h"

#include "../core/SessionTestKit.h"
#include "App/SavedSession.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "Shell/QuillgateApp.h"
#include "TrafficSection.h"
#include "Views/common/DialogFolder.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/frame/ContentView.h"
#include "Views/session/SavedSessionTableModel.h"
#include "Views/session/SessionWindows.h"
#include "Views/traffic/EmptyTrafficHint.h"
#include "Views/traffic/SearchDeeperControls.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficView.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;
namespace fs = std::filesystem;

namespace {

// 450 rows over three hosts, statuses 200/304/404/500, one request head with a marker.
std::vector<HTTPTransaction> writeSession(const fs::path& root, int rows = 450)
{
    std::vector<HTTPTransaction> written;
    auto folder = sessionFolder::create(root);
    if (!folder)
        return written;
    auto writer = SessionWriter::open(*folder);
    if (!writer)
        return written;
    for (int n = 0; n < rows; ++n) {
        HTTPTransaction t = sessiontest::transaction(
            n, {}, Bytes(sessiontest::bodyOf(static_cast<std::size_t>(n % 13) * 100, n)));
        static const int kStatus[] = {200, 304, 404, 500};
        t.response->statusCode = kStatus[(n * 7) % 4];
        if (n == 7)
            t.request.headers.push_back({"X-Trace", "needle-in-a-head"});
        written.push_back(t);
        (*writer)->submit(HTTPTransactionEvent::started(std::move(t)));
    }
    (*writer)->flush();
    return written;
}

// The application with its menus over a model whose data folder may hold sessions already.
struct Application
{
    ModelSetup setup;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QuillgateApp> app;

    fs::path sessionsRoot() const { return setup.directory() / "sessions"; }

    void launch()
    {
        model = setup.makeModel();
        if (model->server())
            model->server()->setHostAllowList(HostAllowList({"127.0.0.1", "localhost"}));
        app = std::make_unique<QuillgateApp>(*model);
        app->show();
        (void)QTest::qWaitForWindowExposed(&app->window());
    }
    ~Application()
    {
        app.reset();
        model.reset();
    }

    EmptyTrafficHint* hint()
    {
        auto* traffic = qobject_cast<TrafficView*>(app->window().sectionView());
        return traffic ? traffic->content()->hint() : nullptr;
    }

    // Reopens the last session and gives its window once its first rows are in.
    SavedSessionWindow* reopen()
    {
        QSignalSpy opened(&app->sessionWindows(), &SessionWindows::windowOpened);
        app->reopenLastSessionAction()->trigger();
        if (!opened.wait(10000))
            return nullptr;
        auto* window = opened.first().first().value<SavedSessionWindow*>();
        QSignalSpy shown(window, &SavedSessionWindow::firstRowsShown);
        if (window->tableModel()->summaryAt(0) == nullptr && !shown.wait(10000))
            return nullptr;
        return window;
    }
};

QString cell(SavedSessionWindow& window, int row, int column)
{
    return window.tableModel()->index(row, column).data().toString();
}

} // namespace

class SavedSessionWindowTest final : public QObject
{
    Q_OBJECT

  private slots:
    void init() { qRegisterMetaType<SavedSessionWindow*>(); }

    // Launch with a session left by a previous run: the File menu and the empty hint both offer
    // it, and either opens it beside the live list, titled by its start time, every row counted.
    void theLastSessionIsOfferedAndOpensInItsOwnWindow()
    {
        Application application;
        const auto written = writeSession(application.sessionsRoot());
        QCOMPARE(written.size(), std::size_t(450));
        application.launch();

        QVERIFY(application.app->reopenLastSessionAction()->isVisible());
        EmptyTrafficHint* hint = application.hint();
        QVERIFY(hint);
        QVERIFY(hint->reopenButton());
        QVERIFY(hint->reopenButton()->isVisible());
        QCOMPARE(hint->reopenButton()->accessibleName(), QStringLiteral("Reopen Last Session"));

        QSignalSpy opened(&application.app->sessionWindows(), &SessionWindows::windowOpened);
        hint->reopenButton()->click();
        QVERIFY(opened.wait(10000));
        auto* window = opened.first().first().value<SavedSessionWindow*>();
        QVERIFY(window->isVisible());
        QVERIFY(window->windowTitle().startsWith(QStringLiteral("Saved Session: ")));
        QCOMPARE(window->windowTitle(),
                 SavedSessionWindow::titleFor(window->session().startedAt(), QString()));
        QAbstractItemModelTester tester(window->tableModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QCOMPARE(window->tableModel()->rowCount(), 450);
        QTRY_VERIFY_WITH_TIMEOUT(window->tableModel()->summaryAt(0) != nullptr, 10000);
        QCOMPARE(window->countLabel()->text(), QStringLiteral("450 transactions"));
        // Newest first, as the live list starts.
        QCOMPARE(window->tableModel()->summaryAt(0)->id, written.back().id);
        QCOMPARE(cell(*window, 0, TrafficTableModel::pathColumn),
                 QString::fromStdString(written.back().request.path));
    }

    // Without a saved session nothing is offered.
    void nothingIsOfferedWithoutASavedSession()
    {
        Application application;
        application.launch();
        QVERIFY(!application.app->reopenLastSessionAction()->isVisible());
        QVERIFY(application.hint());
        QVERIFY(!application.hint()->reopenButton());
        QVERIFY(application.app->openSessionAction()->isVisible());
    }

    // Every column sorts by the reader's key, a second click turns it round; the last row of
    // the list (whose page is read from the end) is the first of the turned order.
    void everyColumnSortsAndTurnsRound()
    {
        Application application;
        const auto written = writeSession(application.sessionsRoot());
        application.launch();
        SavedSessionWindow* window = application.reopen();
        QVERIFY(window);
        QAbstractItemModelTester tester(window->tableModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QHeaderView* header = window->table()->horizontalHeader();
        SavedSessionTableModel& rows = *window->tableModel();

        struct Case
        {
            int column;
            // The first row's cell after one click (ascending) and after two (descending).
            QString firstAscending;
            QString firstDescending;
        };
        const Case cases[] = {
            {TrafficTableModel::statusColumn, QStringLiteral("200"), QStringLiteral("500")},
            {TrafficTableModel::methodColumn, QStringLiteral("GET"), QStringLiteral("GET")},
            {TrafficTableModel::hostColumn,
             QStringLiteral("api0.example.test"),
             QStringLiteral("api2.example.test")},
            // Byte order: "?" sorts after the digits, so "/v1/items/9?…" is last.
            {TrafficTableModel::pathColumn,
             QStringLiteral("/v1/items/0?page=2"),
             QStringLiteral("/v1/items/9?page=2")},
        };
        for (const Case& c : cases) {
            for (bool second : {false, true}) {
                QSignalSpy shown(window, &SavedSessionWindow::firstRowsShown);
                header->sectionClicked(c.column);
                QVERIFY(shown.wait(10000));
                QCOMPARE(rows.descending(), second);
                QCOMPARE(rows.order(), SavedSessionTableModel::orderOf(c.column));
                QCOMPARE(cell(*window, 0, c.column), second ? c.firstDescending : c.firstAscending);
                QCOMPARE(rows.rowCount(), 450);
            }
        }
        // Size: the largest body is 1,200 bytes; the smallest 0.
        QSignalSpy sized(window, &SavedSessionWindow::firstRowsShown);
        header->sectionClicked(TrafficTableModel::sizeColumn);
        QVERIFY(sized.wait(10000));
        QCOMPARE(rows.summaryAt(0)->responseBodySize, std::uint64_t(0));
        // The last row, read from the end of the ascending order.
        QVERIFY(rows.summaryAt(449) == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(rows.summaryAt(449) != nullptr, 10000);
        QCOMPARE(rows.summaryAt(449)->responseBodySize, std::uint64_t(1200));

        // A second click turns it round, a third goes back to start time, newest first.
        for (int click = 0; click < 2; ++click) {
            QSignalSpy again(window, &SavedSessionWindow::firstRowsShown);
            header->sectionClicked(TrafficTableModel::sizeColumn);
            QVERIFY(again.wait(10000));
        }
        QCOMPARE(rows.order(), SavedSessionOrder::startedAt);
        QVERIFY(rows.descending());
        QCOMPARE(header->sortIndicatorSection(), -1);
        QCOMPARE(rows.summaryAt(0)->id, written.back().id);
    }

    // Selecting a row reads its record back and shows it in the detail pane; the search reads
    // the live filter's terms, with "Search deeper", and shows only the matching rows.
    void theDetailShowsTheRecordAndTheSearchNarrowsTheRows()
    {
        Application application;
        const auto written = writeSession(application.sessionsRoot());
        application.launch();
        SavedSessionWindow* window = application.reopen();
        QVERIFY(window);
        QAbstractItemModelTester tester(window->tableModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QVERIFY(!window->showsDetail());

        window->table()->selectRow(3);
        QTRY_VERIFY_WITH_TIMEOUT(window->showsDetail(), 10000);
        const HTTPTransaction& fourthNewest = written[written.size() - 4];
        QCOMPARE(window->detail()->transaction()->id, fourthNewest.id);
        QCOMPARE(window->detail()->transaction()->request.headers, fourthNewest.request.headers);
        QCOMPARE(window->detail()->urlText(),
                 QString::fromStdString(fourthNewest.request.urlString()));

        // A plain word is the live filter's: the URL, method or status, which no row has;
        // "Search deeper" reads the header lines (and bodies) too.
        QSignalSpy finished(window->tableModel(), &SavedSessionTableModel::searchFinished);
        window->searchField()->setText(QStringLiteral("Needle-In"));
        window->applySearch();
        QCOMPARE(window->countLabel()->text(), QStringLiteral("Searching…"));
        QVERIFY(window->searchDeeper()->showsProgress());
        QVERIFY(finished.wait(10000));
        QCOMPARE(window->tableModel()->rowCount(), 0);
        QCOMPARE(window->countLabel()->text(), QStringLiteral("0 matches"));
        QVERIFY(!window->searchDeeper()->showsProgress());
        QToolButton* deeper = window->searchDeeper()->deeperButton();
        QVERIFY(deeper->isVisibleTo(window) && !deeper->isChecked());
        deeper->click();
        QVERIFY(finished.wait(10000));
        QVERIFY(deeper->isChecked());
        QCOMPARE(window->tableModel()->rowCount(), 1);
        QCOMPARE(window->tableModel()->summaryAt(0)->id, written[7].id);
        QCOMPARE(window->countLabel()->text(), QStringLiteral("1 match"));
        QVERIFY(!window->showsDetail());

        // header: reads them at once; a new text starts shallow again.
        window->searchField()->setText(QStringLiteral("header:needle-in"));
        window->applySearch();
        QVERIFY(finished.wait(10000));
        QVERIFY(!deeper->isChecked());
        QCOMPARE(window->tableModel()->rowCount(), 1);
        QCOMPARE(window->tableModel()->summaryAt(0)->id, written[7].id);

        // Cleared: the whole session again.
        window->searchField()->clear();
        window->applySearch();
        QCOMPARE(window->tableModel()->rowCount(), 450);
        QCOMPARE(window->countLabel()->text(), QStringLiteral("450 transactions"));
    }

    // A body past what the pane takes whole is paged from the saved folder, every byte of it,
    // not shown as its first part.
    void aLargeBodyIsPagedFromTheSavedFolder()
    {
        Application application;
        const std::size_t size = SavedSession::kShownBodyBytes + 4099;
        const std::string body = sessiontest::bodyOf(size, 5);
        HTTPTransaction large = sessiontest::transaction(0, {}, Bytes(body));
        large.response->headers = {{"Content-Type", "application/octet-stream"}};
        {
            auto folder = sessionFolder::create(application.sessionsRoot());
            QVERIFY(folder);
            auto writer = SessionWriter::open(*folder);
            QVERIFY(writer);
            (*writer)->submit(HTTPTransactionEvent::started(large));
            (*writer)->flush();
        }
        application.launch();
        SavedSessionWindow* window = application.reopen();
        QVERIFY(window);
        window->table()->selectRow(0);
        QTRY_VERIFY_WITH_TIMEOUT(window->showsDetail(), 10000);
        QCOMPARE(window->detail()->transaction()->id, large.id);
        BodyView* shown = window->detail()->messageView()->bodyView();
        QTRY_COMPARE_WITH_TIMEOUT(shown->content(), BodyView::Content::paged, 10000);
        const BodySourcePtr& source = shown->pagedHexView()->source();
        QVERIFY(source);
        QCOMPARE(source->size(), std::uint64_t(size));
        for (const std::uint64_t at : {std::uint64_t(0), std::uint64_t(size - 300)}) {
            auto window = source->read(at, 300);
            QVERIFY(window);
            QVERIFY(window->view() == std::string_view(body).substr(at, 300));
        }
    }

    // A folder the reader refuses: one message naming the file, no window, and the folder as it
    // was. Through the File menu, as the user meets it.
    void aDamagedSessionGivesOneMessageNamingTheFile()
    {
        Application application;
        writeSession(application.sessionsRoot(), 3);
        auto listed = sessionFolder::list(application.sessionsRoot());
        QVERIFY(listed && listed->size() == 1);
        const fs::path folder = listed->front().folder;
        const fs::path database = folder / "session.sqlite";
        std::ofstream(database, std::ios::binary | std::ios::trunc) << sessiontest::bodyOf(5000, 1);
        const auto before = sessiontest::snapshot(folder);
        application.launch();

        QSignalSpy failed(&application.app->sessionWindows(), &SessionWindows::openFailed);
        QSignalSpy opened(&application.app->sessionWindows(), &SessionWindows::windowOpened);
        application.app->reopenLastSessionAction()->trigger();
        QVERIFY(failed.wait(10000));
        const QString message = failed.first().first().toString();
        QVERIFY2(message.contains(QString::fromStdString(database.string())), qPrintable(message));
        QCOMPARE(opened.count(), 0);
        QMessageBox* box =
            application.app->window().findChild<QMessageBox*>(QStringLiteral("sessionOpenFailure"));
        QVERIFY(box);
        QCOMPARE(box->text(), message);
        QCOMPARE(box->windowTitle(), SessionWindows::failureTitle());
        box->close();
        QVERIFY(sessiontest::snapshot(folder) == before);
        QVERIFY(application.app->sessionWindows().windows().empty());
    }

    // "Open Session…": the folder picker starts where the last dialog was; the folder chosen
    // opens, and the next picker starts beside it, among the other sessions.
    void openSessionOpensTheFolderChosen()
    {
        Application application;
        writeSession(application.sessionsRoot(), 5);
        auto listed = sessionFolder::list(application.sessionsRoot());
        QVERIFY(listed && listed->size() == 1);
        const QString chosen = QString::fromStdString(listed->front().folder.string());
        application.launch();
        dialogfolder::reset();
        QStringList starts;
        application.app->sessionWindows().setFolderChooser([&](QWidget*, const QString& start) {
            starts << start;
            return starts.size() == 1 ? chosen : QString();
        });
        QSignalSpy opened(&application.app->sessionWindows(), &SessionWindows::windowOpened);
        application.app->openSessionAction()->trigger();
        QVERIFY(opened.wait(10000));
        auto* window = opened.first().first().value<SavedSessionWindow*>();
        QCOMPARE(window->tableModel()->rowCount(), 5);
        QCOMPARE(starts.first(), QDir::homePath());
        // Cancelled: nothing opens.
        application.app->openSessionAction()->trigger();
        QCOMPARE(starts.size(), 2);
        QCOMPARE(starts.last(),
                 QString::fromStdString(fs::absolute(application.sessionsRoot()).string()));
        QTest::qWait(50);
        QCOMPARE(opened.count(), 1);
        dialogfolder::reset();
    }

    // The count line's texts.
    void countTexts()
    {
        struct Case
        {
            std::int64_t rows;
            bool searching, searched, limited;
            const char* expected;
        };
        const Case cases[] = {
            {1000000, false, false, false, "1,000,000 transactions"},
            {1, false, false, false, "1 transaction"},
            {0, true, true, false, "Searching…"},
            {1, false, true, false, "1 match"},
            {0, false, true, false, "0 matches"},
            {10000, false, true, true, "10,000 matches (more match: narrow the search)"},
        };
        for (const Case& c : cases)
            QCOMPARE(SavedSessionWindow::countText(c.rows, c.searching, c.searched, c.limited),
                     QString::fromUtf8(c.expected));
    }
};

QTEST_MAIN(SavedSessionWindowTest)
#include "SavedSessionWindowTest.moc"
