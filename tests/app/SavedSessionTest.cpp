// A saved session opened read-only for the window: pages by keyset in every order, records
// read back by id, searches, the last session offered at launch, and folders that must be
// refused by name and left as they were.

#include "App/SavedSession.h"

#include "../core/SessionTestKit.h"
#include "App/SavedSessionSearch.h"
#include "App/SavedSessions.h"
#include "App/SessionPager.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <random>
#include <sqlite3.h>

using namespace qg;
using namespace qg::sessiontest;

namespace {

// Rows that differ in every sortable column, with ties (three hosts, two methods, four status
// codes) and rows without a response (no status, no duration), so every order's tie-breaks
// and missing values are crossed.
HTTPTransaction varied(int n)
{
    const bool answered = n % 11 != 5;
    HTTPTransaction t =
        transaction(n, {}, Bytes(bodyOf(static_cast<std::size_t>(n % 37) * 50, n)), answered);
    if (t.response) {
        static const int kStatus[] = {200, 304, 404, 500};
        t.response->statusCode = kStatus[(n * 7) % 4];
    }
    return t;
}

fs::path writeSession(const fs::path& root,
                      int rows,
                      const std::function<HTTPTransaction(int)>& make = varied)
{
    auto folder = sessionFolder::create(root);
    if (!folder)
        throw std::runtime_error(folder.error().description());
    auto writer = SessionWriter::open(*folder);
    if (!writer)
        throw std::runtime_error(writer.error().description());
    for (int i = 0; i < rows; ++i)
        (*writer)->submit(HTTPTransactionEvent::started(make(i)));
    (*writer)->flush();
    return *folder;
}

// Every row in one order, read in one page: what the pager's pages must add up to.
std::vector<SessionRowSummary> wholeList(SessionReader& reader, SessionSortKey key, bool descending)
{
    auto page = reader.page(key, descending, std::nullopt, 1 << 20);
    if (!page)
        throw std::runtime_error(page.error().description());
    return page->rows;
}

void runSql(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// What a search of a saved session gave, in the order it gave it.
struct SearchRun
{
    std::vector<SessionRowSummary> rows;
    bool finished = false;
    bool limited = false;
    QString error;

    std::vector<Uuid> ids() const
    {
        std::vector<Uuid> out;
        for (const auto& row : rows)
            out.push_back(row.id);
        return out;
    }
};

SearchRun runSearch(SavedSession& session, const TrafficFilter& filter)
{
    SavedSessionSearch search(session);
    SearchRun run;
    QObject::connect(&search,
                     &SavedSessionSearch::rowsFound,
                     &search,
                     [&](const std::vector<SessionRowSummary>& rows) {
                         run.rows.insert(run.rows.end(), rows.begin(), rows.end());
                     });
    QObject::connect(
        &search, &SavedSessionSearch::finished, &search, [&](bool limited, const QString& error) {
            run.finished = true;
            run.limited = limited;
            run.error = error;
        });
    search.start(filter);
    (void)QTest::qWaitFor([&] { return run.finished; }, 10000);
    return run;
}

} // namespace

class SavedSessionTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Any page in any order of visits gives exactly the rows of that slice of the whole list:
    // forward walks, backward walks from the end, and walks from a cursor known from before
    // must agree at the page boundaries, including the short last page.
    void pagesInAnyOrderOfVisitsAreSlicesOfTheWholeList()
    {
        ScratchDir scratch;
        constexpr int kRows = 1037; // five full pages and a short one
        fs::path folder = writeSession(scratch.path(), kRows);
        auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
        QVERIFY(reader);
        QCOMPARE(*(*reader)->count(), std::int64_t(kRows));
        const std::int64_t pages = (kRows + SessionPager::kPageRows - 1) / SessionPager::kPageRows;

        const std::vector<std::vector<std::int64_t>> visits = {
            {0, 1, 2, 3, 4, 5},    // scrolling down
            {5, 4, 3, 2, 1, 0},    // the end first (End key), then up
            {3, 0, 5, 2, 4, 1, 3}, // jumps, and a page seen twice
            {2},                   // the middle of a list never visited
            {5, 6, -1},            // the last page, then past either end
        };
        const SessionSortKey keys[] = {SessionSortKey::startedAt,
                                       SessionSortKey::method,
                                       SessionSortKey::host,
                                       SessionSortKey::path,
                                       SessionSortKey::statusCode,
                                       SessionSortKey::duration,
                                       SessionSortKey::responseSize};
        for (SessionSortKey key : keys)
            for (bool descending : {false, true}) {
                const auto whole = wholeList(**reader, key, descending);
                QCOMPARE(whole.size(), std::size_t(kRows));
                for (const auto& visit : visits) {
                    SessionPager pager(**reader, kRows);
                    pager.setOrder(key, descending);
                    for (std::int64_t index : visit) {
                        auto rows = pager.page(index);
                        QVERIFY2(rows, rows ? "" : rows.error().description().c_str());
                        std::vector<SessionRowSummary> expected;
                        if (index >= 0 && index < pages) {
                            const auto first = whole.begin() + index * SessionPager::kPageRows;
                            const auto last =
                                whole.begin() + std::min<std::int64_t>(
                                                    kRows, (index + 1) * SessionPager::kPageRows);
                            expected.assign(first, last);
                        }
                        const QByteArray where = QByteArray("key ") + QByteArray::number(int(key)) +
                                                 (descending ? " descending" : " ascending") +
                                                 ", page " + QByteArray::number(index);
                        QVERIFY2(*rows == expected, where.constData());
                    }
                }
            }
    }

