// kill -9 of the window's process while traffic flows: the real application model with the real
// proxy keeps its session on disk, clients drive requests through it to a loopback origin at a
// steady rate, and the process is killed at random moments. On reopen every transaction the
// clients saw finish more than 250 ms before the kill is in the session, finished.
//
// The same binary is the child: run with QG_SESSION_CRASH_CHILD=<data folder> and the write end
// of a pipe on descriptor 3, it reports each finished request's number on the pipe until killed.

#include "../common/OriginServer.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/session/SessionReader.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qg;
using namespace qgtest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPipeFd = 3;
constexpr int kClients = 4;
// Each client sends one request per interval: about 2,000 transactions/s in all.
constexpr auto kClientInterval = std::chrono::microseconds(2000);
constexpr int kKills = 5;
constexpr auto kMargin = std::chrono::milliseconds(250);

[[noreturn]] void runChild(const fs::path& dataDirectory)
{
    int argc = 1;
    char name[] = "session-crash-child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    (void)Persistence::save(Persistence::Stored{configurationOnPort(reservedPort()), {}},
                            dataDirectory);
    qg::test::OriginServer::Options originOptions;
    originOptions.answer = {qg::test::OriginServer::Step::send(
        qg::test::OriginServer::answer(200, "finished", "Content-Type: text/plain\r\n"))};
    qg::test::OriginServer origin(std::move(originOptions));

    AppModel::Options options;
    options.dataDirectory = dataDirectory;
    options.environment = Environment{false};
    options.setupActions = std::make_shared<FakeSetupActions>();
    options.statusIntervalMs = 3600 * 1000;
    options.listenAddress = "127.0.0.1";
    options.keepTrafficOnDisk = true;
    AppModel model(std::move(options));

    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    QTimer wait;
    QObject::connect(&wait, &QTimer::timeout, &app, [&] {
        if (!model.proxy().isRunning() || !model.recording().folder())
            return;
        wait.stop();
        const std::uint16_t proxyPort = *model.server()->boundPort();
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&next, proxyPort, originPort = origin.port()] {
                auto due = Clock::now();
                for (;;) {
                    const int n = next++;
                    const std::string response = qgtest::exchange(
                        proxyPort,
                        "GET http://127.0.0.1:" + std::to_string(originPort) + "/t/" +
                            std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(originPort) + "\r\nConnection: close\r\n\r\n");
                    if (response.rfind("HTTP/1.1 200", 0) == 0 && response.ends_with("finished")) {
                        const std::string line = std::to_string(n) + "\n";
                        if (::write(kPipeFd, line.data(), line.size()) < 0)
                            ::_exit(5);
                    }
                    due += kClientInterval;
                    std::this_thread::sleep_until(due);
                }
            });
    });
    wait.start(5);
    app.exec();
    ::_exit(6); // never reached: the parent kills the child
}

// Reads whole lines from fd until the deadline (or, without one, until end of file), giving
// each number the moment its line arrived; with untilFirst, only until a first line is in.
void readReports(int fd,
                 std::string& partial,
                 std::map<int, Clock::time_point>& reports,
                 std::optional<Clock::time_point> deadline,
                 bool untilFirst = false)
{
    for (;;) {
        if (untilFirst && !reports.empty())
            return;
        int timeout = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return;
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        const auto now = Clock::now();
        partial.append(buffer, std::size_t(got));
        std::size_t end = 0;
        while ((end = partial.find('\n')) != std::string::npos) {
            reports.emplace(std::stoi(partial.substr(0, end)), now);
            partial.erase(0, end + 1);
        }
    }
}

// The paths of the session's finished rows, read as a saved session.
std::optional<std::set<std::string>> finishedPaths(const fs::path& folder, std::string& error)
{
    auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
    if (!reader) {
        error = reader.error().description();
        return std::nullopt;
    }
    std::set<std::string> paths;
    std::optional<SessionPageCursor> after;
    for (;;) {
        auto page = (*reader)->page(SessionSortKey::startedAt, false, after, 1000);
        if (!page) {
            error = page.error().description();
            return std::nullopt;
        }
        for (const SessionRowSummary& row : page->rows)
            if (row.state.isCompleted())
                paths.insert(row.path);
        if (!page->next)
            return paths;
        after = page->next;
    }
}

} // namespace

class AppSessionCrashTest : public QObject
{
    Q_OBJECT

  private slots:
    void finishedTrafficSurvivesKillNine()
    {
        const auto seed = std::random_device()();
        std::mt19937 random(seed);
        qInfo("seed %u", seed);
        for (int kill = 0; kill < kKills; ++kill) {
            QTemporaryDir data;
            QVERIFY(data.isValid());
            const fs::path dataDirectory = data.path().toStdString();
            // Everything the child needs is made before the fork: between fork and exec a
            // threaded process may only make async-signal-safe calls.
            const std::string self = fs::read_symlink("/proc/self/exe").string();
            std::vector<std::string> environment{"QG_SESSION_CRASH_CHILD=" +
                                                 dataDirectory.string()};
            for (char** e = environ; *e; ++e)
                environment.emplace_back(*e);
            std::vector<char*> envp;
            for (std::string& e : environment)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            char* childArgv[] = {const_cast<char*>(self.c_str()), nullptr};
            int fds[2];
            QCOMPARE(::pipe(fds), 0);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                ::close(fds[0]);
                ::dup2(fds[1], kPipeFd);
                ::execve(self.c_str(), childArgv, envp.data());
                ::_exit(7);
            }
            ::close(fds[1]);

            std::map<int, Clock::time_point> reports;
            std::string partial;
            // Traffic flows once the first report is in; the kill comes at a random moment
            // after that.
            readReports(fds[0], partial, reports, Clock::now() + std::chrono::seconds(20), true);
            if (reports.empty()) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                QFAIL("the child reported no finished request in 20 s");
            }
            const auto moment =
                std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random));
            readReports(fds[0], partial, reports, Clock::now() + moment);
            const auto killedAt = Clock::now();
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                     qPrintable(QString("the child ended by itself: status %1").arg(status)));
            readReports(fds[0], partial, reports, std::nullopt);
            ::close(fds[0]);

            std::vector<fs::path> folders;
            for (const auto& entry : fs::directory_iterator(dataDirectory / "sessions"))
                folders.push_back(entry.path());
            QCOMPARE(folders.size(), std::size_t(1));
            std::string error;
            const auto paths = finishedPaths(folders.front(), error);
            QVERIFY2(paths, error.c_str());

            int due = 0;
            for (const auto& [n, at] : reports) {
                if (at > killedAt - kMargin)
                    continue;
                ++due;
                const std::string path = "/t/" + std::to_string(n);
                QVERIFY2(paths->contains(path),
                         qPrintable(QString("kill %1: %2 finished %3 ms before the kill, "
                                            "not in the session")
                                        .arg(kill)
                                        .arg(QString::fromStdString(path))
                                        .arg(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 killedAt - at)
                                                 .count())));
            }
            QVERIFY2(due > 0, "no request finished early enough to be due");
            qInfo("kill %d after %lld ms: %zu finished requests reported, %d due, %zu finished "
                  "rows on disk",
                  kill,
                  static_cast<long long>(moment.count()),
                  reports.size(),
                  due,
                  paths->size());
        }
    }
};

int main(int argc, char** argv)
{
    if (const char* child = std::getenv("QG_SESSION_CRASH_CHILD"))
        runChild(child);
    QCoreApplication app(argc, argv);
    AppSessionCrashTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AppSessionCrashTest.moc"
