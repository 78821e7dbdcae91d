// The answers Quillgate writes itself to a request or a CONNECT for a host outside the run's
// allow list: the exact answer, whether the connection stays open, and the record each leaves
// (a request's is live, a CONNECT's a tunnel that never opened, ended when it started). The
// other local answers have their rows where their faults are: WireFaultsTest (431, 505, 408,
// 508, 503), RequestLimitTest (413), ConnectTest (421, the CONNECT 502s) and ForwardingTest
// (the forwarded 502).
#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <gtest/gtest.h>
#include <string>

namespace qg {
namespace {

using test::ProxyServerHarness;
using test::RawClient;

struct Case
{
    const char* name;
    std::string request;
    bool closes;                    // the answer carries "Connection: close" and the close
    HTTPTransactionKind kind;       // of the record
    std::string method, host, path; // the record's request
    std::int64_t port = 0;          // the record's
    bool endedAtStart = false;      // completedAt == startedAt
};

TEST(LocalReply, ARefusalOutsideTheAllowListIsAnsweredAndRecordedFailed)
{
    const std::string text = "Quillgate is not allowed to reach blocked.test";
    const Case cases[] = {
        {"a request keeps its connection",
         "GET http://blocked.test/a?b=1 HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
         false,
         HTTPTransactionKind::live(),
         "GET",
         "blocked.test",
         "/a?b=1",
         80},
        {"a request that asks to close is closed after its answer",
         "GET http://blocked.test:8080/ HTTP/1.1\r\nHost: blocked.test\r\nConnection: "
         "close\r\n\r\n",
         true,
         HTTPTransactionKind::live(),
         "GET",
         "blocked.test",
         "/",
         8080},
        {"a CONNECT is refused at once and closed",
         "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n",
         true,
         HTTPTransactionKind::tunnel(),
         "CONNECT",
         "blocked.test",
         "",
         443,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerHarness proxy;
        proxy.server->stop();
        proxy.server->setHostAllowList(HostAllowList({"allowed.test"}));
        ASSERT_TRUE(proxy.server->start());

        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        const auto refused = client.readResponse();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->head,
                  "HTTP/1.1 403 Forbidden\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: " +
                      std::to_string(text.size()) + "\r\n" +
                      (c.closes ? "Connection: close\r\n" : "") + "\r\n");
        EXPECT_EQ(refused->body, text);
        if (c.closes) {
            EXPECT_TRUE(client.waitForClose());
        } else {
            // Still served: the proxy's own page on the same connection, unrecorded.
            ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            const auto page = client.readResponse();
            ASSERT_TRUE(page);
            EXPECT_EQ(page->status, 200);
        }

        ASSERT_TRUE(proxy.waitForEvents(2));
        const auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 1u) << "one record, and none for the page";
        const HTTPTransaction& record = transactions.front();
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.state, HTTPTransactionState::failed(text));
        EXPECT_FALSE(record.response);
        EXPECT_EQ(record.request.method, c.method);
        EXPECT_EQ(record.request.host, c.host);
        EXPECT_EQ(record.request.port, c.port);
        EXPECT_EQ(record.request.path, c.path);
        ASSERT_TRUE(record.completedAt);
        if (c.endedAtStart) {
            EXPECT_EQ(*record.completedAt, record.startedAt);
        }
    }
}

} // namespace
} // namespace qg
