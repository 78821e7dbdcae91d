// Runs real connections on an event-loop thread against loopback origin servers; also run under
// ThreadSanitizer.
#include "QuillgateCore/proxy/UpstreamRequest.h"

#include "FullListener.h"
#include "OriginServer.h"
#include "QuillgateCore/http/OriginRequest.h"

#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using Step = OriginServer::Step;

// What the four callbacks saw, filled on the loop thread.
struct Seen
{
    // Guards the fields below while the loop thread may still call back. Tests read them without
    // it once waitForEnd has returned, relying on the end being the last callback.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<http::HttpResponseHead> heads;
    std::string body;
    int bodyCalls = 0;
    int flushes = 0;
    int ends = 0;
    std::optional<Error> error;
    // Stays true once set, so one early body call is not hidden by later calls in the right order.
    bool bodyBeforeHead = false;

    bool waitForEnd(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock guard(lock);
        // The condition is checked before waiting, so an end that came earlier is not missed.
        // False means the limit passed without an end; the cancellation tests use that as their
        // proof of silence.
        return changed.wait_for(guard, limit, [&] { return ends > 0; });
    }
};

class UpstreamRequestTest : public ::testing::Test
{
  protected:
    // One loop is enough: each request here is made, cancelled and dropped on loop 0.
    UpstreamRequestTest()
        : group_(1),
          runtime_(std::make_shared<ProxyRuntime>(
              std::make_shared<ProxyState>(ProxyConfiguration{}, std::vector<MockRule>{}),
              nullptr,
              std::make_shared<EventSink>()))
    {
    }

    CapturedRequest
    get(std::string scheme, std::string host, std::uint16_t port, std::string method = "GET")
    {
        // The host is copied, not moved, because the Host header needs it again. That header
        // carries no port.
        return CapturedRequest{std::move(method),
                               std::move(scheme),
                               host,
                               port,
                               "/path?q=1",
                               {{"Host", host}, {"User-Agent", "test"}},
                               {}};
    }

    // Makes and starts the request on the loop; the callbacks record into `seen`.
    std::shared_ptr<UpstreamRequest>
    run(CapturedRequest request, Seen& seen, bool verify = false, bool cancelAtOnce = false)
    {
        std::promise<std::shared_ptr<UpstreamRequest>> made;
        net::EventLoop& loop = group_.loop(0);
        // The request is copied into the task, the rest is taken by reference. This works because
        // run blocks on the future until the task has made the request. The callbacks keep using
        // seen after that, so it has to outlive the request, and tests release the request before
        // seen goes out of scope.
        loop.execute([&, request] {
            auto upstream = std::make_shared<UpstreamRequest>(
                request,
                verify,
                runtime_,
                loop,
                [&](http::HttpResponseHead&& head) {
                    std::lock_guard guard(seen.lock);
                    seen.heads.push_back(head);
                },
                [&](std::string_view bytes) {
                    std::lock_guard guard(seen.lock);
                    seen.bodyBeforeHead = seen.bodyBeforeHead || seen.heads.empty();
                    seen.body.append(bytes);
                    ++seen.bodyCalls;
                },
                [&] {
                    std::lock_guard guard(seen.lock);
                    ++seen.flushes;
                },
                [&](const std::optional<Error>& error) {
                    std::lock_guard guard(seen.lock);
                    ++seen.ends;
                    seen.error = error;
                    seen.changed.notify_all();
                });
            upstream->start();
            // Start and cancel happen in one task, so no other work of the loop, such as the
            // completion of the connect, can run between them.
            if (cancelAtOnce) {
                upstream->cancel();
            }
            made.set_value(upstream);
        });
        return made.get_future().get();
    }

    // Drops the request on its loop, as the connection handler does.
    void release(std::shared_ptr<UpstreamRequest>& upstream)
    {
        std::promise<void> done;
        group_.loop(0).execute([&] {
            upstream.reset();
            done.set_value();
        });
        // Waiting here means the caller's reference is gone before the test destroys what the
        // callbacks refer to.
        done.get_future().wait();
    }

    // Members are destroyed in reverse order, so the loops outlive the fixture's hold on the
    // runtime.
    net::EventLoopGroup group_;
    std::shared_ptr<ProxyRuntime> runtime_;
};

