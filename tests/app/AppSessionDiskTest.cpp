// The session kept on disk through the real application model: every batch reaches the
// session's writer, durable records shrink to summaries that read back whole, switching off
// and on, Clear removing the session from disk, and a write that fails.

#include "../common/OriginServer.h"
#include "App/SessionRecords.h"
#include "App/SettingsSessions.h"
#include "AppModelFixture.h"
#include "Model/ReleasedBodies.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/resource.h>

using namespace qg;
using namespace qgtest;
namespace fs = std::filesystem;

namespace {

HTTPTransaction inFlight(int n, std::string body = {})
{
    CapturedRequest request;
    request.method = n % 3 == 0 ? "POST" : "GET";
    request.scheme = "http";
    request.host = "api" + std::to_string(n % 7) + ".shop.test";
    request.port = 80;
    request.path = "/items/" + std::to_string(n) + "?page=" + std::to_string(n % 11);
    request.headers.push_back({"Cookie", "session=" + std::to_string(n)});
    request.body = Bytes(std::move(body));
    return HTTPTransaction(Uuid::random(),
                           std::chrono::system_clock::now(),
                           request,
                           HTTPTransactionKind::live(),
                           "127.0.0.1",
                           false);
}

HTTPTransaction finished(HTTPTransaction t, std::string body)
{
    CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    response.headers.push_back({"X-Served-By", "origin " + t.request.path});
    response.body = Bytes(std::move(body));
    t.response = response;
    t.state = HTTPTransactionState::completed();
    t.completedAt = std::chrono::system_clock::now();
    return t;
}

// Posts n transactions (started, then finished) as the proxy's threads would; gives their
// finished values, oldest first.
std::vector<HTTPTransaction> post(AppModel& model, int first, int n, std::size_t bodyBytes = 100)
{
    std::vector<HTTPTransaction> done;
    for (int i = first; i < first + n; ++i) {
        HTTPTransaction t = inFlight(i);
        model.postEvent(HTTPTransactionEvent::started(t));
        // Distinct per transaction: the session stores a repeated body once.
        std::string body = std::to_string(i) + ":";
        body.resize(bodyBytes, char('a' + i % 26));
        done.push_back(finished(std::move(t), std::move(body)));
        model.postEvent(HTTPTransactionEvent::updated(done.back()));
    }
    return done;
}

std::set<fs::path> sessionFolders(const fs::path& root)
{
    std::set<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
        folders.insert(entry.path());
    return folders;
}

bool allKeptOnDisk(const SessionStore& store, const std::vector<HTTPTransaction>& ts)
{
    for (const auto& t : ts)
        if (!isKeptOnDisk(store.transaction(t.id)))
            return false;
    return true;
}

// What the session folders hold for an id, read as the detail pane does.
std::optional<HTTPTransaction> onDisk(const std::vector<fs::path>& folders, const Uuid& id)
{
    SessionRecords records;
    records.setFolders(folders);
    auto read = records.read(id);
    if (auto* record = std::get_if<SessionRecords::Record>(&read))
        return record->transaction;
    return std::nullopt;
}

} // namespace

class AppSessionDiskTest : public QObject
{
    Q_OBJECT

  private slots:
    void everyTransactionIsListedAndReadsBackWholeFromDisk()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        QVERIFY(model->keepsTrafficOnDisk());
        SessionStore& store = model->session();
        QVERIFY(store.isUnlimited());

        // Past the memory-only limit: nothing is dropped from the list.
        const int n = int(SessionStore::kLimit) + 300;
        const auto ts = post(*model, 0, n, 6000);
        QTRY_COMPARE(store.count(), n);
        QCOMPARE(store.evictedCount(), std::uint64_t(0));
        QTRY_VERIFY_WITH_TIMEOUT(allKeptOnDisk(store, ts), 20000);
        // Their bodies left memory; sizes stay for the list.
        QCOMPARE(store.bodyBytes(), std::size_t(0));
        const TransactionPtr summary = store.transaction(ts[17].id);
        QCOMPARE(responseBodySize(summary), std::size_t(6000));
        QCOMPARE(summary->request.headers.size(), std::size_t(0));
        QCOMPARE(summary->response->headers.size(), std::size_t(1)); // the Content-Type alone

        const fs::path root = setup.directory() / "sessions";
        QCOMPARE(sessionFolders(root).size(), std::size_t(1));
        QVERIFY(model->recording().folder());
        QCOMPARE(model->recording().folder()->parent_path(), root);

