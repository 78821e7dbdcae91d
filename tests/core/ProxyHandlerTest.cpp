// Connection handler over real loopback sockets: intake, pipelining, keep-alive, malformed
// input, limits, and mock answers. The server runs on its own event-loop threads while the test
// thread acts as the client, so this file also runs under ThreadSanitizer.

#include "QuillgateCore/proxy/ProxyHandler.h"

#include "Ports.h"
#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qg::HTTPTransactionEvent;
using qg::MockRule;
using qg::ProxyHandler;
using qg::test::ProxyServerHarness;
using qg::test::RawClient;

MockRule rule(std::string name,
              std::string pattern,
              std::int64_t status = 200,
              std::string body = "mocked",
              qg::HeaderList headers = {},
              std::int64_t delay = 0,
              std::string method = "ANY",
              bool enabled = true)
{
    return MockRule{qg::Uuid::random(),
                    std::move(name),
                    enabled,
                    std::move(method),
                    std::move(pattern),
                    status,
                    std::move(headers),
                    std::move(body),
                    delay};
}

qg::http::HttpRequestHead head(std::string method,
                               std::string target,
                               qg::HeaderList headers = {},
                               int major = 1,
                               int minor = 1)
{
    return {std::move(method), std::move(target), major, minor, std::move(headers)};
}

// ---- Request targets ---------------------------------------------------------------------------

