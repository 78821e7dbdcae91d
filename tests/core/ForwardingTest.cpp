// Forwarded requests through a running proxy server to loopback origin servers: what reaches
// the origin, what reaches the client, and what is recorded. The server runs its own event-loop
// threads, so this file also runs under ThreadSanitizer.
#include "OriginServer.h"
#include "Ports.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/HttpResponseDecoder.h"
#include "RawClient.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Step = OriginServer::Step;

std::string origin(const OriginServer& server,
                   std::string_view scheme = "http",
                   std::string_view host = "127.0.0.1")
{
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(server.port());
}

// One response as the client received it.
struct ClientResponse
{
    http::HttpResponseHead head;
    std::string body;
    bool complete = false;
    std::string raw;

    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [n, v] : head.headers) {
            if (text::toLower(n) == text::toLower(name)) {
                return v;
            }
        }
        return std::nullopt;
    }
};

ClientResponse parse(const std::string& raw, const std::string& method = "GET")
{
    ClientResponse response;
    response.raw = raw;
    http::HttpResponseDecoder decoder(
        {[&](http::HttpResponseHead&& h) { response.head = std::move(h); },
         [&](std::string_view b) { response.body.append(b); },
         [&] { response.complete = true; }});
    decoder.expect(method);
    if (decoder.feed(raw).ok()) {
        decoder.finish();
    }
    return response;
}

// Sends one request and reads until the proxy closes the connection.
ClientResponse roundTrip(ProxyServerHarness& proxy,
                         const std::string& request,
                         const std::string& method = "GET",
                         bool* closed = nullptr)
{
    RawClient client(proxy.port());
    client.send(request);
    return parse(client.readAll(closed), method);
}

