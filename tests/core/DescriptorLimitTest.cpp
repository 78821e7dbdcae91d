// The descriptor limit raised at start. A limit can only be lowered for good, so every case
// runs in a child process with the limits a login session commonly leaves (soft 1024); the
// many-connections case puts the proxy there and plays its 3,000 clients and one slow origin
// from this process, in one poll loop.
#include "ProxyServerHarness.h"
#include "QuillgateCore/base/ResourceLimits.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qg {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kStartSoft = 1024;
constexpr rlim_t kStartHard = 8192;

rlim_t hardLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
}

// Runs job in a child with the given limits; its exit status (0 for success).
int inChild(rlim_t soft, rlim_t hard, const std::function<int()>& job)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{soft, hard};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? job() : 100);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(DescriptorLimit, SoftIsRaisedToHardAndATooLowResultIsToldOnce)
{
    if (hardLimit() < kStartHard) {
        GTEST_SKIP() << "the hard descriptor limit here is below " << kStartHard;
    }
    struct Case
    {
        rlim_t soft, hard;
        std::uint64_t expectedSoft;
        bool warned;
    };
    const Case cases[] = {
        {kStartSoft, kStartHard, kStartHard, false}, // the common default, raised
        {256, 4096, 4096, true},                     // raised, but still too few
        {kStartHard, kStartHard, kStartHard, false}, // already at the hard limit
    };
    for (const auto& c : cases) {
        const int status = inChild(c.soft, c.hard, [&] {
            const auto limit = raiseDescriptorLimit();
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            const auto warning = descriptorLimitWarning(limit);
            const bool mentionsCount =
                warning && warning->find(std::to_string(c.expectedSoft)) != std::string::npos;
            if (limit.soft != c.expectedSoft || now.rlim_cur != c.expectedSoft ||
                limit.hard != c.hard)
                return 1;
            if (warning.has_value() != c.warned || (c.warned && !mentionsCount))
                return 2;
            return raiseDescriptorLimit().soft == c.expectedSoft ? 0 : 3; // a second call
        });
        EXPECT_EQ(status, 0) << "soft " << c.soft << ", hard " << c.hard;
    }
}

int listenOnLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0)
        return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A proxy (a ProxyServerHarness) in a child process, so that the limits `prepare` sets there