TEST(ProxyHandlerTargets, CapturedRequestFromEachTargetForm)
{
    using Mode = ProxyHandler::Mode;
    const struct
    {
        const char* name;
        Mode mode;
        const char* target;
        qg::HeaderList headers;
        const char* scheme;
        const char* host;
        std::int64_t port;
        const char* path;
        bool direct;
        // The headers recorded (and sent on): those of the client unless given. An absolute
        // target's authority, as written, becomes the Host.
        std::optional<qg::HeaderList> recorded = std::nullopt;
    } cases[] = {
        {"absolute http",
         Mode::plain(),
         "http://a.test/x?y=1",
         {},
         "http",
         "a.test",
         80,
         "/x?y=1",
         false,
         {{{"Host", "a.test"}}}},
        {"absolute https with port",
         Mode::plain(),
         "https://a.test:8443/",
         {},
         "https",
         "a.test",
         8443,
         "/",
         false,
         {{{"Host", "a.test:8443"}}}},
        {"port not a number",
         Mode::plain(),
         "http://a.test:abc/p",
         {},
         "http",
         "a.test:abc",
         80,
         "/p",
         false,
         {{{"Host", "a.test:abc"}}}},
        {"authority ends with a colon",
         Mode::plain(),
         "https://a.test:/p",
         {},
         "https",
         "a.test:",
         443,
         "/p",
         false,
         {{{"Host", "a.test:"}}}},
        {"IPv6 with port",
         Mode::plain(),
         "http://[::1]:8080/p",
         {},
         "http",
         "::1",
         8080,
         "/p",
         false,
         {{{"Host", "[::1]:8080"}}}},
        {"IPv6 without port",
         Mode::plain(),
         "https://[2001:db8::2]/p",
         {},
         "https",
         "2001:db8::2",
         443,
         "/p",
         false,
         {{{"Host", "[2001:db8::2]"}}}},
        {"query without path",
         Mode::plain(),
         "http://a.test?q=1",
         {},
         "http",
         "a.test",
         80,
         "/?q=1",
         false,
         {{{"Host", "a.test"}}}},
        {"neither path nor query",
         Mode::plain(),
         "http://a.test",
         {},
         "http",
         "a.test",
         80,
         "/",
         false,
         {{{"Host", "a.test"}}}},
        {"fragment stays",
         Mode::plain(),
         "http://a.test/p#f",
         {},
         "http",
         "a.test",
         80,
         "/p#f",
         false,
         {{{"Host", "a.test"}}}},
        {"capital scheme",
         Mode::plain(),
         "HTTP://a.test/p",
         {},
         "http",
         "a.test",
         80,
         "/p",
         false,
         {{{"Host", "a.test"}}}},
        // The client's Host is replaced where it stands; the others keep their place.
        {"absolute target over another Host",
         Mode::plain(),
         "http://127.0.0.1:18181/",
         {{"X-A", "1"}, {"host", "evil.example"}, {"X-B", "2"}},
         "http",
         "127.0.0.1",
         18181,
         "/",
         false,
         {{{"X-A", "1"}, {"host", "127.0.0.1:18181"}, {"X-B", "2"}}}},
        {"the target's letter case, without a port",
         Mode::plain(),
         "http://Example.COM/p",
         {{"Host", "evil.example:81"}},
         "http",
         "Example.COM",
         80,
         "/p",
         false,
         {{{"Host", "Example.COM"}}}},
        {"absolute in tls mode too",
         Mode::tls("t.test", 443),
         "https://t.test/p",
         {{"Host", "other.test"}},
         "https",
         "t.test",
         443,
         "/p",
         false,
         {{{"Host", "t.test"}}}},
        {"capital https",
         Mode::plain(),
         "HtTpS://a.test/p",
         {},
         "https",
         "a.test",
         443,
         "/p",
         false,
         {{{"Host", "a.test"}}}},
        // Another scheme is not absolute: origin-form rule of the mode, and in plain mode the
        // target has no "://"-free form, so it is not direct either.
        {"other scheme, plain",
         Mode::plain(),
         "ftp://a.test/p",
         {{"Host", "h.test"}},
         "http",
         "h.test",
         80,
         "/ftp://a.test/p",
         false},
        {"other scheme, tls",
         Mode::tls("t.test", 8443),
         "ftp://a.test/p",
         {},
         "https",
         "t.test",
         8443,
         "/ftp://a.test/p",
         false},
        {"origin form with Host",
         Mode::plain(),
         "/p",
         {{"host", "h.test:81"}},
         "http",
         "h.test",
         81,
         "/p",
         true},
        {"origin form without Host", Mode::plain(), "/p", {}, "http", "localhost", 80, "/p", true},
        {"asterisk gets a slash", Mode::plain(), "*", {}, "http", "localhost", 80, "/*", true},
        {"tls origin form ignores Host",
         Mode::tls("t.test", 8443),
         "/p",
         {{"Host", "other.test"}},
         "https",
         "t.test",
         8443,
         "/p",
         false},
        {"tls without slash",
         Mode::tls("t.test", 443),
         "p?q",
         {},
         "https",
         "t.test",
         443,
         "/p?q",
         false},
        {"quillgate.local is direct",
         Mode::plain(),
         "http://Quillgate.Local/x",
         {},
         "http",
         "Quillgate.Local",
         80,
         "/x",
         true,
         {{{"Host", "Quillgate.Local"}}}},
        {"cert.local in tls mode",
         Mode::tls("cert.local", 443),
         "/",
         {},
         "https",
         "cert.local",
         443,
         "/",
         true},
        {"quillgate.cert absolute in tls",
         Mode::tls("t.test", 443),
         "http://quillgate.cert/",
         {},
         "http",
         "quillgate.cert",
         80,
         "/",
         true,
         {{{"Host", "quillgate.cert"}}}},
        {"user info is not special",
         Mode::plain(),
         "http://u:p@a.test/",
         {},
         "http",
         "u:p@a.test",
         80,
         "/",
         false,
         {{{"Host", "u:p@a.test"}}}},
    };
    for (const auto& c : cases) {
        ProxyHandler handler(c.mode, nullptr);
        ProxyHandler::PendingRequest request{head("POST", c.target, c.headers), "body"};
        const auto captured = handler.buildCapturedRequest(request);
        EXPECT_EQ(captured.scheme, c.scheme) << c.name;
        EXPECT_EQ(captured.host, c.host) << c.name;
        EXPECT_EQ(captured.port, c.port) << c.name;
        EXPECT_EQ(captured.path, c.path) << c.name;
        EXPECT_EQ(captured.method, "POST") << c.name;
        EXPECT_EQ(captured.body.view(), "body") << c.name;
        EXPECT_EQ(captured.headers, c.recorded.value_or(c.headers)) << c.name;
        EXPECT_EQ(handler.isDirectRequest(request.head, captured), c.direct) << c.name;
    }
}