        // The detail's read-back gives the record as captured, heads and bodies.
        for (int i : {0, 17, n - 1}) {
            TransactionPtr whole;
            bool given = false;
            model->work().wholeRecord(store.transaction(ts[i].id), [&](TransactionPtr t) {
                whole = std::move(t);
                given = true;
            });
            QTRY_VERIFY(given);
            QVERIFY(whole);
            QVERIFY(!isKeptOnDisk(whole));
            QCOMPARE(whole->request.headers, ts[i].request.headers);
            QCOMPARE(whole->response->headers, ts[i].response->headers);
            QVERIFY(whole->response->body.view() == ts[i].response->body.view());
            QCOMPARE(whole->request.path, ts[i].request.path);
        }
    }

    void realProxyTrafficReachesTheSession()
    {
        qg::test::OriginServer::Options originOptions;
        originOptions.answer = {qg::test::OriginServer::Step::send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello")};
        qg::test::OriginServer origin(std::move(originOptions));
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        QVERIFY(port);
        for (int i = 0; i < 5; ++i) {
            const std::string response = qgtest::exchange(
                *port,
                "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/r/" +
                    std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(origin.port()) + "\r\nConnection: close\r\n\r\n");
            QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.substr(0, 200).c_str());
        }
        SessionStore& store = model->session();
        QTRY_COMPARE(store.count(), 5);
        QTRY_VERIFY(std::ranges::all_of(store.transactions(),
                                        [](const TransactionPtr& t) { return isKeptOnDisk(t); }));
        for (const TransactionPtr& t : store.transactions()) {
            auto stored = onDisk(model->recording().folders(), t->id);
            QVERIFY(stored);
            QVERIFY(stored->response && stored->response->body.view() == "hello");
            QCOMPARE(stored->request.path, t->request.path);
        }
    }

    // A body past the capture's chunk streams to the session while it arrives: the record the
    // store gets holds only its first bytes, and once durable the detail's read-back gives the
    // whole body, with its size in the list.
    void aLargeResponseStreamsToTheSessionAndReadsBackWhole()
    {
        std::string body((1 << 20) + 333, '\0');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 131 + i / 4096) % 251);
        qg::test::OriginServer::Options originOptions;
        originOptions.answer = {qg::test::OriginServer::Step::send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body)};
        qg::test::OriginServer origin(std::move(originOptions));
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        QTRY_VERIFY(model->recording().folder());
        const auto port = model->server()->boundPort();
        QVERIFY(port);
        const std::string response =
            qgtest::exchange(*port,
                             "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                 "/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QVERIFY(response.size() >= body.size());
        QVERIFY(response.substr(response.size() - body.size()) == body);

        SessionStore& store = model->session();
        QTRY_COMPARE(store.count(), 1);
        QTRY_VERIFY(isKeptOnDisk(store.transactions().front()));
        const TransactionPtr summary = store.transactions().front();
        QCOMPARE(responseBodySize(summary), body.size());
        TransactionPtr whole;
        bool given = false;
        model->work().wholeRecord(summary, [&](TransactionPtr t) {
            whole = std::move(t);
            given = true;
        });
        QTRY_VERIFY(given);
        QVERIFY(whole && whole->response);
        QCOMPARE(whole->response->body.size(), body.size());
        QVERIFY(whole->response->body.view() == body);
        QVERIFY(!whole->response->bodyTruncated);
    }

    // The configuration's setting decides at launch and on every change of it; a model made
    // for the memory-only store stays there whatever the configuration says. The limits of the
    // sessions folder are the configured ones from launch and follow each change.
    void theSettingsDriveTheStoreAndTheLimits()
    {
        // An odd size, which the automatic limit never comes to exactly.
        constexpr std::int64_t kSet = (std::int64_t{3} << 30) + 12345;
        struct Case
        {
            const char* what;
            bool mayKeep;    // AppModel::Options::keepTrafficOnDisk
            bool configured; // the state file's keepTrafficOnDisk
            bool expected;
        };
        const Case cases[] = {
            {"the window's default: on disk", true, true, true},
            {"the user turned it off", true, false, false},
            {"a memory-only model ignores the setting", false, true, false},
        };
        for (const Case& c : cases) {
            ModelSetup setup;
            setup.keepTrafficOnDisk = c.mayKeep;
            ProxyConfiguration configuration = configurationOnPort(reservedPort());
            configuration.keepTrafficOnDisk = c.configured;
            configuration.sessionsMaxBytes = kSet;
            configuration.sessionsMaxAgeDays = 2;
            setup.writeState(configuration);
            auto model = setup.makeModel();
            QVERIFY2(model->keepsTrafficOnDisk() == c.expected, c.what);
            QVERIFY2(model->session().isUnlimited() == c.expected, c.what);
            QVERIFY2(model->recording().isRecording() == c.expected, c.what);
            QVERIFY2(model->sessionLimits().maxBytes == std::optional<std::uint64_t>(kSet), c.what);
            QVERIFY2(model->sessionLimits().maxAge ==
                         std::optional<std::chrono::seconds>(std::chrono::hours(48)),
                     c.what);

            // Flipping the setting flips the store, where the model may record at all.
            model->settings().setKeepTrafficOnDisk(!c.configured);
            QVERIFY2(model->keepsTrafficOnDisk() == (c.mayKeep && !c.configured), c.what);
            QVERIFY2(model->session().isUnlimited() == (c.mayKeep && !c.configured), c.what);
            model->settings().setKeepTrafficOnDisk(c.configured);
            QVERIFY2(model->keepsTrafficOnDisk() == c.expected, c.what);

            QVERIFY(model->settings().setSessionsMaxBytes(std::nullopt));
            QVERIFY(model->settings().setSessionsMaxAgeDays(9));
            // The automatic limit follows the free space, which other programs change
            // meanwhile: no longer the size set, and near what it comes to now.
            const SessionLimits automatic = sessionsettings::limits(
                model->settings().configuration(),
                *sessionsettings::freeBytes(setup.directory() / "sessions"));
            const auto limit = model->sessionLimits().maxBytes;
            QVERIFY(automatic.maxBytes && limit);
            const std::uint64_t difference =
                std::max(*limit, *automatic.maxBytes) - std::min(*limit, *automatic.maxBytes);
            QVERIFY2(*limit != std::uint64_t(kSet), c.what);
            QVERIFY2(difference <= *automatic.maxBytes / 10, c.what);
            QVERIFY2(model->sessionLimits().maxAge ==
                         std::optional<std::chrono::seconds>(std::chrono::hours(24 * 9)),
                     c.what);
            model->prepareForTermination();
        }
    }

    // Another setting's change (the port) leaves a switch made through the model as it is.
    void anUnrelatedChangeKeepsTheSwitchMadeThroughTheModel()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        QVERIFY(model->keepsTrafficOnDisk());
        model->setKeepTrafficOnDisk(false);
        model->settings().setVerifyUpstreamCertificates(
            !model->settings().configuration().verifyUpstreamCertificates);
        QVERIFY(!model->keepsTrafficOnDisk());
    }

    // The reopen offer names the session of the launch before, never this run's own folder.
    void theOfferIsThePreviousLaunchNotThisOne()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        fs::path firstFolder;
        {
            auto model = setup.makeModel();
            QVERIFY(!model->savedSessions().lastSession());
            const auto ts = post(*model, 0, 5);
            QTRY_VERIFY(allKeptOnDisk(model->session(), ts));
            firstFolder = *model->recording().folder();
            model->prepareForTermination();
        }
        auto model = setup.makeModel();
        QTRY_VERIFY(model->recording().folder().has_value());
        const auto offered = model->savedSessions().lastSession();
        QVERIFY(offered);
        QCOMPARE(offered->folder, firstFolder);
        QVERIFY(offered->folder != *model->recording().folder());
    }

    void switchingOffStopsWritingAndOnStartsANewFolder()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        SessionStore& store = model->session();
        const auto first = post(*model, 0, 20);
        QTRY_VERIFY(allKeptOnDisk(store, first));
        const fs::path firstFolder = *model->recording().folder();

        QSignalSpy switched(model.get(), &AppModel::keepTrafficOnDiskChanged);
        model->setKeepTrafficOnDisk(false);
        QCOMPARE(switched.count(), 1);
        QVERIFY(!store.isUnlimited());
        const auto memoryOnly = post(*model, 100, 20);
        QTRY_COMPARE(store.count(), 40);
        model->recording().close();
        QCoreApplication::processEvents();
        // Written before stays on disk and listed; written after is whole in memory only.
        for (const auto& t : first)
            QVERIFY(onDisk({firstFolder}, t.id));
        for (const auto& t : memoryOnly) {
            QVERIFY(!onDisk({firstFolder}, t.id));
            QVERIFY(!isKeptOnDisk(store.transaction(t.id)));
            QVERIFY(store.transaction(t.id)->response->body.size() == 100);
        }

        model->setKeepTrafficOnDisk(true);
        const auto second = post(*model, 200, 20);
        QTRY_VERIFY(allKeptOnDisk(store, second));
        const fs::path secondFolder = *model->recording().folder();
        QVERIFY(secondFolder != firstFolder);
        QCOMPARE(sessionFolders(setup.directory() / "sessions"),
                 (std::set<fs::path>{firstFolder, secondFolder}));
        // The read-back finds records of either session.
        for (const auto* t : {&first[3], &second[3]}) {
            TransactionPtr whole;
            bool given = false;
            model->work().wholeRecord(store.transaction(t->id), [&](TransactionPtr w) {
                whole = std::move(w);
                given = true;
            });
            QTRY_VERIFY(given);
            QVERIFY(whole && whole->response->body.view() == t->response->body.view());
        }
    }

    void clearRemovesTheSessionFromDisk()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        SessionStore& store = model->session();
        const auto before = post(*model, 0, 30);
        QTRY_VERIFY(allKeptOnDisk(store, before));
        // A stopped session of this run goes as well: its rows were in the list.
        model->setKeepTrafficOnDisk(false);
        model->setKeepTrafficOnDisk(true);
        const auto later = post(*model, 100, 30);
        QTRY_VERIFY(allKeptOnDisk(store, later));
        const auto folders = model->recording().folders();
        QCOMPARE(folders.size(), std::size_t(2));

        store.clear();
        QCOMPARE(store.count(), 0);
        // A fresh session is made for what comes next; the old folders are removed.
        QTRY_VERIFY(model->recording().folder().has_value());
        QTRY_VERIFY_WITH_TIMEOUT(sessionFolders(setup.directory() / "sessions") ==
                                     std::set<fs::path>{*model->recording().folder()},
                                 10000);
        for (const auto& folder : folders)
            QVERIFY(!fs::exists(folder));
        const auto after = post(*model, 200, 10);
        QTRY_VERIFY(allKeptOnDisk(store, after));
        QCOMPARE(store.count(), 10);
        for (const auto& t : before)
            QVERIFY(!onDisk(model->recording().folders(), t.id));
    }

    void clearWhileOffRemovesWhatWasWritten()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        const auto ts = post(*model, 0, 10);
        QTRY_VERIFY(allKeptOnDisk(model->session(), ts));
        model->setKeepTrafficOnDisk(false);
        model->session().clear();
        QTRY_VERIFY_WITH_TIMEOUT(sessionFolders(setup.directory() / "sessions").empty(), 10000);
        QVERIFY(!model->recording().isRecording());
    }

    // A file size limit as a disk that fills up: writes past it fail with EFBIG (SIGXFSZ is
    // ignored for the test). The limit is the process's, so it is put back at the end.
    void aFailedWriteIsToldOnceAndCaptureGoesOnInMemory()
    {
        ModelSetup setup;
        setup.keepTrafficOnDisk = true;
        auto model = setup.makeModel();
        SessionStore& store = model->session();
        const auto early = post(*model, 0, 10, 200);
        QTRY_VERIFY(allKeptOnDisk(store, early));

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 3u << 20;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        QSignalSpy told(model.get(), &AppModel::sessionWriteFailureChanged);
        // 100 KB bodies go to the segment file, which passes the limit within a few dozen.
        post(*model, 100, 80, 100'000);
        const bool failedInTime = QTest::qWaitFor([&] { return told.count() > 0; }, 20000);
        const auto afterFailure = post(*model, 300, 40, 300);
        QTest::qWait(300); // time for more commits to fail, were the writer still trying
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        QVERIFY(failedInTime);
        QCOMPARE(told.count(), 1);
        const QString message = *model->sessionWriteFailure();
        QVERIFY2(message.startsWith("Could not write the session: ") &&
                     message.endsWith(". New traffic is kept in memory only.") &&
                     message.size() > 70,
                 qPrintable(message));
        // Capture goes on in the memory-only store; the traffic from before the failure is on
        // disk still.
        QVERIFY(!store.isUnlimited());
        QTRY_COMPARE(store.count(), 130);
        for (const auto& t : afterFailure) {
            const TransactionPtr kept = store.transaction(t.id);
            QVERIFY(kept && !isKeptOnDisk(kept));
            QCOMPARE(kept->response->body.size(), std::size_t(300));
        }
        model->recording().close();
        for (const auto& t : early)
            QVERIFY(onDisk(model->recording().folders(), t.id));

        model->dismissSessionWriteFailure();
        QVERIFY(!model->sessionWriteFailure());
        QCOMPARE(told.count(), 2);
    }
};

QTEST_GUILESS_MAIN(AppSessionDiskTest)
#include "AppSessionDiskTest.moc"