    // The first and the last screen each cost a read or two, however long the list; a page
    // next to one already read costs one more.
    void theEndsOfALongListCostAReadOrTwo()
    {
        ScratchDir scratch;
        constexpr int kRows = 5000; // 25 pages
        fs::path folder = writeSession(scratch.path(), kRows);
        auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
        QVERIFY(reader);
        SessionPager pager(**reader, kRows);
        QVERIFY(pager.page(0));
        QCOMPARE(pager.reads(), std::int64_t(1));
        QVERIFY(pager.page(24));
        QVERIFY(pager.reads() <= 3);
        const std::int64_t before = pager.reads();
        QVERIFY(pager.page(23));
        QCOMPARE(pager.reads(), before + 1);
    }

    // Through the worker: the count, a page, a record with its bodies, a search; the answers
    // carry the generation asked with.
    void theWorkerAnswersPagesRecordsAndSearches()
    {
        ScratchDir scratch;
        std::vector<HTTPTransaction> written;
        fs::path folder = writeSession(scratch.path(), 450, [&](int n) {
            HTTPTransaction t = varied(n);
            if (n == 7)
                t.request.headers.push_back({"X-Trace", "needle-in-a-head"});
            written.push_back(t);
            return t;
        });

        SavedSession session(folder);
        QSignalSpy opened(&session, &SavedSession::opened);
        QSignalSpy failed(&session, &SavedSession::failed);
        QVERIFY(opened.wait(10000));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(session.rowCount(), std::int64_t(450));
        QVERIFY(session.startedAt().has_value());

        std::vector<SessionRowSummary> page;
        std::uint64_t pageGeneration = 0;
        std::int64_t pageIndex = -1;
        connect(&session,
                &SavedSession::pageReady,
                this,
                [&](std::uint64_t generation, std::int64_t index, const auto& rows) {
                    pageGeneration = generation;
                    pageIndex = index;
                    page = rows;
                });
        session.requestPage(42, SavedSessionOrder::startedAt, true, 2);
        QTRY_COMPARE_WITH_TIMEOUT(pageIndex, std::int64_t(2), 10000);
        QCOMPARE(pageGeneration, std::uint64_t(42));
        // Newest first: page 2 holds rows 400..449 counted from the newest, i.e. the oldest 50.
        QCOMPARE(page.size(), std::size_t(50));
        QCOMPARE(page.front().id, written[49].id);
        QCOMPARE(page.back().id, written[0].id);

        std::shared_ptr<const HTTPTransaction> record;
        bool answered = false;
        connect(&session, &SavedSession::recordReady, this, [&](const Uuid&, const auto& t) {
            record = t;
            answered = true;
        });
        session.requestRecord(written[36].id);
        QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
        QVERIFY(record);
        QCOMPARE(record->request.headers, written[36].request.headers);
        QVERIFY(record->response);
        QCOMPARE(record->response->body.view(), written[36].response->body.view());
        QVERIFY(!record->response->bodyTruncated);

        answered = false;
        session.requestRecord(Uuid::random());
        QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
        QVERIFY(!record);

        // A request head's value, in another case than written, by the session search.
        SearchRun run = runSearch(session, TrafficFilter::parse("header:NEEDLE-in"));
        QVERIFY(run.finished && run.error.isEmpty() && !run.limited);
        QCOMPARE(run.ids(), std::vector<Uuid>{written[7].id});

        // A host as a plain word: the URL of every row of api1, finished or not, newest first.
        run = runSearch(session, TrafficFilter::parse("api1.example.test"));
        QVERIFY(run.finished);
        std::vector<Uuid> expected;
        for (auto it = written.rbegin(); it != written.rend(); ++it)
            if (it->request.host == "api1.example.test")
                expected.push_back(it->id);
        QCOMPARE(run.ids(), expected);
    }

