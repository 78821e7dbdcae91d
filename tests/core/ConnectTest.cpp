// CONNECT through a running proxy server: decryption for focused hosts, blind tunnels for the
// rest, with real curl and openssl clients where they are installed. The server runs its own
// event-loop threads, so this file also runs under ThreadSanitizer.
#include "FullListener.h"
#include "OriginServer.h"
#include "Ports.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/tls/TlsEngine.h"
#include "RawClient.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Step = OriginServer::Step;

bool have(const char* tool)
{
    int status = 0;
    test::runCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

ProxyConfiguration focusing(std::vector<std::string> hosts, bool verify = false)
{
    ProxyConfiguration configuration;
    configuration.focusHosts = std::move(hosts);
    configuration.verifyUpstreamCertificates = verify;
    return configuration;
}

MockRule rule(std::string pattern, std::string body)
{
    return MockRule{
        Uuid::random(), "inside", true, "GET", std::move(pattern), 200, {}, std::move(body), 0};
}

std::string curlThrough(const ProxyServerHarness& proxy,
                        const std::string& options,
                        const std::string& url,
                        int* status)
{
    return test::runCommand("curl -s -S --max-time 20 --noproxy '' -x http://127.0.0.1:" +
                                std::to_string(proxy.port()) + " " + options + " '" + url +
                                "' 2>&1",
                            status);
}

// A TLS client over a raw socket that trusts the proxy's root: the bytes behind the CONNECT
// answer are fed first.
struct TlsClient
{
    TlsClient(ProxyServerHarness& proxy, const std::string& host)
    {
        context.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                            proxy.authority->rootCertificate());
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        engine = std::move(tls::TlsEngine::client(context.get(), host, true)).value();
    }

    // Sends the request, then reads until the proxy closes; returns the plain answer.
    std::string exchange(RawClient& socket, std::string_view early, const std::string& request)
    {
        engine->write(request);
        std::string plain;
        engine->feed(early);
        while (true) {
            if (auto status = engine->process(plain); !status) {
                error = status.error().message;
                return plain;
            }
            if (std::string out = engine->takeOutput(); !out.empty()) {
                socket.send(out);
            }
            if (engine->peerClosed()) {
                return plain;
            }
            std::string in = socket.readSome();
            if (in.empty()) {
                return plain;
            }
            engine->feed(in);
        }
    }

    std::shared_ptr<SSL_CTX> context;
    std::unique_ptr<tls::TlsEngine> engine;
    std::string error;
};

