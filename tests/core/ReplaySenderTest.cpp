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