TEST(ProxyHandlerTargets, ClientWantsClose)
{
    const struct
    {
        const char* name;
        qg::HeaderList headers;
        int minor;
        bool close;
    } cases[] = {
        {"1.1 without tokens", {}, 1, false},
        {"1.1 close", {{"Connection", "close"}}, 1, true},
        {"keep-alive and close together", {{"Connection", "keep-alive, close"}}, 1, true},
        {"proxy-connection close alone", {{"Proxy-Connection", " Close "}}, 1, true},
        {"close in a second connection header",
         {{"connection", "x"}, {"CONNECTION", "close"}},
         1,
         true},
        {"1.0 without tokens", {}, 0, true},
        {"1.0 keep-alive", {{"Connection", "Keep-Alive"}}, 0, false},
        {"1.0 keep-alive in proxy-connection", {{"Proxy-Connection", "keep-alive"}}, 0, false},
        {"1.0 other token", {{"Connection", "upgrade"}}, 0, true},
        {"token inside a longer word", {{"Connection", "closed"}}, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProxyHandler::clientWantsClose(head("GET", "/", c.headers, 1, c.minor)), c.close)
            << c.name;
}

// ---- Over sockets ------------------------------------------------------------------------------

std::vector<HTTPTransactionEvent::Type> types(const std::vector<HTTPTransactionEvent>& events)
{
    std::vector<HTTPTransactionEvent::Type> out;
    for (const auto& e : events)
        out.push_back(e.type);
    return out;
}

TEST(ProxyHandler, PipelinedRequestsAreAnsweredInOrderOneAtATime)
{
    // The first answer is delayed, so a second one written at once would overtake it.
    ProxyServerHarness proxy({rule("slow", "a.test/slow", 200, "first", {}, 300),
                              rule("fast", "a.test/fast", 200, "second")});
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://a.test/slow HTTP/1.1\r\nHost: a.test\r\n\r\n"
                            "GET http://a.test/fast HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "second");

    ASSERT_TRUE(proxy.recorder->waitForCount(4));
    const auto events = proxy.recorder->events();
    using T = HTTPTransactionEvent::Type;
    // The second request is dispatched only after the first answer ended.
    EXPECT_EQ(types(events), (std::vector<T>{T::started, T::updated, T::started, T::updated}));
    EXPECT_EQ(events[0].transaction.request.path, "/slow");
    EXPECT_EQ(events[2].transaction.request.path, "/fast");
    EXPECT_EQ(events[0].transaction.clientAddress, "127.0.0.1");
}

TEST(ProxyHandler, ManyPipelinedRequestsKeepTheirOrderThroughTheQueueLimit)
{
    // Delayed answers make the queue fill past its limit, so reading pauses and resumes.
    ProxyServerHarness proxy(
        {rule("a", "a.test/a", 200, "A", {}, 1), rule("b", "a.test/b", 200, "B", {}, 1)});
    RawClient client(proxy.port());
    std::string burst;
    std::string expected;
    for (int i = 0; i < 150; ++i) {
        const bool a = (i * 7) % 3 == 0;
        burst += std::string("GET http://a.test/") + (a ? "a" : "b") + "?" + std::to_string(i) +
                 " HTTP/1.1\r\nHost: a.test\r\n\r\n";
        expected += a ? "A" : "B";
    }
    ASSERT_TRUE(client.send(burst));
    std::string got;
    for (int i = 0; i < 150; ++i) {
        auto response = client.readResponse();
        ASSERT_TRUE(response) << "answer " << i;
        got += response->body;
    }
    EXPECT_EQ(got, expected);
}

TEST(ProxyHandler, KeepAliveAndCloseWishes)
{
    ProxyServerHarness proxy({rule("m", "a.test/*")});
    const struct
    {
        const char* name;
        std::string request;
        bool closes;
    } cases[] = {
        {"HTTP/1.0 without keep-alive closes", "GET http://a.test/1 HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 with keep-alive stays",
         "GET http://a.test/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"proxy-connection close closes",
         "GET http://a.test/1 HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
         true},
        {"HTTP/1.1 stays", "GET http://a.test/1 HTTP/1.1\r\nHost: a.test\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        auto response = client.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 200) << c.name;
        if (c.closes) {
            EXPECT_TRUE(client.waitForClose()) << c.name;
        } else {
            ASSERT_TRUE(client.send("GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\n\r\n"))
                << c.name;
            auto next = client.readResponse();
            ASSERT_TRUE(next) << c.name;
            EXPECT_EQ(next->status, 200) << c.name;
        }
    }
}

TEST(ProxyHandler, MalformedInputClosesWithoutAnswerAndOthersAreServed)
{
    ProxyServerHarness proxy({rule("m", "a.test/*")});
    RawClient bystander(proxy.port());
    ASSERT_TRUE(bystander.send("GET http://a.test/1 HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    ASSERT_TRUE(bystander.readResponse());

    const std::string inputs[] = {
        "GET / HTTP/1.1\nHost: a\n\n",                             // bare LF
        "GET http://a.test/ HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", // obs-fold
        "\x16\x03\x01\x02\x00\x01",                                // TLS to a plain port
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: "
        "3\r\n\r\nab", // two lengths
    };
    for (const auto& input : inputs) {
        RawClient bad(proxy.port());
        ASSERT_TRUE(bad.send(input));
        std::string answer;
        EXPECT_TRUE(bad.waitForClose(5s, &answer)) << input;
        EXPECT_EQ(answer, "") << input;
    }
    // The same server, and the bystander's connection, keep working.
    ASSERT_TRUE(bystander.send("GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    auto again = bystander.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    RawClient late(proxy.port());
    ASSERT_TRUE(late.send("GET http://a.test/3 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(late.readResponse());
}

TEST(ProxyHandler, AnOversizedHeadGets431AfterTheEarlierAnswers)
{
    ProxyServerHarness proxy({rule("m", "a.test/*", 200, "ok", {}, 100)});
    RawClient client(proxy.port());
    std::string huge = "GET http://a.test/big HTTP/1.1\r\n";
    while (huge.size() < 70 * 1024)
        huge += "X-Filler: " + std::string(200, 'x') + "\r\n";
    huge += "\r\n";
    ASSERT_TRUE(client.send("GET http://a.test/first HTTP/1.1\r\n\r\n" + huge));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "ok");
    auto refused = client.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(refused->header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(proxy.recorder->waitForCount(2));
    std::this_thread::sleep_for(50ms); // nothing else may follow
    EXPECT_EQ(proxy.recorder->events().size(), 2u) << "the oversized request is not recorded";
}

TEST(ProxyHandler, AClientThatDoesNotReadIsNotReadFrom)
{
    // 800 requests whose answers total 51 MiB: far more than the socket buffers and the output
    // watermark hold, so a server that kept parsing would queue most of them in memory.
    ProxyServerHarness proxy({rule("big", "a.test/*", 200, std::string(64 * 1024, 'b'))});
    RawClient client(proxy.port());
    std::string burst;
    for (int i = 0; i < 800; ++i)
        burst += "GET http://a.test/" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    std::thread sender([&] { client.send(burst); }); // blocks once the server stops reading

    // Wait until the server stops making progress.
    std::size_t seen = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = proxy.recorder->events().size();
        if (now == seen && now > 0)
            break;
        seen = now;
    }
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 2u * 400) << "answers were made for a client that reads none of them";

    // Reading drains everything, in order.
    for (int i = 0; i < 800; ++i) {
        auto response = client.readResponse();
        ASSERT_TRUE(response) << "answer " << i;
        ASSERT_EQ(response->body.size(), 64u * 1024);
    }
    sender.join();
    ASSERT_TRUE(proxy.recorder->waitForCount(1600));
    const auto events = proxy.recorder->events();
    EXPECT_EQ(events[1598].transaction.request.path, "/799");
}

TEST(ProxyHandler, ACONNECTWaitsForTheAnswersBeforeIt)
{
    ProxyServerHarness proxy({rule("slow", "a.test/*", 200, "first", {}, 200)});
    const qg::test::ReservedPort nothingListens;
    const auto port = nothingListens.port();
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://a.test/x HTTP/1.1\r\n\r\n"
                            "CONNECT 127.0.0.1:" +
                            std::to_string(port) + " HTTP/1.1\r\n\r\n"));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");
    // Nothing listens there, so the CONNECT is refused with a framed plain-text answer.
    auto refused = client.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 502);
    EXPECT_EQ(refused->header("Content-Length"), std::to_string(refused->body.size()));
    EXPECT_EQ(refused->body.rfind(
                  "Quillgate could not connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
              0u)
        << refused->body;
    EXPECT_TRUE(client.waitForClose());
}

// ---- Mock answers ------------------------------------------------------------------------------

TEST(ProxyHandlerMock, AnswerHeadersBodyAndRecord)
{
    ProxyServerHarness proxy({
        rule("Disabled", "*", 500, "never", {}, 0, "ANY", false),
        rule("Users",
             "api.test/users*",
             201,
             "[1,2]",
             {{"Content-Type", "application/json"},
              {"content-length", "999"},
              {"X-Quillgate-Mock", "spoofed"},
              {"", "nameless"},
              {"Transfer-Encoding", "chunked"},
              {"X-After", "kept"}}),
        rule("Shadowed", "api.test/users", 200, "later rule"),
    });
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://api.test/users?page=2 HTTP/1.1\r\nHost: api.test\r\n\r\n"));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->head,
              "HTTP/1.1 201 Created\r\n"
              "Content-Type: application/json\r\n"
              "X-After: kept\r\n"
              "Content-Length: 5\r\n"
              "X-Quillgate-Mock: Users\r\n\r\n");
    EXPECT_EQ(response->body, "[1,2]");

    ASSERT_TRUE(proxy.recorder->waitForCount(2));
    const auto events = proxy.recorder->events();
    const auto& done = events[1].transaction;
    EXPECT_EQ(events[0].type, HTTPTransactionEvent::Type::started);
    EXPECT_TRUE(events[0].transaction.state.isInFlight());
    EXPECT_EQ(events[1].type, HTTPTransactionEvent::Type::updated);
    EXPECT_EQ(done.id, events[0].transaction.id);
    EXPECT_EQ(done.kind, qg::HTTPTransactionKind::mocked("Users"));
    EXPECT_TRUE(done.state.isCompleted());
    ASSERT_TRUE(done.completedAt && done.response);
    EXPECT_EQ(done.response->statusCode, 201);
    EXPECT_EQ(done.response->reasonPhrase, "Created");
    EXPECT_EQ(done.response->body.view(), "[1,2]");
    EXPECT_FALSE(done.response->bodyTruncated);
    EXPECT_EQ(done.response->headers,
              (qg::HeaderList{{"Content-Type", "application/json"},
                              {"X-After", "kept"},
                              {"Content-Length", "5"},
                              {"X-Quillgate-Mock", "Users"}}));
    EXPECT_EQ(done.request.urlString(), "http://api.test/users?page=2");
}

TEST(ProxyHandlerMock, HeadGetsTheLengthButNoBodyAndUnknownCodesAnEmptyPhrase)
{
    ProxyServerHarness proxy(
        {rule("Odd", "a.test/odd", 299, "twelve bytes"), rule("Any", "a.test/*", 200, "hello")});
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("HEAD http://a.test/x HTTP/1.1\r\n\r\n"));
    auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "5");
    // The next answer starts right where the head ended: no body bytes were sent.
    ASSERT_TRUE(client.send("GET http://a.test/odd HTTP/1.1\r\n\r\n"));
    auto odd = client.readResponse();
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->head.substr(0, 15), "HTTP/1.1 299 \r\n");
    EXPECT_EQ(odd->body, "twelve bytes");
    ASSERT_TRUE(proxy.recorder->waitForCount(4));
    EXPECT_EQ(proxy.recorder->events()[1].transaction.response->body.view(), "hello")
        << "the record holds the rule's body even when HEAD sent none";
    EXPECT_EQ(proxy.recorder->events()[3].transaction.response->reasonPhrase, "");
}

