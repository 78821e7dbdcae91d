// Clients that go away while the proxy is not reading from them: reads paused by the queue
// bound, by a client that does not take its answers, or by a tunnel partner that does not take
// the bytes. The proxy must still notice, give up the origin connection, emit nothing more for
// the abandoned exchanges and give back every descriptor. A real server with its own event-loop
// threads, so this file also runs under ThreadSanitizer.
#include "OriginServer.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/tls/TlsEngine.h"
#include "RawClient.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Step = OriginServer::Step;

// The proxy answers the reset within a second; the descriptors may take up to the lingering
// close of the origin side (two seconds) to come back.
constexpr auto kGivenUp = 1s;
constexpr auto kDescriptorsBack = 5s;

bool socketsBackTo(std::size_t baseline)
{
    const auto deadline = std::chrono::steady_clock::now() + kDescriptorsBack;
    while (test::openSocketCount() != baseline) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string pipelined(const std::string& base, int count)
{
    std::string requests;
    for (int i = 0; i < count; ++i) {
        requests += "GET " + base + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    return requests;
}

std::string origin(const OriginServer& server)
{
    return "http://127.0.0.1:" + std::to_string(server.port());
}

// Events of the exchanges that went to this origin port.
std::vector<HTTPTransactionEvent> eventsFor(const ProxyServerHarness& proxy, std::uint16_t port)
{
    std::vector<HTTPTransactionEvent> out;
    for (const auto& event : proxy.events()) {
        if (event.transaction.request.port == port) {
            out.push_back(event);
        }
    }
    return out;
}

// A client of a normal origin is answered.
void expectServed(ProxyServerHarness& proxy, const OriginServer& normal)
{
    RawClient other(proxy.port());
    ASSERT_TRUE(other.send("GET " + origin(normal) + "/other HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = other.readResponse();
    ASSERT_TRUE(response) << "another client was not served";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "fine");
}

// After the client's reset: the proxy gave up the origin connection within a second, serves
// others, and holds no socket more than before the client came.
void expectReleased(ProxyServerHarness& proxy,
                    const OriginServer& abandoned,
                    const OriginServer& normal,
                    std::size_t baseline)
{
    EXPECT_TRUE(abandoned.waitForClosed(1, kGivenUp)) << "the origin connection stayed open";
    expectServed(proxy, normal);
    EXPECT_TRUE(socketsBackTo(baseline))
        << test::openSocketCount() << " sockets, " << baseline << " before";
}

// The abandoned exchange was started and then ended failed by the client's reset; none behind
// it was started.
void expectEndedByTheClient(const ProxyServerHarness& proxy, std::uint16_t port)
{
    auto events = eventsFor(proxy, port);
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        events = eventsFor(proxy, port);
    }
    ASSERT_EQ(events.size(), 2u) << "only the request in flight was dispatched";
    EXPECT_EQ(events[0].type, HTTPTransactionEvent::Type::started);
    EXPECT_EQ(events[1].type, HTTPTransactionEvent::Type::updated);
    EXPECT_EQ(events[1].transaction.id, events[0].transaction.id);
    EXPECT_EQ(events[1].transaction.state,
              HTTPTransactionState::failed("The client closed the connection"));
}

// Sends as much as the peer takes until nothing moves for a while: the proxy has stopped
// reading from this client. Returns the bytes sent.
std::size_t sendUntilStalled(int fd)
{
    const std::string block(256 * 1024, 'z');
    std::size_t sent = 0;
    while (sent < (1u << 30)) {
        const long n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) {
            break;
        }
    }
    return sent;
}

// Waits until the bytes waiting in this socket stop growing: the proxy has stopped writing.
void waitUntilBacklogSettles(int fd)
{
    int last = -1;
    for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        int now = 0;
        ::ioctl(fd, FIONREAD, &now);
        steady = now == last && now > 0 ? steady + 1 : 0;
        last = now;
    }
}

class VanishedClient : public ::testing::TestWithParam<int>
{
  protected:
    OriginServer hanging_{{OriginServer::Mode::http, {Step::stallUntilClosed()}, {}, "127.0.0.1"}};
    OriginServer normal_{{OriginServer::Mode::http,
                          {Step::send(OriginServer::answer(200, "fine"))},
                          {},
                          "127.0.0.1"}};
};

TEST_P(VanishedClient, PipeliningPastTheBoundThenResettingReleasesTheOrigin)
{
    // One request in flight to an origin that never answers and the rest queued behind it;
    // past 32 queued requests the client is no longer read from when it resets.
    const int count = GetParam();
    ProxyServerHarness proxy;
    const std::size_t baseline = test::openSocketCount();
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(pipelined(origin(hanging_), count)));
        ASSERT_TRUE(hanging_.waitForRequests(1));
        expectServed(proxy, normal_);
        client.abort();
    }
    expectReleased(proxy, hanging_, normal_, baseline);
    expectEndedByTheClient(proxy, hanging_.port());
    EXPECT_EQ(hanging_.connectionCount(), 1u);
}