TEST(Connect, FocusedHostIsDecryptedAndAnsweredInside)
{
    if (!have("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    // Both protocols a client may pick. An HTTP/2 client connection asks the origin once, in a
    // handshake that sends no request, whether it speaks HTTP/2 too; this one picks nothing, so
    // the request goes as HTTP/1.1 on its own connection, as every HTTP/1.1 client's does.
    for (const char* protocol : {"--http1.1", "--http2"}) {
        SCOPED_TRACE(protocol);
        auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
        OriginServer origin({OriginServer::Mode::http,
                             {Step::send(OriginServer::answer(200, "from origin"))},
                             certificate,
                             "127.0.0.1"});
        ProxyServerHarness proxy({rule("https://localhost:*/mocked", "mocked inside")},
                                 focusing({"localhost"}));
        const std::string base = "https://localhost:" + std::to_string(origin.port());
        const std::string options =
            std::string(protocol) + " --cacert '" + proxy.rootCertificateFile().string() + "'";
        int status = -1;

        EXPECT_EQ(curlThrough(proxy, options, base + "/mocked", &status), "mocked inside");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(curlThrough(proxy, options, base + "/live", &status), "from origin");
        EXPECT_EQ(status, 0);

        ASSERT_TRUE(proxy.waitForEvents(4));
        auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 2u);
        for (const auto& t : transactions) {
            EXPECT_EQ(t.request.scheme, "https");
            EXPECT_EQ(t.request.host, "localhost");
            EXPECT_EQ(t.request.port, origin.port());
            EXPECT_TRUE(t.isFocused);
            EXPECT_TRUE(t.state.isCompleted());
        }
        EXPECT_TRUE(transactions[0].kind.isMocked());
        EXPECT_TRUE(transactions[1].kind.isLive());
        ASSERT_TRUE(origin.waitForRequests(1));
        // The mocked request never left the proxy: one connection carried a request, the live
        // one; an HTTP/1.1 client's run made no other.
        std::vector<std::string> carried;
        for (const auto& connection : origin.connections()) {
            if (!connection.received.empty())
                carried.push_back(connection.received);
        }
        ASSERT_EQ(carried.size(), 1u);
        EXPECT_EQ(carried[0].rfind("GET /live HTTP/1.1\r\n", 0), 0u);
        if (std::string_view(protocol) == "--http1.1") {
            EXPECT_EQ(origin.connections().size(), 1u);
        }
    }
}

TEST(Connect, AllHostsScopeDecryptsAnyHost)
{
    ProxyConfiguration configuration;
    configuration.interceptScope = QuillgateScope::allHosts;
    ProxyServerHarness proxy({rule("https://anything.test/*", "decrypted")}, configuration);
    RawClient socket(proxy.port());
    socket.send("CONNECT anything.test:443 HTTP/1.1\r\nHost: anything.test:443\r\n\r\n");
    const std::string answer = socket.readUntil("\r\n\r\n");
    ASSERT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    TlsClient tls(proxy, "anything.test");
    const std::string plain =
        tls.exchange(socket,
                     answer.substr(answer.find("\r\n\r\n") + 4),
                     "GET /x HTTP/1.1\r\nHost: anything.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(tls.error, "");
    EXPECT_NE(plain.find("\r\n\r\ndecrypted"), std::string::npos) << plain;
    ASSERT_TRUE(proxy.waitForEvents(2));
    for (const auto& t : proxy.transactions()) {
        EXPECT_FALSE(t.kind.isTunnel());
        EXPECT_EQ(t.request.urlString(), "https://anything.test/x");
    }
}

// The client's ClientHello in the same write as the CONNECT: it reaches the TLS layer in order.
TEST(Connect, HandshakeSentWithTheConnectStillCompletes)
{
    ProxyServerHarness proxy({rule("https://eager.test/*", "eager ok")}, focusing({"eager.test"}));
    RawClient socket(proxy.port());
    TlsClient tls(proxy, "eager.test");
    std::string ignored;
    ASSERT_TRUE(tls.engine->process(ignored).ok());
    const std::string hello = tls.engine->takeOutput();
    ASSERT_FALSE(hello.empty());
    socket.send("CONNECT eager.test:443 HTTP/1.1\r\n\r\n" + hello);
    std::string answer = socket.readUntil("\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0), 0u) << answer;
    const std::string plain =
        tls.exchange(socket,
                     answer.substr(answer.find("\r\n\r\n") + 4),
                     "GET / HTTP/1.1\r\nHost: eager.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(tls.error, "");
    EXPECT_NE(plain.find("eager ok"), std::string::npos);
}

TEST(Connect, UnfocusedHostsAreTunnelledByteForByte)
{
    if (!have("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {"127.0.0.1"});
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "blind"))},
                         certificate,
                         "127.0.0.1"});
    ProxyServerHarness proxy({}, focusing({}));
    int status = -1;
    const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/t";
    EXPECT_EQ(curlThrough(proxy, "-k", url, &status), "blind");
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(proxy.waitForEvents(2));
    auto events = proxy.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, HTTPTransactionEvent::Type::started);
    EXPECT_TRUE(events[0].transaction.state.isInFlight());
    const auto& t = events[1].transaction;
    EXPECT_TRUE(t.kind.isTunnel());
    EXPECT_TRUE(t.state.isCompleted());
    EXPECT_EQ(t.request,
              (CapturedRequest{"CONNECT", "https", "127.0.0.1", origin.port(), "", {}, {}}));
    EXPECT_FALSE(t.response.has_value());
    EXPECT_TRUE(t.completedAt.has_value());
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.connections()[0].received.rfind("GET /t HTTP/1.1\r\n", 0), 0u);
}