TEST_F(UpstreamRequestTest, SendsTheRewrittenRequestAndStreamsALengthBody)
{
    // A small body goes out whole with the connection; a large one only in part, and the rest
    // follows through the channel.
    for (const std::size_t size : {std::size_t{7}, std::size_t{16} << 20}) {
        // The origin answers with the same few bytes for both sizes; only the sending side is
        // under load.
        OriginServer origin({OriginServer::Mode::http,
                             {Step::send(OriginServer::answer(200, "hello"))},
                             {},
                             "127.0.0.1"});
        Seen seen;
        CapturedRequest request = get("http", "127.0.0.1", origin.port(), "POST");
        // A body with a known length and a header that claims chunks: the expected bytes come from
        // originRequestBytes, so the check is that this rewritten form reaches the origin
        // unaltered.
        request.headers.push_back({"Transfer-Encoding", "chunked"});
        request.body =
            Bytes(size == 7 ? std::string("payload") : OriginServer::patternBytes(0, size));
        auto upstream = run(request, seen);
        ASSERT_TRUE(seen.waitForEnd()) << size;
        EXPECT_FALSE(seen.error.has_value()) << size;
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, 200);
        EXPECT_EQ(seen.heads[0].reasonPhrase, "OK");
        EXPECT_EQ(seen.body, "hello");
        EXPECT_FALSE(seen.bodyBeforeHead);
        // The response can end before the origin's record of the request is looked at, so the test
        // waits for it to be counted.
        ASSERT_TRUE(origin.waitForRequests(1));
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing 16 MiB twice; the
        // sizes are enough to see what was lost.
        EXPECT_TRUE(origin.connections()[0].received == originRequestBytes(request))
            << size << ": " << origin.connections()[0].received.size() << " bytes received";
        release(upstream);
    }
}

// Response framings that the request must read to their end.
TEST_F(UpstreamRequestTest, ReadsEachFramingToItsEnd)
{
    struct Case
    {
        const char* what;
        std::string method;
        std::vector<Step> answer;
        std::string body;
        int status;
    };
    // The chunked answer is cut between chunks: 4 bytes "abcd", a pause, 3 bytes "efg", then the
    // zero chunk that ends it. With neither length nor chunks, the close itself is the end. For
    // HEAD the 5000 only describes a body, so waiting for it would turn the later close into an
    // error. The 100 answer must not count as the response.
    const Case cases[] = {
        {"chunked in pieces",
         "GET",
         {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"),
          Step::pause(30ms),
          Step::send("3\r\nefg\r\n0\r\n\r\n")},
         "abcdefg",
         200},
        {"runs to the close",
         "GET",
         {Step::send("HTTP/1.1 200 OK\r\n\r\nfirst "), Step::pause(30ms), Step::send("second")},
         "first second",
         200},
        {"HEAD with a length and no body",
         "HEAD",
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"), Step::pause(200ms)},
         "",
         200},
        {"interim answer skipped",
         "GET",
         {Step::send("HTTP/1.1 100 Continue\r\n\r\n"), Step::send(OriginServer::answer(404, "no"))},
         "no",
         404},
    };
    for (const auto& c : cases) {
        OriginServer origin({OriginServer::Mode::http, c.answer, {}, "127.0.0.1"});
        Seen seen;
        auto upstream = run(get("http", "127.0.0.1", origin.port(), c.method), seen);
        ASSERT_TRUE(seen.waitForEnd()) << c.what;
        // The message is read only when the check fails, which is when an error exists to read it
        // from.
        EXPECT_FALSE(seen.error.has_value()) << c.what << ": " << seen.error->message;
        // Exactly one head, so an interim answer that was passed on would be noticed.
        ASSERT_EQ(seen.heads.size(), 1u) << c.what;
        EXPECT_EQ(seen.heads[0].status, c.status) << c.what;
        EXPECT_EQ(seen.body, c.body) << c.what;
        release(upstream);
    }
}

