// A replay from the application goes to the proxy's own listener like any client's request: the
// bytes it sends, and, through a real server and loopback origin, what the origin gets, which
// transaction the handler reports as the replay, and a mock rule answering it.
#include "QuillgateCore/proxy/ReplaySender.h"

#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/http/OriginRequest.h"
#include "RawClient.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;

TEST(ProxyRequestBytes, WritesTheClientSideOfTheRequest)
{
    struct Case
    {
        const char* what;
        CapturedRequest request;
        std::string expected;
    };
    const Case cases[] = {
        {"a GET: absolute form, hop-by-hop lines left to the proxy's rule",
         {"GET",
          "http",
          "api.test",
          8080,
          "/a?b=1",
          {{"Host", "api.test:8080"}, {"Proxy-Connection", "keep-alive"}, {"Accept", "*/*"}},
          {}},
         "GET http://api.test:8080/a?b=1 HTTP/1.1\r\nHost: api.test:8080\r\n"
         "Proxy-Connection: keep-alive\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"an edited body: the length is the body's, not the recorded line's",
         {"POST",
          "http",
          "api.test",
          80,
          "/p",
          {{"Host", "api.test"}, {"Content-Length", "2"}, {"Content-Type", "text/plain"}},
          Bytes("hello")},
         "POST http://api.test/p HTTP/1.1\r\nHost: api.test\r\nContent-Length: 5\r\n"
         "Content-Type: text/plain\r\nConnection: close\r\n\r\nhello"},
        {"a chunked request was recorded whole: it goes with a length; keep-alive becomes close",
         {"PUT",
          "http",
          "api.test",
          80,
          "/u",
          {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}},
          Bytes("abc")},
         "PUT http://api.test/u HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"an empty POST still says its length",
         {"POST", "http", "api.test", 80, "/", {}, {}},
         "POST http://api.test/ HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(proxyRequestBytes(c.request), c.expected);
    }
}

TEST(TunnelRequestBytes, WritesTheRequestAsSentInsideTheTunnel)
{
    struct Case
    {
        const char* what;
        CapturedRequest request;
        std::string expected;
    };
    const Case cases[] = {
        {"origin form; lines as recorded (an HTTP/2 row's lower-case names kept)",
         {"GET", "https", "api.test", 443, "/a?b=1", {{"host", "api.test"}, {"accept", "*/*"}}, {}},
         "GET /a?b=1 HTTP/1.1\r\nhost: api.test\r\naccept: */*\r\nConnection: close\r\n\r\n"},
        {"no Host line: one first, with a port that is not the default",
         {"POST", "https", "api.test", 8443, "/p", {{"X-A", "1"}}, Bytes("xy")},
         "POST /p HTTP/1.1\r\nHost: api.test:8443\r\nX-A: 1\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\nxy"},
        {"an IPv6 literal in brackets",
         {"GET", "https", "::1", 443, "/", {}, {}},
         "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tunnelRequestBytes(c.request), c.expected);
    }
}

// The ids the handler reported as replays, from its loop thread.
struct Reported
{
    std::mutex lock;
    std::vector<Uuid> ids;

    ReplayConnections::TransactionCallback callback()
    {
        return [this](const Uuid& id) {
            std::lock_guard guard(lock);
            ids.push_back(id);
        };
    }
    std::vector<Uuid> taken()
    {
        std::lock_guard guard(lock);
        return ids;
    }
};

OriginServer::Options answering(std::string answer)
{
    OriginServer::Options options;
    options.answer = {OriginServer::Step::send(std::move(answer))};
    return options;
}

TEST(ReplayThroughProxy, TheOriginGetsTheFirstBytesAndTheReplayIsReported)
{
    OriginServer origin(answering(OriginServer::answer(200, "ok")));
    test::ProxyServerHarness proxy;
    const std::string path = "/items?q=a%20b";
    {
        test::RawClient client(proxy.port());
        ASSERT_TRUE(client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                "\r\nProxy-Connection: keep-alive\r\nX-Trace: 1\r\n"
                                "Content-Length: 4\r\n\r\nbody"));
        ASSERT_TRUE(client.readResponse());
    }
    ASSERT_TRUE(origin.waitForRequests(1));
    auto recorded = proxy.transactions();
    ASSERT_EQ(recorded.size(), 1u);

    Reported reported;
    const auto failure = sendThroughProxy(proxy.port(),
                                          proxyRequestBytes(recorded[0].request),
                                          *proxy.server->replayConnections(),
                                          reported.callback(),
                                          10s);
    ASSERT_FALSE(failure) << failure->description();
    ASSERT_TRUE(origin.waitForRequests(2));
    const auto connections = origin.connections();
    EXPECT_EQ(connections[1].received, connections[0].received);

    ASSERT_TRUE(proxy.waitForEvents(4)); // started and updated of each
    recorded = proxy.transactions();
    ASSERT_EQ(recorded.size(), 2u);
    // Only the replay's transaction is reported, and only once.
    EXPECT_EQ(reported.taken(), std::vector<Uuid>{recorded[1].id});
    // The record shows the request as sent, which differs only by the Connection line added.
    CapturedRequest expected = recorded[0].request;
    expected.headers.push_back({"Connection", "close"});
    EXPECT_EQ(recorded[1].request.headers, expected.headers);
    EXPECT_EQ(recorded[1].request.body.view(), "body");

    // A later client whose port happens to be free again is an ordinary client.
    test::RawClient other(proxy.port());
    ASSERT_TRUE(other.send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                           "/x HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(other.readResponse());
    EXPECT_EQ(reported.taken().size(), 1u);
}

TEST(ReplayThroughProxy, AMockRuleAnswersAReplayAsAnyRequest)
{
    MockRule rule;
    rule.id = Uuid::random();
    rule.name = "Canned";
    rule.urlPattern = "http://mock.invalid/*";
    rule.statusCode = 203;
    rule.body = "canned";
    test::ProxyServerHarness proxy({rule});
    Reported reported;
    const CapturedRequest request{
        "GET", "http", "mock.invalid", 80, "/a", {{"Host", "mock.invalid"}}, {}};
    const auto failure = sendThroughProxy(proxy.port(),
                                          proxyRequestBytes(request),
                                          *proxy.server->replayConnections(),
                                          reported.callback(),
                                          10s);
    ASSERT_FALSE(failure) << failure->description();
    ASSERT_TRUE(proxy.waitForEvents(2));
    const auto recorded = proxy.transactions();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].isMocked());
    ASSERT_TRUE(recorded[0].response);
    EXPECT_EQ(recorded[0].response->statusCode, 203);
    EXPECT_EQ(reported.taken(), std::vector<Uuid>{recorded[0].id});
}

