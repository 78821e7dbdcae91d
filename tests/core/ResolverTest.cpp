#include "QuillgateCore/net/Resolver.h"

#include "FullListener.h"
#include "Ports.h"
#include "QuillgateCore/net/TcpConnector.h"

#include <asio/ip/udp.hpp>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the loop until `done` holds or the time is up.
template <typename Predicate>
bool runUntil(asio::io_context& loop, Predicate done, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
        loop.restart();
        loop.run_for(10ms);
    }
    return done();
}

// A name server on loopback that never answers: lookups sent to it can only time out, and
// nothing leaves the machine.
struct SilentNameServer
{
    explicit SilentNameServer(asio::io_context& loop)
        : socket(loop, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
    }
    std::string address() const
    {
        return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
    }
    asio::ip::udp::socket socket;
};

std::optional<Result<Resolver::Endpoints>>
resolveNow(asio::io_context& loop, const std::string& host, std::uint16_t port)
{
    std::optional<Result<Resolver::Endpoints>> result;
    Resolver::of(loop).resolve(
        host, port, [&](Result<Resolver::Endpoints> r) { result = std::move(r); });
    runUntil(loop, [&] { return result.has_value(); });
    return result;
}

TEST(Resolver, AnswersLiteralsAndTheHostsFileWithoutAServer)
{
    asio::io_context loop;
    SilentNameServer silent(loop);
    Resolver::of(loop).configure({{silent.address()}, 2000ms, 1, true});

    struct Case
    {
        std::string host;
        std::string first;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"fe80::1%lo", "fe80::1%lo"}, // scoped link-local
        {"localhost", "127.0.0.1"},   // from the hosts file
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto result = resolveNow(loop, c.host, 8080);
        ASSERT_TRUE(result.has_value()) << c.host;
        ASSERT_TRUE(result->ok()) << c.host << ": " << result->error().message;
        ASSERT_FALSE(result->value().empty());
        EXPECT_EQ(result->value().front().address().to_string(), c.first);
        EXPECT_EQ(result->value().front().port(), 8080);
        // The silent server would have made any real lookup take the full timeout.
        EXPECT_LT(Clock::now() - start, 1000ms) << c.host;
    }
}

TEST(Resolver, NamesUnderInvalidFailAtOnce)
{
    asio::io_context loop;
    SilentNameServer silent(loop);
    Resolver::of(loop).configure({{silent.address()}, 3000ms, 1, true});
    for (std::string host : {"nothing.invalid", "a.b.INVALID.", "invalid", ""}) {
        const auto start = Clock::now();
        auto result = resolveNow(loop, host, 80);
        ASSERT_TRUE(result.has_value()) << host;
        ASSERT_FALSE(result->ok()) << host;
        EXPECT_EQ(result->error().message, "Domain name not found");
        EXPECT_LT(Clock::now() - start, 500ms);
    }
}

// A lookup stuck on a slow server must not delay other lookups on the same loop, and it ends
// with a timeout of its own.
TEST(Resolver, SlowLookupHoldsUpNothingElse)
{
    asio::io_context loop;
    SilentNameServer silent(loop);
    Resolver::of(loop).configure({{silent.address()}, 400ms, 1, false});

    std::optional<Result<Resolver::Endpoints>> slow;
    std::optional<Result<Resolver::Endpoints>> quick;
    const auto start = Clock::now();
    Resolver::of(loop).resolve("slow.example", 80, [&](auto r) { slow = std::move(r); });
    Resolver::of(loop).resolve("10.1.2.3", 80, [&](auto r) { quick = std::move(r); });
    ASSERT_TRUE(runUntil(loop, [&] { return quick.has_value(); }));
    EXPECT_FALSE(slow.has_value());
    EXPECT_LT(Clock::now() - start, 300ms);

    ASSERT_TRUE(runUntil(
        loop, [&] { return slow.has_value(); }, 5000ms));
    ASSERT_FALSE(slow->ok());
    EXPECT_EQ(slow->error().message, "Timeout while contacting DNS servers");
    EXPECT_EQ(Resolver::of(loop).pendingLookups(), 0u);
}

