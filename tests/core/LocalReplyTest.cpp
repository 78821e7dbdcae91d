// Answers Quillgate writes itself that no other suite checks whole: the refusals of a request
// and of a CONNECT for a host outside the run's allow list, and the 502 of a CONNECT to decrypt
// for which no certificate can be made. Each row gives the exact answer, whether the
// connection stays open, and the record it leaves (a request's is live, a refused CONNECT's a
// tunnel that never opened, ended when it started) or that it leaves none. The other local
// answers have their rows where their faults are: WireFaultsTest (431, 505, 408, 508, 503),
// RequestLimitTest (413), ConnectTest (421, the unreachable tunnel's 502) and ForwardingTest
// (the forwarded 502).
#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace qg {
namespace {

using test::ProxyServerHarness;
using test::RawClient;

struct ExpectedRecord
{
    HTTPTransactionKind kind;
    std::string method, host, path;
    std::int64_t port = 0;
    bool endedAtStart = false; // completedAt == startedAt
};

struct Case
{
    const char* name;
    QuillgateScope scope;
    std::vector<std::string> allowedHosts; // the run's allow list (empty: any host)
    std::string request;
    std::string statusLine; // without its CRLF
    std::string text;       // the answer's body and, when recorded, the record's failure
    bool closes;            // "Connection: close", and the connection closes
    std::optional<ExpectedRecord> record;
};

TEST(LocalReply, TheAnswerTheConnectionAndTheRecord)
{
    const std::string refused = "Quillgate is not allowed to reach blocked.test";
    const Case cases[] = {
        {"a request outside the allow list keeps its connection",
         QuillgateScope::focusedHosts,
         {"allowed.test"},
         "GET http://blocked.test/a?b=1 HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
         "HTTP/1.1 403 Forbidden",
         refused,
         false,
         ExpectedRecord{HTTPTransactionKind::live(), "GET", "blocked.test", "/a?b=1", 80}},
        {"one that asks to close is closed after its answer",
         QuillgateScope::focusedHosts,
         {"allowed.test"},
         "GET http://blocked.test:8080/ HTTP/1.1\r\nHost: blocked.test\r\nConnection: "
         "close\r\n\r\n",
         "HTTP/1.1 403 Forbidden",
         refused,
         true,
         ExpectedRecord{HTTPTransactionKind::live(), "GET", "blocked.test", "/", 8080}},
        {"a CONNECT outside the allow list is refused at once and closed",
         QuillgateScope::focusedHosts,
         {"allowed.test"},
         "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n",
         "HTTP/1.1 403 Forbidden",
         refused,
         true,
         ExpectedRecord{HTTPTransactionKind::tunnel(), "CONNECT", "blocked.test", "", 443, true}},
        // Unrecorded: the requests inside the tunnel would have been the records.
        {"a CONNECT to decrypt without a certificate gets 502",
         QuillgateScope::allHosts,
         {},
         "CONNECT :443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway",
         "Quillgate could not create a certificate for : Cannot issue a certificate for an empty "
         "host name",
         true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfiguration configuration = ProxyServerHarness::portZero();
        configuration.interceptScope = c.scope;
        ProxyServerHarness proxy({}, configuration);
        proxy.server->stop();
        proxy.server->setHostAllowList(HostAllowList(c.allowedHosts));
        ASSERT_TRUE(proxy.server->start());

        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(c.request));
        const auto answer = client.readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->head,
                  c.statusLine +
                      "\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(c.text.size()) + "\r\n" +
                      (c.closes ? "Connection: close\r\n" : "") + "\r\n");
        EXPECT_EQ(answer->body, c.text);
        if (c.closes) {
            EXPECT_TRUE(client.waitForClose());
        } else {
            // Still served: the proxy's own page on the same connection, unrecorded.
            ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            const auto page = client.readResponse();
            ASSERT_TRUE(page);
            EXPECT_EQ(page->status, 200);
        }

        if (!c.record) {
            // A record would have started before the answer was written.
            EXPECT_TRUE(proxy.events().empty());
            continue;
        }
        ASSERT_TRUE(proxy.waitForEvents(2));
        const auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 1u) << "one record, and none for the page";
        const HTTPTransaction& record = transactions.front();
        EXPECT_EQ(record.kind, c.record->kind);
        EXPECT_EQ(record.state, HTTPTransactionState::failed(c.text));
        EXPECT_FALSE(record.response);
        EXPECT_EQ(record.request.method, c.record->method);
        EXPECT_EQ(record.request.host, c.record->host);
        EXPECT_EQ(record.request.port, c.record->port);
        EXPECT_EQ(record.request.path, c.record->path);
        ASSERT_TRUE(record.completedAt);
        if (c.record->endedAtStart) {
            EXPECT_EQ(*record.completedAt, record.startedAt);
        }
    }
}

} // namespace
} // namespace qg
