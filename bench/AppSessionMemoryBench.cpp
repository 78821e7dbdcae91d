// The window's memory under large downloads: 400 responses of 6 MiB through the real proxy of the
// application model from a loopback origin, one at a time, each applied to the session store
// before the next starts. Prints the process's resident size before and after (VmRSS) and its
// peak (VmHWM), with the store's default body bound and with 64 MiB, then with the session kept
// on disk (the origin sends the same bytes each time, so the session stores them once). Each run
// is a child process of its own, so one run's peak does not hide the other's.
//
//   bench_AppSessionMemoryBench [downloads]

#include "AppModelFixture.h"
#include "OriginServer.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t kBody = 6u << 20;
constexpr std::size_t kMiB = 1u << 20;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

int runOne(std::size_t bound, int downloads, bool onDisk)
{
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    qg::test::OriginServer::Options originOptions;
    originOptions.answer = {
        qg::test::OriginServer::Step::send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kBody) + "\r\n\r\n"),
        qg::test::OriginServer::Step::generate(kBody)};
    qg::test::OriginServer origin(std::move(originOptions));

    qgtest::ModelSetup setup;
    setup.sessionBodyByteBound = bound;
    setup.keepTrafficOnDisk = onDisk;
    auto model = setup.makeModel();
    while (!model->proxy().isRunning() && !model->proxy().startupError())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const auto port = model->server() ? model->server()->boundPort() : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "the proxy did not start\n");
        return 1;
    }
    const long baseline = statusKiB("VmRSS");
    qg::SessionStore& store = model->session();
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) +
        "/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
        "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < downloads; ++i) {
        const std::string response = qgtest::exchange(*port, request);
        if (response.rfind("HTTP/1.1 200", 0) != 0) {
            std::fprintf(stderr, "download %d failed\n", i);
            return 1;
        }
        while (store.size() < static_cast<std::size_t>(i + 1) || store.at(0)->state.isInFlight())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (onDisk) {
        // What is durable by now leaves memory once its report is applied.
        model->recording().flush();
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::printf("%s bound %5zu MiB: %d x 6 MiB  RSS before %6.1f MiB  after %6.1f MiB  peak %6.1f "
                "MiB  store holds %5zu MiB in bodies, %llu released\n",
                onDisk ? "session on disk," : "memory only,     ",
                bound / kMiB,
                downloads,
                baseline / 1024.0,
                statusKiB("VmRSS") / 1024.0,
                statusKiB("VmHWM") / 1024.0,
                store.bodyBytes() / kMiB,
                static_cast<unsigned long long>(store.releasedCount()));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int downloads = argc > 1 ? std::atoi(argv[1]) : 400;
    int failed = 0;
    struct Run
    {
        std::size_t bound;
        bool onDisk;
    };
    for (Run run : {Run{qg::SessionStore::kDefaultBodyByteBound, false},
                    Run{std::size_t(64) * kMiB, false},
                    Run{qg::SessionStore::kDefaultBodyByteBound, true}}) {
        const pid_t child = fork();
        if (child == 0)
            _exit(runOne(run.bound, downloads, run.onDisk));
        int status = 0;
        waitpid(child, &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return failed;
}