TEST(Resolver, CancelledLookupCallsNothingAndDestructionWithLookupsIsClean)
{
    auto loop = std::make_unique<asio::io_context>();
    // The server's socket belongs to the loop, so it must go before the loop does.
    auto silent = std::make_unique<SilentNameServer>(*loop);
    Resolver::of(*loop).configure({{silent->address()}, 5000ms, 1, false});
    bool called = false;
    auto id = Resolver::of(*loop).resolve("a.example", 80, [&](auto) { called = true; });
    Resolver::of(*loop).cancel(id);
    Resolver::of(*loop).resolve("b.example", 80, [&](auto) { called = true; });
    runUntil(
        *loop, [] { return false; }, 100ms);
    silent.reset();
    loop.reset(); // b.example still pending: dropped, not called
    EXPECT_FALSE(called);
}

std::optional<TcpConnector::Outcome> connectNow(asio::io_context& loop,
                                                const std::string& host,
                                                std::uint16_t port,
                                                std::chrono::milliseconds timeout = 5000ms)
{
    std::optional<TcpConnector::Outcome> outcome;
    auto connector = TcpConnector::start(
        loop, host, port, timeout, [&](TcpConnector::Outcome o) { outcome = std::move(o); });
    runUntil(
        loop, [&] { return outcome.has_value(); }, timeout + 2000ms);
    return outcome;
}

TEST(TcpConnector, ConnectsByNameAndByLiteral)
{
    asio::io_context loop;
    asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto outcome = connectNow(loop, host, port);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(outcome->socket) << host << ": " << outcome->failure.describe();
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getpeername(outcome->socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length),
                  0);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port), port);
        EXPECT_TRUE(::fcntl(outcome->socket.fd(), F_GETFL) & O_NONBLOCK);
    }
}