// Every way of failing, and the text the client will see.
TEST_F(UpstreamRequestTest, ReportsEachFailure)
{
    // The probe takes a free port and gives it up at the end of the block, which leaves a port
    // number where nothing listens.
    std::uint16_t closedPort;
    {
        OriginServer probe({});
        closedPort = probe.port();
    }
    // Ten bytes of a promised hundred: the head and those ten bytes are still delivered before the
    // error ends the request.
    OriginServer midBody({OriginServer::Mode::http,
                          {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")},
                          {},
                          "127.0.0.1"});
    // With no steps the server hangs up without sending a byte, so there is an error but no head.
    OriginServer silentClose({OriginServer::Mode::http, {}, {}, "127.0.0.1"});
    OriginServer garbage({OriginServer::Mode::http,
                          {Step::send("HTTP/1.1 200 OK\r\nBad Header\r\n\r\n")},
                          {},
                          "127.0.0.1"});
    struct Case
    {
        const char* what;
        CapturedRequest request;
        std::string error; // expected prefix
        std::size_t heads;
        std::string body;
    };
    const Case cases[] = {
        {"refused",
         get("http", "127.0.0.1", closedPort),
         "Could not reach server: connect to 127.0.0.1:" + std::to_string(closedPort) +
             ": Connection refused",
         0,
         ""},
        {"unresolvable",
         get("http", "no-such-host.invalid", 80),
         "Could not reach server: Domain name not found",
         0,
         ""},
        {"closes mid-body",
         get("http", "127.0.0.1", midBody.port()),
         "Server closed the connection before the response finished",
         1,
         "0123456789"},
        {"closes before any answer",
         get("http", "127.0.0.1", silentClose.port()),
         "Server closed the connection before the response finished",
         0,
         ""},
        {"malformed answer",
         get("http", "127.0.0.1", garbage.port()),
         "malformed HTTP response",
         0,
         ""},
        {"port out of range", get("http", "127.0.0.1", 0), "Could not reach server: ", 0, ""},
    };
    for (const auto& c : cases) {
        CapturedRequest request = c.request;
        if (std::string(c.what) == "port out of range") {
            // Set here because get takes a 16-bit port, in which 70000 would wrap to 4464 and
            // become a usable one.
            request.port = 70000;
        }
        Seen seen;
        auto upstream = run(request, seen);
        ASSERT_TRUE(seen.waitForEnd()) << c.what;
        ASSERT_TRUE(seen.error.has_value()) << c.what;
        // rfind from position 0 matches only at the start, so this is a prefix test. It leaves
        // room for system wording after the part that is fixed.
        EXPECT_EQ(seen.error->message.rfind(c.error, 0), 0u)
            << c.what << ": " << seen.error->message;
        EXPECT_EQ(seen.heads.size(), c.heads) << c.what;
        EXPECT_EQ(seen.body, c.body) << c.what;
        // A failure must be reported once, even where the connection closes after the error was
        // found.
        EXPECT_EQ(seen.ends, 1) << c.what;
        release(upstream);
    }
}

TEST_F(UpstreamRequestTest, CancelledDuringTheConnectCallsNothingAndLeavesNoConnection)
{
    // The connect is still pending when the request is cancelled: nothing may reach the
    // origin, not even later.
    asio::io_context io;
    // The full queue is what keeps the connect pending: the kernel does not complete the
    // connection, so the cancel in the same loop task finds it unfinished.
    test::FullListener full(io);
    asio::ip::tcp::acceptor& listener = full.acceptor();
    Seen seen;
    auto upstream = run(get("http", "127.0.0.1", full.port()), seen, false, true);
    // Here the timeout is the success: 300 ms pass without an end being reported.
    EXPECT_FALSE(seen.waitForEnd(300ms));
    // Room in the queue again: a connection left behind would now get through with its SYN
    // retried (after a second) and its request.
    asio::ip::tcp::socket first(io);
    listener.accept(first);
    // From here on accept returns at once with an error when nobody is waiting, so the loop below
    // can poll.
    listener.non_blocking(true);
    bool another = false;
    // Fifteen rounds of 100 ms make 1.5 s, long enough to outlast the retry after one second.
    for (int i = 0; i < 15 && !another; ++i) {
        std::this_thread::sleep_for(100ms);
        asio::ip::tcp::socket late(io);
        std::error_code ec;
        listener.accept(late, ec);
        another = !ec;
    }
    EXPECT_FALSE(another) << "the cancelled connect went on";
    EXPECT_EQ(seen.heads.size(), 0u);
    EXPECT_EQ(seen.flushes, 0);
    EXPECT_EQ(seen.ends, 0);
    release(upstream);

    // A connect the kernel completes at once carries the request out with it; cancelled
    // straight after, the request still gets no callback and its connection is closed.
    OriginServer origin(
        {OriginServer::Mode::http, {Step::send(OriginServer::answer(200, "x"))}, {}, "127.0.0.1"});
    Seen quick;
    auto instant = run(get("http", "127.0.0.1", origin.port()), quick, false, true);
    EXPECT_FALSE(quick.waitForEnd(300ms));
    // The origin seeing the connection close shows that cancelling also freed the socket, which
    // the missing callbacks alone would not prove.
    EXPECT_TRUE(origin.waitForClosed(1));
    EXPECT_EQ(quick.heads.size(), 0u);
    EXPECT_EQ(quick.ends, 0);
    release(instant);
}

TEST_F(UpstreamRequestTest, CancelledMidResponseCallsNothingMore)
{
    // The length promises 10 bytes, but only "ab" is sent before the pause. That leaves half a
    // second in which the response is known to be unfinished.
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"),
                          Step::pause(500ms),
                          Step::send("cdefghij")},
                         {},
                         "127.0.0.1"});
    Seen seen;
    auto upstream = run(get("http", "127.0.0.1", origin.port()), seen);
    // Polls for up to 2 s until the first part has arrived, so that the cancel falls in the middle
    // of the body.
    for (int i = 0; i < 200; ++i) {
        std::lock_guard guard(seen.lock);
        if (seen.body == "ab") {
            break;
        }
        // The mutex is let go for the sleep so the callbacks can fill seen, and taken again
        // because the guard unlocks it at the end of each round.
        seen.lock.unlock();
        std::this_thread::sleep_for(10ms);
        seen.lock.lock();
    }
    std::promise<void> cancelled;
    // Cancelling belongs on the loop, where the callbacks run. Once the future is ready, no
    // callback can be halfway through.
    group_.loop(0).execute([&] {
        upstream->cancel();
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    EXPECT_TRUE(origin.waitForClosed(1, 5s)); // the origin sees the connection go
    EXPECT_FALSE(seen.waitForEnd(200ms));
    // The remaining "cdefghij" must not show up, even though the origin would have sent it after
    // its pause.
    EXPECT_EQ(seen.body, "ab");
    release(upstream);
}

TEST_F(UpstreamRequestTest, TlsOriginWithASelfSignedCertificate)
{
    // The certificate covers the name used below, so in the verifying pass only the missing trust
    // can be at fault.
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {"127.0.0.1"});
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "secret"))},
                         certificate,
                         "127.0.0.1"});
    {
        Seen seen;
        auto upstream = run(get("https", "localhost", origin.port()), seen, /*verify=*/false);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_FALSE(seen.error.has_value()) << seen.error->message;
        EXPECT_EQ(seen.body, "secret");
        release(upstream);
    }
    {
        Seen seen;
        auto upstream = run(get("https", "localhost", origin.port()), seen, /*verify=*/true);
        ASSERT_TRUE(seen.waitForEnd());
        ASSERT_TRUE(seen.error.has_value());
        EXPECT_NE(seen.error->message.find("certificate verify failed"), std::string::npos)
            << seen.error->message;
        // The check fails during the handshake, before any response could be read, so no head may
        // reach the caller.
        EXPECT_TRUE(seen.heads.empty());
        release(upstream);
    }
    // Both connections, the accepted and the refused one, have to be finished before their records
    // are read. The first record belongs to the pass without verification.
    ASSERT_TRUE(origin.waitForClosed(2));
    auto connections = origin.connections();
    EXPECT_EQ(connections[0].serverName, "localhost");
    EXPECT_EQ(connections[0].received.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(UpstreamRequestTest, VerificationTrustsTheSystemsCertificates)
{
    // SSL_CERT_FILE stands in for the system's bundle, which this certificate is not in.
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {"127.0.0.1"});
    // The process id keeps test processes running at the same time from writing to the same
    // bundle.
    const auto bundle = std::filesystem::temp_directory_path() /
                        ("qg-trust-" + std::to_string(::getpid()) + ".pem");
    {
        // The stream is closed at the end of this block, so the bundle is complete on disk before
        // a connection reads it.
        std::ofstream out(bundle);
        out << certificate.pem;
    }
    const char* previous = std::getenv("SSL_CERT_FILE");
    // Copied before setenv, which may invalidate the pointer that getenv returned. Whether the
    // variable was set at all is remembered through previous, since unset and empty are restored
    // differently.
    const std::string saved = previous ? previous : "";
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "trusted"))},
                         certificate,
                         "127.0.0.1"});
    Seen seen;
    auto upstream = run(get("https", "localhost", origin.port()), seen, /*verify=*/true);
    // The result is only stored here. An ASSERT would leave the test on failure before the
    // environment is restored and the bundle removed, and later tests would inherit both.
    const bool ended = seen.waitForEnd();
    if (previous)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(bundle);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(seen.error.has_value()) << seen.error->message;
    EXPECT_EQ(seen.body, "trusted");
    release(upstream);
}