TEST_P(VanishedClient, HalfClosingAndThenResettingReleasesTheOrigin)
{
    // After the client's FIN nothing more is read from it, paused or not; its reset while the
    // answer is awaited must still be seen.
    ProxyServerHarness proxy;
    const std::size_t baseline = test::openSocketCount();
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(pipelined(origin(hanging_), GetParam())));
        client.shutdownWrite();
        ASSERT_TRUE(hanging_.waitForRequests(1));
        expectServed(proxy, normal_);
        client.abort();
    }
    expectReleased(proxy, hanging_, normal_, baseline);
    expectEndedByTheClient(proxy, hanging_.port());
}

TEST_P(VanishedClient, HalfClosingWhilePausedStillGetsEveryAnswer)
{
    // The end of the client's input waits behind the requests the proxy has not read yet.
    const int count = GetParam();
    ProxyServerHarness proxy;
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(pipelined(origin(normal_), count)));
    client.shutdownWrite();
    for (int i = 0; i < count; ++i) {
        auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response) << "answer " << i;
        EXPECT_EQ(response->body, "fine");
    }
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(proxy.waitForEvents(2 * static_cast<std::size_t>(count)));
}

// Below the bound (reads never pause), at it, and far past it.
INSTANTIATE_TEST_SUITE_P(Queued, VanishedClient, ::testing::Values(8, 33, 50));

TEST(VanishedClients, AClientThatStopsReadingALargeResponseThenResets)
{
    constexpr std::uint64_t kSize = 256ull << 20;
    OriginServer big(
        {OriginServer::Mode::http,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"),
          Step::generate(kSize)},
         {},
         "127.0.0.1"});
    OriginServer normal({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "fine"))},
                         {},
                         "127.0.0.1"});
    ProxyServerHarness proxy;
    const std::size_t baseline = test::openSocketCount();
    {
        RawClient client(proxy.port());
        // Requests queued behind the large one are parsed but wait for its end.
        ASSERT_TRUE(client.send(pipelined(origin(big), 40)));
        ASSERT_TRUE(big.waitForRequests(1));
        waitUntilBacklogSettles(client.fd());
        expectServed(proxy, normal);
        client.abort();
    }
    expectReleased(proxy, big, normal, baseline);
    expectEndedByTheClient(proxy, big.port());
}

TEST(VanishedClients, AResetOnTheStalledSideOfATunnelClosesTheOtherSide)
{
    // The origin reads its first request and then nothing: the tunnel stops reading from the
    // client once the origin side is backed up, and the client resets.
    OriginServer stalled({OriginServer::Mode::http, {Step::stallUntilClosed()}, {}, "127.0.0.1"});
    OriginServer normal({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "fine"))},
                         {},
                         "127.0.0.1"});
    ProxyServerHarness proxy;
    const std::size_t baseline = test::openSocketCount();
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("CONNECT 127.0.0.1:" + std::to_string(stalled.port()) +
                                " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(stalled.waitForRequests(1));
        EXPECT_GT(sendUntilStalled(client.fd()), 1u << 20);
        expectServed(proxy, normal);
        client.abort();
    }
    expectReleased(proxy, stalled, normal, baseline);
    ASSERT_TRUE(proxy.waitForEvents(2 + 4));
    const auto events = eventsFor(proxy, stalled.port());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].transaction.state.isCompleted()) << "a tunnel ends when its client goes";
}

TEST(VanishedClients, AResetInsideADecryptedConnectionReleasesTheOrigin)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer hanging(
        {OriginServer::Mode::http, {Step::stallUntilClosed()}, certificate, "127.0.0.1"});
    OriginServer normal({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "fine"))},
                         {},
                         "127.0.0.1"});
    ProxyConfiguration configuration;
    configuration.focusHosts = {"localhost"};
    configuration.verifyUpstreamCertificates = false;
    ProxyServerHarness proxy({}, configuration);
    const std::size_t baseline = test::openSocketCount();
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("CONNECT localhost:" + std::to_string(hanging.port()) +
                                " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");

        std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                            proxy.authority->rootCertificate());
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        auto engine = std::move(tls::TlsEngine::client(context.get(), "localhost", true)).value();
        engine->write(pipelined("", 50));
        // The handshake, then the requests; the answers are never read.
        for (std::string plain;;) {
            ASSERT_TRUE(engine->process(plain));
            if (std::string out = engine->takeOutput(); !out.empty()) {
                ASSERT_TRUE(client.send(out));
            }
            if (engine->handshakeComplete() && engine->pendingPlainOutput() == 0) {
                break;
            }
            std::string in = client.readSome();
            ASSERT_FALSE(in.empty()) << "the TLS handshake did not complete";
            engine->feed(in);
        }
        ASSERT_TRUE(hanging.waitForRequests(1));
        expectServed(proxy, normal);
        client.abort();
    }
    expectReleased(proxy, hanging, normal, baseline);
    expectEndedByTheClient(proxy, hanging.port());
}

} // namespace
} // namespace qg