    // The search field's text is the live list's filter: over a small saved session each text
    // gives exactly the rows the live list's filter keeps of the same transactions in memory,
    // newest first, whichever way it is answered (the session search for header:, body: and
    // deep words; the rows' summaries, or their heads for mime-type:, for the other terms; a
    // walk of every row for a filter with no text term or only excluding ones).
    void theSearchGivesTheLiveFiltersAnswer()
    {
        ScratchDir scratch;
        std::vector<HTTPTransaction> written;
        fs::path folder = writeSession(scratch.path(), 120, [&](int n) {
            HTTPTransaction t = transaction(n, n % 6 == 1 ? Bytes("qty=2") : Bytes());
            static const int kStatus[] = {200, 201, 404, 500};
            t.response->statusCode = kStatus[(n * 7) % 4];
            if (n % 5 == 0) {
                t.response->headers = {{"Content-Type", "application/json"}};
                t.response->body =
                    Bytes(n % 10 == 0 ? R"({"note":"Out of stock"})" : R"({"note":"in store"})");
            } else if (n % 5 == 1) {
                t.response->headers = {{"Content-Type", "text/plain; charset=utf-8"}};
                t.response->body = Bytes("debug line " + std::to_string(n));
            }
            if (n == 7 || n == 64)
                t.request.headers.push_back({"X-Trace", "needle-in-a-head"});
            written.push_back(t);
            return t;
        });
        SavedSession session(folder);
        QSignalSpy opened(&session, &SavedSession::opened);
        QVERIFY(opened.wait(10000));

        struct Case
        {
            const char* text;
            bool deep;
        };
        const Case cases[] = {
            {"api1", false},                                      // a plain word: the URL
            {"status:404", false},                                // a status from the summary
            {"method:POST status:2xx", false},                    // two terms of the rows
            {"header:NEEDLE-in", false},                          // the session search, heads
            {"body:\"out of stock\"", false},                     // the session search, bodies
            {"header:needle-in api1", false},                     // a text term and a row term
            {"-body:stock status:404", false},                    // an excluding text term: a walk
            {"-method:GET", false},                               // no text term: a walk
            {"mime-type:application/json larger-than:20", false}, // heads read for the rows
            {"stock", true},                                      // Search deeper: words in bodies
            {"needle", true},                                     // and in header lines
        };
        for (const Case& c : cases) {
            TrafficFilter filter = TrafficFilter::parse(QString::fromUtf8(c.text));
            if (c.deep)
                filter = filter.deeper();
            QVERIFY2(filter.problems().empty(), c.text);
            std::vector<Uuid> expected;
            for (auto it = written.rbegin(); it != written.rend(); ++it)
                if (filter.matches(*it, TrafficFilter::searchKeyOf(*it), false))
                    expected.push_back(it->id);
            // The fixture keeps some rows and leaves some out for every text.
            QVERIFY2(!expected.empty() && expected.size() < written.size(), c.text);
            const SearchRun run = runSearch(session, filter);
            QVERIFY2(run.finished && run.error.isEmpty() && !run.limited, c.text);
            QVERIFY2(run.ids() == expected, c.text);
        }

        // A search cancelled, or replaced by the next one, says nothing more: what its jobs on
        // the worker still answer (they come before the next search's) is dropped.
        SavedSessionSearch search(session);
        std::vector<std::vector<Uuid>> given; // rows per search, by the order started
        int finishedCount = 0;
        connect(&search,
                &SavedSessionSearch::rowsFound,
                this,
                [&](const std::vector<SessionRowSummary>& rows) {
                    for (const auto& row : rows)
                        given.back().push_back(row.id);
                });
        connect(&search, &SavedSessionSearch::finished, this, [&] { ++finishedCount; });
        const char* walks[] = {"-method:GET", "header:needle-in", "status:404"};
        for (const char* text : walks) {
            given.emplace_back();
            search.start(TrafficFilter::parse(text));
            if (given.size() == 1) {
                search.cancel();
                QCOMPARE(finishedCount, 1);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(finishedCount, 2, 10000);
        QVERIFY(!search.isRunning());
        QVERIFY(given[0].empty() && given[1].empty());
        std::vector<Uuid> expected;
        for (auto it = written.rbegin(); it != written.rend(); ++it)
            if (it->response->statusCode == 404)
                expected.push_back(it->id);
        QCOMPARE(given[2], expected);
    }

    // A body larger than the detail pane takes whole comes as its first part, marked as cut;
    // the rest stays for the body viewer to read by window.
    void aLargeBodyComesAsItsFirstPartMarkedCut()
    {
        ScratchDir scratch;
        const std::size_t size = SavedSession::kShownBodyBytes + 4096;
        const std::string body = bodyOf(size, 3);
        HTTPTransaction large;
        fs::path folder = writeSession(scratch.path(), 1, [&](int n) {
            large = transaction(n, {}, Bytes(body));
            return large;
        });
        SavedSession session(folder);
        QSignalSpy opened(&session, &SavedSession::opened);
        QVERIFY(opened.wait(10000));
        std::shared_ptr<const HTTPTransaction> record;
        connect(&session, &SavedSession::recordReady, this, [&](const Uuid&, const auto& t) {
            record = t;
        });
        session.requestRecord(large.id);
        QTRY_VERIFY_WITH_TIMEOUT(record != nullptr, 10000);
        QVERIFY(record->response);
        QCOMPARE(record->response->body.size(), std::size_t(SavedSession::kShownBodyBytes));
        QVERIFY(record->response->body.view() ==
                std::string_view(body).substr(0, SavedSession::kShownBodyBytes));
        QVERIFY(record->response->bodyTruncated);
    }

    // Folders the window must refuse: the reader's own text, naming the file, and not one byte
    // of the folder changed (the checks run the real worker, as the window does).
    void damagedFoldersFailByNameAndStayAsTheyWere()
    {
        struct Case
        {
            const char* what;
            std::function<fs::path(const fs::path& root)> make;
            const char* file; // relative to the folder; "" for the folder itself
            const char* phrase;
        };
        const Case cases[] = {
            {"an empty folder",
             [](const fs::path& root) {
                 fs::create_directories(root / "empty");
                 return root / "empty";
             },
             "",
             "is not a Quillgate session"},
            {"a database file of garbage",
             [](const fs::path& root) {
                 fs::path folder = writeSession(root, 3);
                 std::ofstream(folder / "session.sqlite", std::ios::binary | std::ios::trunc)
                     << bodyOf(50000, 9);
                 return folder;
             },
             "session.sqlite",
             "file is not a database"},
            {"a newer format",
             [](const fs::path& root) {
                 fs::path folder = writeSession(root, 3);
                 runSql(folder / "session.sqlite", "PRAGMA user_version=3");
                 return folder;
             },
             "session.sqlite",
             "newer version of Quillgate"},
            {"a truncated segment",
             [](const fs::path& root) {
                 fs::path folder = writeSession(
                     root, 3, [](int n) { return transaction(n, {}, Bytes(bodyOf(20000, n))); });
                 fs::resize_file(folder / "bodies-000001.seg", 30000);
                 return folder;
             },
             "bodies-000001.seg",
             "is truncated"},
        };
        for (const Case& c : cases) {
            ScratchDir scratch;
            const fs::path folder = c.make(scratch.path());
            const auto before = snapshot(folder);
            const std::string file =
                (std::string(c.file).empty() ? folder : folder / c.file).string();
            {
                SavedSession session(folder);
                QSignalSpy opened(&session, &SavedSession::opened);
                QSignalSpy failed(&session, &SavedSession::failed);
                QVERIFY2(failed.wait(10000), c.what);
                QCOMPARE(opened.count(), 0);
                const std::string message = text(failed.first().first().toString());
                QVERIFY2(message.find(file) != std::string::npos,
                         (c.what + (": " + message)).c_str());
                QVERIFY2(message.find(c.phrase) != std::string::npos,
                         (c.what + (": " + message)).c_str());
            }
            QVERIFY2(snapshot(folder) == before, c.what);
        }
    }

    // The offer at launch: the newest session that is not this run's own.
    void theLastSessionIsTheNewestOneNotLive()
    {
        using namespace std::chrono;
        auto at = [](int s) { return system_clock::time_point(seconds(1'800'000'000 + s)); };
        auto listing = [&](const char* name, int s) {
            return SessionListing{fs::path("/sessions") / name, at(s), at(s), 0};
        };
        const auto a = listing("a", 1);
        const auto b = listing("b", 2);
        const auto c = listing("c", 3);
        struct Case
        {
            const char* what;
            std::vector<SessionListing> listings;
            std::optional<fs::path> live;
            std::optional<SessionListing> expected;
        };
        const Case cases[] = {
            {"no sessions", {}, std::nullopt, std::nullopt},
            {"only the live one", {a}, a.folder, std::nullopt},
            {"the newest without a live one", {a, b, c}, std::nullopt, c},
            {"the live one is the newest", {a, b, c}, c.folder, b},
            {"the live one is older (a clock set back)", {a, b, c}, a.folder, c},
        };
        for (const Case& k : cases)
            QVERIFY2(SavedSessions::mostRecent(k.listings, k.live) == k.expected, k.what);
    }

    // Read from the real sessions folder: other entries are not sessions, and asking to reopen
    // names the newest folder.
    void reopeningAsksForTheNewestSessionFolder()
    {
        ScratchDir scratch;
        const fs::path root = scratch.path() / "sessions";
        using namespace std::chrono;
        const auto base = system_clock::time_point(seconds(1'800'000'000));
        auto older = sessionFolder::create(root, base);
        auto newer = sessionFolder::create(root, base + hours(1));
        QVERIFY(older && newer);
        fs::create_directories(root / "notes");

        SavedSessions sessions(root, std::nullopt);
        QVERIFY(sessions.lastSession());
        QCOMPARE(sessions.lastSession()->folder, *newer);
        QSignalSpy asked(&sessions, &SavedSessions::openRequested);
        sessions.reopenLast();
        QCOMPARE(asked.count(), 1);
        QCOMPARE(text(asked.first().first().toString()), newer->string());

        SavedSessions none(scratch.path() / "missing", std::nullopt);
        QVERIFY(!none.lastSession());
        QSignalSpy nothing(&none, &SavedSessions::openRequested);
        none.reopenLast();
        QCOMPARE(nothing.count(), 0);
    }
};

QTEST_GUILESS_MAIN(SavedSessionTest)
#include "SavedSessionTest.moc"