// Inside the CONNECT of a focused host the sender checks the proxy's leaf against the root it
// is given: the proxy's own root passes and the replay is reported; any other root ends the
// send before a request byte goes in. A CONNECT the proxy refuses is an error with its status.
TEST(ReplayThroughProxy, TheCertificateInTheTunnelIsChecked)
{
    OriginServer::Options options = answering(OriginServer::answer(200, "secure"));
    options.certificate = test::TestCertificate::make("origin", {"localhost"}, {"127.0.0.1"});
    OriginServer origin(options);
    ProxyConfiguration configuration = test::ProxyServerHarness::portZero();
    configuration.focusHosts = {"127.0.0.1"};
    configuration.verifyUpstreamCertificates = false;
    test::ProxyServerHarness proxy({}, configuration);
    const std::string otherRoot = test::TestCertificate::make("other", {}, {"127.0.0.1"}).pem;
    struct Case
    {
        const char* what;
        std::int64_t port; // the CONNECT's; 0: the origin's
        std::string root;  // empty: the proxy's own
        std::string error; // a part of it; empty: the origin answers
    };
    const Case cases[] = {
        {"the proxy's own root", 0, {}, {}},
        {"another root", 0, otherRoot, "The proxy's certificate was refused: "},
        {"a CONNECT to the proxy itself",
         proxy.port(),
         {},
         "The proxy refused the tunnel: HTTP/1.1 508"},
    };
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CapturedRequest request{
            "GET", "https", "127.0.0.1", c.port ? c.port : origin.port(), "/s", {}, {}};
        const ReplayTunnel tunnel{request.host,
                                  request.port,
                                  c.root.empty() ? proxy.authority->rootCertificatePEM() : c.root,
                                  true};
        Reported reported;
        const auto failure = sendThroughProxy(proxy.port(),
                                              tunnelRequestBytes(request),
                                              *proxy.server->replayConnections(),
                                              reported.callback(),
                                              10s,
                                              tunnel);
        if (c.error.empty()) {
            ASSERT_FALSE(failure) << failure->description();
            ++requests;
            ASSERT_TRUE(origin.waitForRequests(requests));
            EXPECT_EQ(origin.connections().back().received.rfind("GET /s HTTP/1.1\r\n", 0), 0u);
            EXPECT_EQ(reported.taken().size(), 1u);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_NE(failure->description().find(c.error), std::string::npos)
                << failure->description();
            EXPECT_TRUE(reported.taken().empty());
        }
    }
    // Only the first case's request reached the origin.
    std::size_t withRequest = 0;
    for (const auto& connection : origin.connections())
        withRequest += connection.requestComplete ? 1 : 0;
    EXPECT_EQ(withRequest, 1u);
}

TEST(ReplayThroughProxy, NoListenerIsAnError)
{
    std::uint16_t deadPort = 0;
    {
        OriginServer gone(answering(""));
        deadPort = gone.port();
    }
    ReplayConnections replays;
    const auto failure = sendThroughProxy(
        deadPort, "GET http://a/ HTTP/1.1\r\n\r\n", replays, [](const Uuid&) {}, 5s);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->description().find("Could not reach the proxy"), std::string::npos);
}

} // namespace
} // namespace qg