TEST(Forwarding, RewritesTheRequestForTheOrigin)
{
    ProxyServerHarness proxy;
    struct Case
    {
        const char* what;
        std::string clientPart; // after the request line's target
        std::string method;
        std::string atOrigin;
    };
    OriginServer server(
        {OriginServer::Mode::http, {Step::send(OriginServer::answer(200, "ok"))}, {}, "127.0.0.1"});
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const Case cases[] = {
        {"a connection token names another header; accept-encoding narrowed; Host added with the "
         "port",
         " HTTP/1.1\r\nConnection: close, X-Hop\r\nX-Hop: secret\r\nAccept-Encoding: br, deflate, "
         "gzip\r\n"
         "Proxy-Connection: keep-alive\r\nX-Kept: yes\r\n\r\n",
         "GET",
         "GET /p?q=1 HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\nX-Kept: yes\r\nHost: " +
             hostPort + "\r\nConnection: close\r\n\r\n"},
        {"GET without a body: no length",
         " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n",
         "GET",
         "GET /p?q=1 HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n"},
        {"POST with an empty body: length 0",
         " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n",
         "POST",
         "POST /p?q=1 HTTP/1.1\r\nHost: " + hostPort +
             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"a chunked body goes with a length",
         " HTTP/1.1\r\nHost: " + hostPort +
             "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n "
             "world\r\n0\r\n\r\n",
         "PUT",
         "PUT /p?q=1 HTTP/1.1\r\nHost: " + hostPort +
             "\r\nConnection: close\r\nContent-Length: 11\r\n\r\nhello world"},
        {"accept-encoding with neither gzip nor deflate",
         " HTTP/1.1\r\nHost: " + hostPort + "\r\nAccept-Encoding: br\r\nConnection: close\r\n\r\n",
         "GET",
         "GET /p?q=1 HTTP/1.1\r\nHost: " + hostPort +
             "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto response =
            roundTrip(proxy, c.method + " " + origin(server) + "/p?q=1" + c.clientPart, c.method);
        EXPECT_EQ(response.head.status, 200) << c.what;
        ASSERT_TRUE(server.waitForRequests(++n)) << c.what;
        EXPECT_EQ(server.connections()[n - 1].received, c.atOrigin) << c.what;
    }
}

TEST(Forwarding, ReframesAndStreamsEachKindOfBody)
{
    ProxyServerHarness proxy;
    OriginServer chunked(
        {OriginServer::Mode::http,
         {Step::send(
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
              "3\r\nabc\r\n"),
          Step::pause(20ms),
          Step::send("2\r\nde\r\n0\r\n\r\n")},
         {},
         "127.0.0.1"});
    OriginServer toClose({OriginServer::Mode::http,
                          {Step::send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil "),
                           Step::pause(20ms),
                           Step::send("the end")},
                          {},
                          "127.0.0.1"});
    OriginServer head(
        {OriginServer::Mode::http,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"), Step::pause(100ms)},
         {},
         "127.0.0.1"});

    // Chunked stays chunked, and the keep-alive wish of the origin is not passed on.
    auto a = roundTrip(proxy, "GET " + origin(chunked) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.body, "abcde");
    EXPECT_EQ(a.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(a.header("connection").has_value()); // the origin's keep-alive stays behind

    // A body that ends at the close reaches the client in chunks, with "Connection: close",
    // and the connection closes after it, though the client wanted it kept.
    bool closed = false;
    auto b = roundTrip(proxy, "GET " + origin(toClose) + "/ HTTP/1.1\r\n\r\n", "GET", &closed);
    EXPECT_TRUE(b.complete);
    EXPECT_TRUE(closed);
    EXPECT_EQ(b.body, "until the end");
    EXPECT_EQ(b.header("connection"), "close");
    EXPECT_EQ(b.header("transfer-encoding"), "chunked");
    EXPECT_NE(b.raw.find("\r\n0\r\n\r\n"), std::string::npos);

    // HEAD: the origin's length, no body bytes.
    RawClient client(proxy.port());
    client.send("HEAD " + origin(head) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string raw = client.readAll();
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
    auto c = parse(raw, "HEAD");
    EXPECT_EQ(c.header("content-length"), "1234");

    ASSERT_TRUE(proxy.waitForEvents(6));
    for (const auto& t : proxy.transactions()) {
        EXPECT_TRUE(t.state.isCompleted()) << t.request.urlString() << " " << t.state.message;
        ASSERT_TRUE(t.response.has_value());
        EXPECT_EQ(t.response->statusCode, 200);
    }
    EXPECT_EQ(proxy.transactions()[0].response->body, Bytes("abcde"));
    EXPECT_EQ(proxy.transactions()[1].response->body, Bytes("until the end"));
}

TEST(Forwarding, CapturesUpToTheLimitAndPassesEverythingOn)
{
    struct Case
    {
        std::int64_t limit;
        std::string captured;
        bool truncated;
    };
    const Case cases[] = {
        {10, "abcdefghij", true},
        {0, "", true},
        {25, "abcdefghijklmnopqrstuvwxy", false},
    };
    for (const auto& c : cases) {
        ProxyConfiguration configuration;
        configuration.maxCapturedBodyBytes = c.limit;
        ProxyServerHarness proxy({}, configuration);
        // 25 bytes in reads of 8, 8 and 9.
        OriginServer server({OriginServer::Mode::http,
                             {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\nabcdefgh"),
                              Step::pause(30ms),
                              Step::send("ijklmnop"),
                              Step::pause(30ms),
                              Step::send("qrstuvwxy")},
                             {},
                             "127.0.0.1"});
        auto response =
            roundTrip(proxy, "GET " + origin(server) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(response.body, "abcdefghijklmnopqrstuvwxy");
        ASSERT_TRUE(proxy.waitForEvents(2));
        auto t = proxy.transactions().at(0);
        ASSERT_TRUE(t.response.has_value());
        EXPECT_EQ(t.response->body.str(), c.captured) << c.limit;
        EXPECT_EQ(t.response->bodyTruncated, c.truncated) << c.limit;
    }
}

TEST(Forwarding, OriginClosingMidBodyCutsTheClientOff)
{
    ProxyServerHarness proxy;
    OriginServer server({OriginServer::Mode::http,
                         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")},
                         {},
                         "127.0.0.1"});
    RawClient client(proxy.port());
    // Keep-alive, with a second request queued: it must not be served.
    client.send("GET " + origin(server) + "/a HTTP/1.1\r\n\r\nGET " + origin(server) +
                "/b HTTP/1.1\r\n\r\n");
    bool closed = false;
    auto response = parse(client.readAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(response.complete);
    EXPECT_EQ(response.body, "0123456789");
    ASSERT_TRUE(proxy.waitForEvents(2));
    auto transactions = proxy.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(
        transactions[0].state,
        HTTPTransactionState::failed("Server closed the connection before the response finished"));
    ASSERT_TRUE(transactions[0].response.has_value());
    EXPECT_EQ(transactions[0].response->body, Bytes("0123456789"));
    EXPECT_TRUE(transactions[0].completedAt.has_value());
}

// Failures before any head: a 502 with the reason, and the failed record.
TEST(Forwarding, UnreachableOriginsGetA502)
{
    ProxyServerHarness proxy;
    const test::ReservedPort nothingListens;
    const std::uint16_t closedPort = nothingListens.port();
    struct Case
    {
        std::string url;
        std::string description;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
         "Could not reach server: connect to 127.0.0.1:" + std::to_string(closedPort) +
             ": Connection refused"},
        {"http://does-not-exist.invalid/", "Could not reach server: Domain name not found"},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        auto response = roundTrip(proxy, "GET " + c.url + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(response.head.status, 502);
        EXPECT_EQ(response.body, "Quillgate could not complete the request: " + c.description);
        EXPECT_EQ(response.header("connection"), "close");
        ASSERT_TRUE(proxy.waitForEvents(events += 2));
        auto t = proxy.transactions().back();
        EXPECT_EQ(t.state, HTTPTransactionState::failed(c.description));
        EXPECT_FALSE(t.response.has_value());
    }
}

TEST(Forwarding, HttpsOriginsWithAndWithoutVerification)
{
    auto certificate = test::TestCertificate::make("self", {"localhost"}, {"127.0.0.1"});
    OriginServer server({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "over tls"))},
                         certificate,
                         "127.0.0.1"});
    {
        ProxyConfiguration configuration;
        configuration.verifyUpstreamCertificates = false;
        ProxyServerHarness proxy({}, configuration);
        // A literal IPv4 host: no server name goes out.
        auto response = roundTrip(
            proxy, "GET " + origin(server, "https") + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(response.head.status, 200);
        EXPECT_EQ(response.body, "over tls");
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(server.connections()[0].serverName, "");
        auto named = roundTrip(proxy,
                               "GET " + origin(server, "https", "localhost") +
                                   "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(named.body, "over tls");
        ASSERT_TRUE(server.waitForRequests(2));
        EXPECT_EQ(server.connections()[1].serverName, "localhost");
    }
    {
        ProxyServerHarness proxy; // verification on: the self-signed certificate is refused
        auto response =
            roundTrip(proxy, "GET " + origin(server, "https", "localhost") + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(response.head.status, 502);
        EXPECT_NE(response.body.find("Quillgate could not complete the request: "),
                  std::string::npos);
        EXPECT_NE(response.body.find("certificate verify failed"), std::string::npos)
            << response.body;
        ASSERT_TRUE(proxy.waitForEvents(2));
        EXPECT_TRUE(proxy.transactions()[0].state.isFailed());
    }
}

TEST(Forwarding, ClientLeavingMidResponseClosesTheOriginAndEndsTheRecordFailed)
{
    ProxyServerHarness proxy;
    OriginServer server({OriginServer::Mode::http,
                         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstart"),
                          Step::pause(300ms),
                          Step::generate(999995)},
                         {},
                         "127.0.0.1"});
    {
        RawClient client(proxy.port());
        client.send("GET " + origin(server) + "/ HTTP/1.1\r\n\r\n");
        EXPECT_NE(client.readUntil("start").find("start"), std::string::npos);
        // Gone for certain: a reset. (An orderly close only ends the client's sending side, and a
        // client may still be waiting for its answer after that.)
        const ::linger reset{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(server.waitForClosed(1));
    ASSERT_TRUE(proxy.waitForEvents(2));
    auto events = proxy.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, HTTPTransactionEvent::Type::started);
    EXPECT_EQ(events[1].type, HTTPTransactionEvent::Type::updated);
    const auto& t = events[1].transaction;
    EXPECT_EQ(t.state, HTTPTransactionState::failed("The client closed the connection"));
    EXPECT_TRUE(t.completedAt.has_value());
    // What had arrived is kept: the head and the start of the body.
    ASSERT_TRUE(t.response.has_value());
    EXPECT_EQ(t.response->statusCode, 200);
    EXPECT_EQ(t.response->headers.first("Content-Length"), std::optional<std::string>("1000000"));
    EXPECT_EQ(t.response->body.view().substr(0, 5), "start");
}

// A client that stops reading must not make the proxy hold the origin's whole response: the
// origin is paused while the client's output is backed up, and every byte still arrives.
TEST(Forwarding, SlowClientHoldsTheOriginInsteadOfMemory)
{
    constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
    ProxyConfiguration configuration;
    configuration.maxCapturedBodyBytes = 1024;
    ProxyServerHarness proxy({}, configuration);
    OriginServer server(
        {OriginServer::Mode::http,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"),
          Step::generate(kSize)},
         {},
         "127.0.0.1"});
    RawClient client(proxy.port());
    client.send("GET " + origin(server) + "/big HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string head = client.readUntil("\r\n\r\n", 20s);
    const std::size_t before = test::residentBytes();
    std::this_thread::sleep_for(3s); // the client reads nothing
    const std::size_t during = test::residentBytes();
    EXPECT_LT(during, before + 64u * 1024 * 1024)
        << "resident memory grew while the client stalled";

    std::uint64_t received = head.size() - (head.find("\r\n\r\n") + 4);
    std::string first = head.substr(head.find("\r\n\r\n") + 4);
    bool same = OriginServer::matchesPattern(0, first);
    while (received < kSize) {
        std::string piece = client.readSome(20s);
        if (piece.empty()) {
            std::cerr << "read ended: errno " << errno << " after " << received << "\n";
            break;
        }
        same = same && OriginServer::matchesPattern(received, piece);
        received += piece.size();
    }
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(same);
    for (const auto& e : proxy.events()) {
        std::cerr << e.transaction.state.message << "\n";
    }
}

TEST(Forwarding, CurlThroughTheProxyDownloadsEveryByte)
{
    int status = 0;
    test::runCommand("command -v curl >/dev/null 2>&1", &status);
    if (status != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    constexpr std::uint64_t kSize = 100ull * 1024 * 1024;
    ProxyServerHarness proxy;
    OriginServer server({OriginServer::Mode::http,
                         {Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Length: " +
                                     std::to_string(kSize) + "\r\n\r\n"),
                          Step::generate(kSize)},
                         {},
                         "127.0.0.1"});
    const auto file = proxy.directory / "download.bin";
    const std::string out = test::runCommand(
        "curl -s -S --max-time 120 --noproxy '' -x http://127.0.0.1:" +
            std::to_string(proxy.port()) + " -o '" + file.string() +
            "' -w '%{http_code} %{size_download}' '" + origin(server) + "/big' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "200 " + std::to_string(kSize));
    std::ifstream in(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::uint64_t offset = 0;
    bool same = true;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        same = same && OriginServer::matchesPattern(offset, std::string_view(piece).substr(0, n));
        offset += n;
    }
    EXPECT_EQ(offset, kSize);
    EXPECT_TRUE(same);
    ASSERT_TRUE(proxy.waitForEvents(2));
    auto t = proxy.transactions().at(0);
    EXPECT_TRUE(t.state.isCompleted());
    ASSERT_TRUE(t.response.has_value());
    EXPECT_TRUE(t.response->bodyTruncated); // more than the default 10 MiB limit
    EXPECT_EQ(t.response->body.size(), 10485760u);
}

} // namespace
} // namespace qg