TEST(TcpConnector, DescribesEachWayOfFailing)
{
    asio::io_context loop;
    SilentNameServer silent(loop);
    Resolver::of(loop).configure({{silent.address()}, 5000ms, 1, false});
    const qg::test::ReservedPort nothingListens;
    const auto port = nothingListens.port();

    auto refused = connectNow(loop, "127.0.0.1", port);
    ASSERT_TRUE(refused && !refused->socket);
    EXPECT_EQ(refused->failure.describe(),
              "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    auto unknown = connectNow(loop, "nowhere.invalid", port);
    ASSERT_TRUE(unknown && !unknown->socket);
    EXPECT_EQ(unknown->failure.describe(), "Domain name not found");

    // The lookup hangs on the silent server; the connect timeout ends the attempt.
    const auto start = Clock::now();
    auto slow = connectNow(loop, "slow.example", port, 300ms);
    ASSERT_TRUE(slow && !slow->socket);
    EXPECT_TRUE(slow->failure.timedOut);
    EXPECT_EQ(slow->failure.describe(), "Connection timed out");
    EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST(TcpConnector, TriesTheNextAddressAfterARefusal)
{
    // localhost may give ::1 first where the listener is not; the IPv4 address must follow.
    asio::io_context loop;
    asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    auto outcome = connectNow(loop, "localhost", listener.local_endpoint().port());
    ASSERT_TRUE(outcome && outcome->socket);
}

TEST(TcpConnector, AConnectionNotUpAtOnceIsAwaitedUntilTheDeadline)
{
    // The connect stays pending, which is the path a distant server takes, here on loopback.
    asio::io_context loop;
    qg::test::FullListener listener(loop);
    const auto port = listener.port();

    const auto start = Clock::now();
    auto late = connectNow(loop, "127.0.0.1", port, 300ms);
    ASSERT_TRUE(late && !late->socket);
    EXPECT_TRUE(late->failure.timedOut);
    EXPECT_EQ(late->failure.describe(),
              "connect to 127.0.0.1:" + std::to_string(port) + ": Connection timed out");
    EXPECT_GE(Clock::now() - start, 250ms);

    // Room in the queue again: the retried SYN gets through and the wait ends in a connection.
    std::optional<TcpConnector::Outcome> outcome;
    auto connector = TcpConnector::start(
        loop, "127.0.0.1", port, 10000ms, [&](TcpConnector::Outcome o) { outcome = std::move(o); });
    runUntil(
        loop, [] { return false; }, 100ms);
    EXPECT_FALSE(outcome.has_value());
    asio::ip::tcp::socket accepted(loop);
    listener.acceptor().accept(accepted);
    ASSERT_TRUE(runUntil(
        loop, [&] { return outcome.has_value(); }, 8000ms));
    ASSERT_TRUE(outcome->socket) << outcome->failure.describe();
    EXPECT_EQ(outcome->remote.port(), port);
}

TEST(TcpConnector, TheServerCanAcceptAsSoonAsTheConnectionIsUp)
{
    // With first bytes to send, the handshake's last ACK waits to leave with them; without,
    // nothing may hold it back, or a server that speaks first (behind a tunnel) would not see
    // the connection. On loopback both arrive inside the client's own calls, so the listener
    // has the connection, and any first bytes, by the time the outcome is reported.
    struct Case
    {
        const char* name;
        std::vector<Bytes> firstBytes;
        std::string expected;
    };
    const Case cases[] = {
        {"no first bytes", {}, ""},
        {"first bytes",
         {Bytes("GET / HTTP/1.1\r\n"), Bytes("Host: a\r\n\r\n")},
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context loop;
        asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
        // Non-blocking, so that a connection not there yet fails the accept below instead of
        // waiting for it.
        ::fcntl(listener.native_handle(),
                F_SETFL,
                ::fcntl(listener.native_handle(), F_GETFL) | O_NONBLOCK);
        std::optional<TcpConnector::Outcome> outcome;
        auto connector = TcpConnector::start(
            loop,
            "127.0.0.1",
            listener.local_endpoint().port(),
            5000ms,
            [&](TcpConnector::Outcome o) { outcome = std::move(o); },
            c.firstBytes);
        ASSERT_TRUE(runUntil(loop, [&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->socket) << outcome->failure.describe();
        EXPECT_EQ(outcome->sent, c.expected.size());

        const int accepted = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK);
        ASSERT_GE(accepted, 0) << "the listener has no connection yet";
        std::string received(64, '\0');
        const ssize_t n = ::recv(accepted, received.data(), received.size(), 0);
        received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(received, c.expected);
        ::close(accepted);
    }
}

TEST(TcpConnector, AnAddressThatFailsAtOnceIsReportedOnALaterTurn)
{
    // The kernel refuses a connect to the broadcast address inside the call (no packet leaves).
    asio::io_context loop;
    bool started = false;
    std::optional<TcpConnector::Outcome> outcome;
    auto connector =
        TcpConnector::start(loop, "255.255.255.255", 80, 5000ms, [&](TcpConnector::Outcome o) {
            EXPECT_TRUE(started) << "called back from inside start()";
            outcome = std::move(o);
        });
    started = true;
    ASSERT_TRUE(runUntil(loop, [&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->socket);
    EXPECT_EQ(outcome->failure.describe().rfind("connect to 255.255.255.255:80: ", 0), 0u)
        << outcome->failure.describe();
}

TEST(TcpConnector, CancelledAttemptCallsNothing)
{
    asio::io_context loop;
    asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    bool called = false;
    auto connector = TcpConnector::start(
        loop, "127.0.0.1", listener.local_endpoint().port(), 5000ms, [&](TcpConnector::Outcome) {
            called = true;
        });
    connector->cancel();
    runUntil(
        loop, [] { return false; }, 200ms);
    EXPECT_FALSE(called);
}

} // namespace
} // namespace qg::net