TEST(ProxyHandlerMock, DelayedAnswerArrivesAfterTheDelay)
{
    ProxyServerHarness proxy({rule("Slow", "a.test/*", 200, "late", {}, 1500)});
    RawClient client(proxy.port());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("GET http://a.test/x HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(proxy.recorder->waitForCount(1, 1s)) << "started is emitted at once";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
    EXPECT_EQ(proxy.recorder->events().size(), 1u);
    auto response = client.readResponse(false, 5s);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "late");
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 3000ms);
    ASSERT_TRUE(proxy.recorder->waitForCount(2));
    EXPECT_EQ(proxy.recorder->events()[1].type, HTTPTransactionEvent::Type::updated);
}

TEST(ProxyHandlerMock, AClientGoneDuringTheDelayGetsNothingAndItsRecordEndsFailed)
{
    ProxyServerHarness proxy(
        {rule("Slow", "a.test/slow", 200, "late", {}, 300), rule("Now", "a.test/now")});
    const std::size_t before = proxy.recorder->events().size();
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://a.test/slow HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(proxy.recorder->waitForCount(before + 1));
    client.abort();
    // The record ends when the reset is seen, not when the delay runs out.
    ASSERT_TRUE(proxy.recorder->waitForCount(before + 2));
    {
        const auto events = proxy.recorder->events();
        EXPECT_EQ(events[before + 1].type, HTTPTransactionEvent::Type::updated);
        EXPECT_EQ(events[before + 1].transaction.id, events[before].transaction.id);
        EXPECT_EQ(events[before + 1].transaction.state,
                  qg::HTTPTransactionState::failed("The client closed the connection"));
        EXPECT_FALSE(events[before + 1].transaction.response.has_value());
    }
    // Nothing signals an answer that was not sent: wait past the delay, then let a later
    // request's events show that nothing came in between.
    std::this_thread::sleep_for(500ms);
    RawClient marker(proxy.port());
    ASSERT_TRUE(marker.send("GET http://a.test/now HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(marker.readResponse());
    ASSERT_TRUE(proxy.recorder->waitForCount(before + 4));
    const auto events = proxy.recorder->events();
    ASSERT_EQ(events.size(), before + 4);
    EXPECT_EQ(events[before].transaction.request.path, "/slow");
    EXPECT_EQ(events[before + 1].transaction.request.path, "/slow");
    EXPECT_EQ(events[before + 2].transaction.request.path, "/now");
    EXPECT_EQ(events[before + 3].transaction.request.path, "/now");
}

// Ending only the sending side is not leaving: what the client completed is answered, in
// order, and the connection closes after the last answer; a request cut off by the end is not.
TEST(ProxyHandlerMock, AHalfClosedClientStillGetsItsAnswers)
{
    ProxyServerHarness proxy(
        {rule("Slow", "a.test/slow", 200, "late", {}, 300), rule("Now", "a.test/now", 200, "now")});
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET http://a.test/slow HTTP/1.1\r\n\r\n"
                            "GET http://a.test/now HTTP/1.1\r\n\r\n"
                            "GET http://a.test/now HTTP/1.1\r\nHost: a.te"));
    client.shutdownWrite();
    std::string answer;
    ASSERT_TRUE(client.waitForClose(5s, &answer));
    const auto late = answer.find("\r\n\r\nlate");
    const auto now = answer.find("\r\n\r\nnow");
    ASSERT_NE(late, std::string::npos) << answer;
    ASSERT_NE(now, std::string::npos) << answer;
    EXPECT_LT(late, now);
    EXPECT_EQ(answer.find("HTTP/1.1", now), std::string::npos)
        << "the cut-off request got an answer";
    ASSERT_TRUE(proxy.recorder->waitForCount(4));
    EXPECT_EQ(proxy.recorder->events().size(), 4u);
}

} // namespace