TEST_F(UpstreamRequestTest, ALaterConnectionToTheSameOriginResumesItsTlsSession)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {"127.0.0.1"});
    const OriginServer::Options options{OriginServer::Mode::http,
                                        {Step::send(OriginServer::answer(200, "again"))},
                                        certificate,
                                        "127.0.0.1"};
    OriginServer origin(options);
    // Same host name and same certificate as the first server, so the port is all that tells the
    // two origins apart.
    OriginServer other(options);
    // The first visit makes a full handshake, the second to the same port should resume it, and
    // the third goes elsewhere. Each request is released before the next starts, so the session
    // has to outlive the request that obtained it.
    for (auto* server : {&origin, &origin, &other}) {
        Seen seen;
        auto upstream = run(get("https", "localhost", server->port()), seen, /*verify=*/false);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_FALSE(seen.error.has_value()) << seen.error->message;
        EXPECT_EQ(seen.body, "again");
        release(upstream);
    }
    ASSERT_TRUE(origin.waitForClosed(2));
    ASSERT_TRUE(other.waitForClosed(1));
    const auto connections = origin.connections();
    EXPECT_FALSE(connections[0].resumed);
    EXPECT_TRUE(connections[1].resumed) << "the second connection repeated the full handshake";
    EXPECT_FALSE(other.connections()[0].resumed) << "a session is only offered to its own origin";
}