// hold for it alone. The child tells its port through one pipe and serves until the other
// closes: wait(), or the object's end however the test ends.
class ProxyInChild
{
  public:
    // prepare runs in the child before the proxy starts; false ends the child with status 1.
    explicit ProxyInChild(const std::function<bool()>& prepare)
    {
        int toParent[2], toChild[2];
        if (::pipe(toParent) != 0)
            return;
        if (::pipe(toChild) != 0) {
            ::close(toParent[0]);
            ::close(toParent[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            if (!prepare())
                ::_exit(1);
            {
                test::ProxyServerHarness proxy;
                const std::uint16_t port = proxy.port();
                if (::write(toParent[1], &port, sizeof port) != sizeof port)
                    ::_exit(2);
                char byte;
                while (::read(toChild[0], &byte, 1) > 0) {
                } // until the parent is done
            }
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        done_ = toChild[1];
        if (pid_ > 0 && ::read(toParent[0], &port_, sizeof port_) != sizeof port_)
            port_ = 0;
        ::close(toParent[0]);
    }
    ~ProxyInChild() { wait(); }
    ProxyInChild(const ProxyInChild&) = delete;
    ProxyInChild& operator=(const ProxyInChild&) = delete;

    // 0 when the child did not start a proxy.
    std::uint16_t port() const noexcept { return port_; }
    // Tells the child to finish and waits for it: its waitpid status.
    int wait()
    {
        if (done_ >= 0) {
            ::close(std::exchange(done_, -1));
            if (pid_ > 0)
                ::waitpid(pid_, &status_, 0);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
    int status_ = -1;
    std::uint16_t port_ = 0;
};

TEST(DescriptorLimit, ThreeThousandExchangesInFlightUnderAStartingSoftLimitOf1024)
{
    constexpr int kClients = 3000;
    if (hardLimit() < kStartHard) {
        GTEST_SKIP() << "the hard descriptor limit here is below " << kStartHard;
    }
    // This process holds every client and origin socket: 6,000 and some.
    ASSERT_GE(raiseDescriptorLimit().soft, 2u * kClients + 100);

    // The proxy: two descriptors per exchange, 6,000 in all, far past where it started.
    ProxyInChild child([] {
        const rlimit start{kStartSoft, kStartHard};
        return ::setrlimit(RLIMIT_NOFILE, &start) == 0 && raiseDescriptorLimit().soft == kStartHard;
    });
    const std::uint16_t proxyPort = child.port();
    ASSERT_NE(proxyPort, 0) << "the proxy's process could not raise its limit or start";

    std::uint16_t originPort = 0;
    const int listener = listenOnLoopback(originPort);
    ASSERT_GE(listener, 0);

    // Clients: connect, send one request, read the answer to the close.
    struct Client
    {
        int fd = -1;
        bool sent = false;
        bool done = false;
        std::string received;
    };
    std::vector<Client> clients(kClients);
    sockaddr_in proxyAddress{};
    proxyAddress.sin_family = AF_INET;
    proxyAddress.sin_port = htons(proxyPort);
    inet_pton(AF_INET, "127.0.0.1", &proxyAddress.sin_addr);
    for (auto& client : clients) {
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(client.fd, 0) << std::strerror(errno);
        const int rc =
            ::connect(client.fd, reinterpret_cast<sockaddr*>(&proxyAddress), sizeof proxyAddress);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // The origin answers nobody before it holds all requests at once.
    std::map<int, std::string> originConnections; // fd -> bytes read
    std::size_t complete = 0;
    bool answered = false;

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t finished = 0;
    std::vector<pollfd> polled;
    char buffer[4096];
    while (finished < clients.size() && std::chrono::steady_clock::now() < deadline) {
        polled.clear();
        polled.push_back({listener, POLLIN, 0});
        for (const auto& [fd, bytes] : originConnections)
            polled.push_back({fd, POLLIN, 0});
        const std::size_t firstClient = polled.size();
        for (const auto& client : clients)
            if (!client.done)
                polled.push_back(
                    {client.fd, static_cast<short>(client.sent ? POLLIN : POLLOUT), 0});
        if (::poll(polled.data(), polled.size(), 1000) <= 0)
            continue;
        if (polled[0].revents & POLLIN)
            for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
                originConnections[fd];
        for (std::size_t i = 1; i < firstClient; ++i) {
            if (!polled[i].revents)
                continue;
            std::string& bytes = originConnections[polled[i].fd];
            const bool had = bytes.find("\r\n\r\n") != std::string::npos;
            const ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(polled[i].fd); // the proxy gave up on it: that client fails below
                originConnections.erase(polled[i].fd);
                continue;
            }
            if (!had && bytes.find("\r\n\r\n") != std::string::npos)
                ++complete;
        }
        if (!answered && complete == clients.size()) {
            answered = true;
            for (const auto& [fd, bytes] : originConnections) {
                const auto start = bytes.find(' ') + 1;
                const std::string path = bytes.substr(start, bytes.find(' ', start) - start);
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                    "\r\n\r\n" + path;
                EXPECT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(answer.size()));
                ::close(fd);
            }
            originConnections.clear();
        }
        std::size_t index = 0;
        for (std::size_t i = firstClient; i < polled.size(); ++i) {
            while (clients[index].done)
                ++index;
            Client& client = clients[index++];
            if (!polled[i].revents)
                continue;
            if (!client.sent) {
                const std::string request = "GET http://127.0.0.1:" + std::to_string(originPort) +
                                            "/c" + std::to_string(index - 1) +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                const ssize_t n = ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL);
                ASSERT_EQ(n, static_cast<ssize_t>(request.size())) << std::strerror(errno);
                client.sent = true;
                continue;
            }
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client.received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                client.done = true;
                ++finished;
                ::close(client.fd);
            }
        }
    }
    EXPECT_TRUE(answered) << complete << " of " << clients.size()
                          << " requests reached the origin at once";
    int wrong = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string body = "/c" + std::to_string(i);
        const auto& received = clients[i].received;
        const bool right = clients[i].done && received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                           received.size() > body.size() &&
                           received.compare(received.size() - body.size(), body.size(), body) == 0;
        if (!right && ++wrong <= 3)
            ADD_FAILURE() << "client " << i << " got: " << received.substr(0, 200);
        if (!clients[i].done)
            ::close(clients[i].fd);
    }
    EXPECT_EQ(wrong, 0);
    ::close(listener);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the proxy's process could not raise its limit or start";
}

// Idle connections, more than the proxy's descriptors allow, fill its limit: the oldest of them
// are closed to make room, so a new client is still served (it would otherwise wait in the
// listen backlog until somebody left), and the newest idle ones stay open.
TEST(DescriptorLimit, IdleConnectionsPastTheLimitMakeWayForANewClient)
{
    constexpr rlim_t kProxyLimit = 256;
    constexpr int kIdle = 400;
    if (hardLimit() < kStartHard) {
        GTEST_SKIP() << "the hard descriptor limit here is below " << kStartHard;
    }
    ASSERT_GE(raiseDescriptorLimit().soft, static_cast<std::uint64_t>(kIdle) + 100);

    ProxyInChild child([] {
        const rlimit limit{kProxyLimit, kProxyLimit};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    const std::uint16_t proxyPort = child.port();
    ASSERT_NE(proxyPort, 0) << "the proxy's process could not start under its limit";

    sockaddr_in proxyAddress{};
    proxyAddress.sin_family = AF_INET;
    proxyAddress.sin_port = htons(proxyPort);
    inet_pton(AF_INET, "127.0.0.1", &proxyAddress.sin_addr);
    const auto connectToProxy = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&proxyAddress), sizeof proxyAddress) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Closed by the proxy: its end (or a reset) is there to read, not merely nothing yet.
    const auto closedByProxy = [](int fd, std::chrono::milliseconds wait) {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        char byte;
        return ::recv(fd, &byte, 1, 0) <= 0;
    };

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = connectToProxy();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    EXPECT_TRUE(closedByProxy(idle.front(), 20s)) << "the oldest idle connection was closed";

    // A new client, served while the newest idle connections are all still there.
    const int fresh = connectToProxy();
    ASSERT_GE(fresh, 0);
    pollfd writable{fresh, POLLOUT, 0};
    ASSERT_EQ(::poll(&writable, 1, 20000), 1) << "the new client is accepted";
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fresh, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fresh, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(fresh, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_FALSE(closedByProxy(idle.back(), 0ms)) << "the newest idle connection stays open";

    ::close(fresh);
    for (const int fd : idle)
        ::close(fd);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the proxy's process could not start under its limit";
}

} // namespace
} // namespace qg