TEST(Connect, UnreachableTunnelTargetGetsA502AndAFailedRecord)
{
    const test::ReservedPort nothingListens;
    const std::uint16_t closedPort = nothingListens.port();
    ProxyServerHarness proxy;
    RawClient socket(proxy.port());
    const std::string target = "127.0.0.1:" + std::to_string(closedPort);
    socket.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string raw = socket.readAll(&closed);
    EXPECT_TRUE(closed);
    const std::string error = "connect to " + target + ": Connection refused";
    const std::string text = "Quillgate could not connect to " + target + ": " + error;
    EXPECT_EQ(
        raw,
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    ASSERT_TRUE(proxy.waitForEvents(2));
    auto t = proxy.transactions().at(0);
    EXPECT_TRUE(t.kind.isTunnel());
    EXPECT_EQ(t.state, HTTPTransactionState::failed(error));
}

// The client resets while the connection to the target is still pending (a listener whose
// queue is full drops the SYN): the attempt stops and the tunnel's record ends failed.
TEST(Connect, AClientGoneWhileTheTunnelConnectsEndsItsRecordFailed)
{
    asio::io_context io;
    test::FullListener full(io);
    ProxyServerHarness proxy;
    {
        RawClient socket(proxy.port());
        socket.send("CONNECT 127.0.0.1:" + std::to_string(full.port()) + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(proxy.waitForEvents(1)); // started: the attempt is under way
        socket.abort();
    }
    ASSERT_TRUE(proxy.waitForEvents(2));
    const auto events = proxy.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, HTTPTransactionEvent::Type::updated);
    EXPECT_TRUE(events[1].transaction.kind.isTunnel());
    EXPECT_EQ(events[1].transaction.state,
              HTTPTransactionState::failed("The client closed the connection"));
}

// A name that only a lookup turns into this machine is caught once connected: the connection
// to ourselves closes before a byte is relayed, and the CONNECT is refused like a literal one.
TEST(Connect, ANameThatResolvesToTheProxyItselfIsRefusedOnceConnected)
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool loopback =
        std::string_view(name) != "localhost" &&
        ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found &&
        reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (found) {
        ::freeaddrinfo(found);
    }
    if (!loopback) {
        GTEST_SKIP() << "this machine's name (" << name << ") does not resolve to 127.0.0.1";
    }
    ProxyServerHarness proxy;
    RawClient socket(proxy.port());
    const std::string target = std::string(name) + ":" + std::to_string(proxy.port());
    // A second CONNECT behind it: relayed to ourselves, it would open a nested tunnel.
    socket.send("CONNECT " + target + " HTTP/1.1\r\n\r\nCONNECT " + target + " HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string raw = socket.readAll(&closed);
    EXPECT_TRUE(closed);
    const std::string text = "Quillgate does not connect to itself (" + target + ")";
    EXPECT_EQ(raw,
              "HTTP/1.1 508 Loop Detected\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    ASSERT_TRUE(proxy.waitForEvents(2));
    const auto transactions = proxy.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_TRUE(transactions[0].kind.isTunnel());
    EXPECT_EQ(transactions[0].state, HTTPTransactionState::failed(text));
}

// Inside a decrypted tunnel a request names its target in absolute form. One naming another
// scheme, host or port than the tunnel's is refused with 421 instead of being forwarded there
// (a plain "http" one would leave in cleartext); the connection stays open for the next
// request. One naming the tunnel's own authority, in any letter case, is served.
TEST(Connect, RequestsInATunnelNamingAnotherAuthorityAreMisdirected)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer tlsOrigin({OriginServer::Mode::http,
                            {Step::send(OriginServer::answer(200, "tls origin"))},
                            certificate,
                            "127.0.0.1"});
    OriginServer plainOrigin({OriginServer::Mode::http,
                              {Step::send(OriginServer::answer(200, "leaked"))},
                              {},
                              "127.0.0.1"});
    const auto ports = [&](std::string text) {
        for (const auto& [key, port] :
             {std::pair<std::string, std::uint16_t>{"{tls}", tlsOrigin.port()},
              {"{plain}", plainOrigin.port()}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                text.replace(at, key.size(), std::to_string(port));
            }
        }
        return text;
    };
    const struct
    {
        const char* name;
        const char* target;
        const char* names; // what the refusal says the request names; empty: served
    } cases[] = {
        {"cleartext to another host", "http://127.0.0.1:{plain}/leak", "http://127.0.0.1:{plain}"},
        {"another host", "https://other.test/x", "https://other.test:443"},
        {"another port", "https://localhost:{plain}/x", "https://localhost:{plain}"},
        {"plain http to the tunnel's authority",
         "http://localhost:{tls}/x",
         "http://localhost:{tls}"},
        {"the tunnel's own authority", "https://LocalHost:{tls}/own", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerHarness proxy({}, focusing({"localhost"}));
        const std::size_t tlsBefore = tlsOrigin.connectionCount();
        RawClient socket(proxy.port());
        socket.send(ports("CONNECT localhost:{tls} HTTP/1.1\r\n\r\n"));
        const std::string answer = socket.readUntil("\r\n\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0), 0u) << answer;
        TlsClient tls(proxy, "localhost");
        const std::string plain = tls.exchange(
            socket,
            answer.substr(answer.find("\r\n\r\n") + 4),
            ports(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                  "GET /after HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(tls.error, "");
        const bool served = std::string_view(c.names).empty();
        const std::string text = ports(std::string("Quillgate refused the request: it names ") +
                                       c.names + ", not this tunnel's https://localhost:{tls}");
        if (served) {
            EXPECT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
        } else {
            // No "Connection: close": the tunnel stays usable.
            EXPECT_EQ(plain.rfind("HTTP/1.1 421 Misdirected Request\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: " +
                                      std::to_string(text.size()) + "\r\n\r\n" + text,
                                  0),
                      0u)
                << plain;
        }
        // The request behind it is served on the same connection.
        EXPECT_NE(plain.rfind("\r\n\r\ntls origin"), std::string::npos) << plain;
        EXPECT_EQ(plain.find("leaked"), std::string::npos) << plain;

        ASSERT_TRUE(proxy.waitForEvents(4));
        const auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 2u);
        if (served) {
            EXPECT_TRUE(transactions[0].state.isCompleted());
            EXPECT_EQ(transactions[0].request.path, "/own");
        } else {
            EXPECT_EQ(transactions[0].state, HTTPTransactionState::failed(text));
            EXPECT_FALSE(transactions[0].response.has_value());
            EXPECT_EQ(transactions[0].request.urlString(), ports(c.target));
        }
        EXPECT_TRUE(transactions[1].state.isCompleted());
        EXPECT_EQ(transactions[1].request.path, "/after");
        EXPECT_EQ(plainOrigin.connectionCount(), 0u) << "nothing went to the other origin";
        ASSERT_TRUE(tlsOrigin.waitForRequests(tlsBefore + (served ? 2 : 1)));
    }
}

TEST(Connect, HalfCloseReachesTheOtherSideAndDataKeepsFlowingBack)
{
    OriginServer echo({OriginServer::Mode::echo, {}, {}, "127.0.0.1"});
    ProxyServerHarness proxy;
    RawClient socket(proxy.port());
    // The first bytes for the origin come in the same write as the CONNECT.
    socket.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nearly ");
    std::string got = socket.readUntil("early ");
    EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\nearly ");
    socket.send("late");
    EXPECT_EQ(socket.readUntil("late"), "late");
    socket.shutdownWrite(); // the origin sees the end, answers, then closes
    bool closed = false;
    EXPECT_EQ(socket.readAll(&closed), "[eof]");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(proxy.waitForEvents(2));
    EXPECT_TRUE(proxy.transactions().at(0).state.isCompleted());
    ASSERT_TRUE(echo.waitForClosed(1));
    EXPECT_EQ(echo.connections()[0].received, "early late");
}

TEST(Connect, ClosingTheClientClosesTheOriginAndCompletesTheTunnel)
{
    OriginServer echo({OriginServer::Mode::echo, {}, {}, "127.0.0.1"});
    ProxyServerHarness proxy;
    {
        RawClient socket(proxy.port());
        socket.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping");
        EXPECT_NE(socket.readUntil("ping").find("ping"), std::string::npos);
    }
    EXPECT_TRUE(echo.waitForClosed(1));
    ASSERT_TRUE(proxy.waitForEvents(2));
    EXPECT_TRUE(proxy.transactions().at(0).state.isCompleted());
}

// A receiver that stops reading makes the tunnel stop reading from the sender: memory stays
// bounded, and every byte still arrives.
TEST(Connect, TunnelAppliesBackPressure)
{
    constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
    OriginServer origin(
        {OriginServer::Mode::http,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"),
          Step::generate(kSize)},
         {},
         "127.0.0.1"});
    ProxyServerHarness proxy;
    RawClient socket(proxy.port());
    socket.send("CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The CONNECT answer, then the origin's head, then the body.
    std::string head;
    auto secondHeadEnd = [&] {
        const auto first = head.find("\r\n\r\n");
        return first == std::string::npos ? first : head.find("\r\n\r\n", first + 4);
    };
    while (secondHeadEnd() == std::string::npos) {
        std::string more = socket.readSome(20s);
        ASSERT_FALSE(more.empty());
        head += more;
    }
    const std::size_t bodyStart = secondHeadEnd() + 4;
    const std::size_t before = test::residentBytes();
    std::this_thread::sleep_for(3s);
    EXPECT_LT(test::residentBytes(), before + 64u * 1024 * 1024)
        << "the tunnel buffered the stalled data";

    std::uint64_t received = head.size() - bodyStart;
    bool same = OriginServer::matchesPattern(0, std::string_view(head).substr(bodyStart));
    while (received < kSize) {
        std::string piece = socket.readSome(20s);
        if (piece.empty()) {
            break;
        }
        same = same && OriginServer::matchesPattern(received, piece);
        received += piece.size();
    }
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(same);
}

TEST(Connect, FocusChangesTakeEffectForTheNextConnect)
{
    OriginServer echo({OriginServer::Mode::echo, {}, {}, "127.0.0.1"});
    ProxyServerHarness proxy({}, focusing({}));
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
    {
        RawClient socket(proxy.port());
        socket.send(connect + "plain");
        EXPECT_NE(socket.readUntil("plain").find("plain"), std::string::npos); // echoed: tunnelled
    }
    ASSERT_TRUE(proxy.waitForEvents(2));
    EXPECT_TRUE(proxy.transactions().at(0).kind.isTunnel());

    auto configuration = proxy.state->configuration();
    configuration.focusHosts = {"127.0.0.1"};
    proxy.state->setConfiguration(configuration);
    {
        RawClient socket(proxy.port());
        TlsClient tls(proxy, "127.0.0.1");
        socket.send(connect);
        std::string answer = socket.readUntil("\r\n\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0), 0u);
        // The proxy now plays the TLS server itself, with a certificate for the address.
        tls.exchange(socket,
                     answer.substr(answer.find("\r\n\r\n") + 4),
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(tls.error, "");
        EXPECT_TRUE(tls.engine->handshakeComplete());
    }
    // No second tunnel: the request inside was read by the proxy itself.
    ASSERT_TRUE(proxy.waitForEvents(4));
    auto transactions = proxy.transactions();
    ASSERT_EQ(transactions.size(), 2u);
    EXPECT_TRUE(transactions[1].kind.isLive());
    EXPECT_EQ(transactions[1].request.urlString(),
              "https://127.0.0.1:" + std::to_string(echo.port()) + "/");
}

TEST(Connect, OpensslClientsGetTls12AndTheAlpnTheSettingAllows)
{
    if (!have("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const struct
    {
        bool offerHttp2;
        const char* offered;
        const char* picked;
    } cases[] = {
        {true, "h2,http/1.1", "ALPN protocol: h2"},
        {true, "http/1.1", "ALPN protocol: http/1.1"},
        // HTTP/2 off: "http/1.1" only, however the client asks.
        {false, "h2,http/1.1", "ALPN protocol: http/1.1"},
        {false, "h2", "No ALPN negotiated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offerHttp2 << " " << c.offered);
        ProxyConfiguration configuration = focusing({"localhost"});
        configuration.offerHttp2 = c.offerHttp2;
        ProxyServerHarness proxy({}, configuration);
        const std::string base =
            "echo | openssl s_client -proxy 127.0.0.1:" + std::to_string(proxy.port()) +
            " -connect localhost:443 -servername localhost ";
        int status = 0;
        const std::string alpn = test::runCommand(base + "-alpn " + c.offered + " 2>&1", &status);
        EXPECT_NE(alpn.find(c.picked), std::string::npos) << alpn;
    }
    ProxyServerHarness proxy({}, focusing({"localhost"}));
    const std::string base =
        "echo | openssl s_client -proxy 127.0.0.1:" + std::to_string(proxy.port()) +
        " -connect localhost:443 -servername localhost ";
    int status = 0;
    const std::string old = test::runCommand(base + "-tls1_1 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(old.find("Cipher is ECDHE"), std::string::npos) << old;
    EXPECT_TRUE(proxy.events().empty());
}

TEST(Connect, ClientThatDistrustsTheRootLeavesNoRecordAndNoConnection)
{
    if (!have("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    ProxyServerHarness proxy({}, focusing({"localhost"}));
    const std::size_t sockets = test::openSocketCount();
    int status = 0;
    curlThrough(proxy, "", "https://localhost:443/", &status);
    EXPECT_EQ(status, 60); // the peer's certificate cannot be checked
    // The proxy closes its side once the handshake fails; its descriptors come back.
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i) {
        settled = test::openSocketCount() <= sockets;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(settled) << test::openSocketCount() << " open, " << sockets << " before";
    EXPECT_TRUE(proxy.events().empty());
}

} // namespace
} // namespace qg