TEST_F(UpstreamRequestTest, HttpsToAnIpv4LiteralSendsNoServerName)
{
    // Issued for the address alone, with no names in it.
    auto certificate = test::TestCertificate::make("origin", {}, {"127.0.0.1"});
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "ip"))},
                         certificate,
                         "127.0.0.1"});
    Seen seen;
    auto upstream = run(get("https", "127.0.0.1", origin.port()), seen);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_FALSE(seen.error.has_value());
    EXPECT_EQ(seen.body, "ip");
    // The server's record of the connection is read only after it has counted the request.
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.connections()[0].serverName, "");
    // An empty name must mean that none was sent, so the check also rules out a handshake that
    // failed on the server's side.
    EXPECT_EQ(origin.connections()[0].tlsError, "");
    release(upstream);
}

// The kind travels with the text, so the handler can tell an unreachable origin from one that
// hung up without reading the message.
TEST_F(UpstreamRequestTest, EachFailureKeepsItsKind)
{
    std::uint16_t closedPort;
    {
        // As above, the port is free again when the probe is gone.
        OriginServer probe({});
        closedPort = probe.port();
    }
    OriginServer silentClose({OriginServer::Mode::http, {}, {}, "127.0.0.1"});
    const struct
    {
        const char* what;
        CapturedRequest request;
        ErrorKind kind;
    } cases[] = {
        {"refused", get("http", "127.0.0.1", closedPort), ErrorKind::upstreamConnectionFailed},
        {"port out of range", get("http", "127.0.0.1", 0), ErrorKind::upstreamConnectionFailed},
        {"closes before any answer",
         get("http", "127.0.0.1", silentClose.port()),
         ErrorKind::upstreamClosedEarly},
    };
    for (const auto& c : cases) {
        CapturedRequest request = c.request;
        if (std::string(c.what) == "port out of range")
            request.port = 70000;
        Seen seen;
        auto upstream = run(request, seen);
        ASSERT_TRUE(seen.waitForEnd()) << c.what;
        ASSERT_TRUE(seen.error.has_value()) << c.what;
        EXPECT_EQ(seen.error->kind, c.kind) << c.what << ": " << seen.error->message;
        // The kind is also offered through code(), and both must agree for callers that use either
        // one.
        EXPECT_EQ(seen.error->code(), c.kind) << c.what;
        release(upstream);
    }
}

} // namespace
} // namespace qg
