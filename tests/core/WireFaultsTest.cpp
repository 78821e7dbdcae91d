// Hostile and odd input on the wire, one row per case: what a client sends through a running
// proxy to a loopback origin that keeps the exact bytes it receives, and then the bytes the
// origin saw, the bytes the client got and the transactions recorded. Every row names the fault
// it guards; each one fails when its mend is taken out. Runs under ThreadSanitizer too.

#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "RawClient.h"
#include "TestCertificate.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The table's rows name only the fields they check; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using qg::HTTPTransaction;
using qg::HTTPTransactionState;
using qg::test::OriginServer;
using qg::test::ProxyServerHarness;
using qg::test::RawClient;
using Step = OriginServer::Step;

// What the client does, in order. Bytes may hold {origin} and {proxy}, replaced by the ports.
struct ClientStep
{
    enum class Kind {
        send,
        waitForOrigin,  // until the origin has read `count` whole requests
        readUntilClose, // reads everything until the proxy closes (must close within `wait`)
        readFor,        // reads whatever arrives within `wait` (the connection stays open)
        readUntil,      // reads until `bytes` has arrived
        shutdownWrite,
        close,
        abort, // reset
        pause,
    };
    Kind kind = Kind::send;
    std::string bytes;
    std::chrono::milliseconds wait{5000};
    std::size_t count = 0;

    static ClientStep send(std::string bytes) { return {Kind::send, std::move(bytes)}; }
    static ClientStep waitForOrigin(std::size_t n) { return {Kind::waitForOrigin, {}, 10s, n}; }
    static ClientStep readUntilClose(std::chrono::milliseconds wait = 5s)
    {
        return {Kind::readUntilClose, {}, wait};
    }
    static ClientStep readFor(std::chrono::milliseconds wait) { return {Kind::readFor, {}, wait}; }
    static ClientStep readUntil(std::string marker) { return {Kind::readUntil, std::move(marker)}; }
    static ClientStep shutdownWrite() { return {Kind::shutdownWrite, {}}; }
    static ClientStep close() { return {Kind::close, {}}; }
    static ClientStep abort() { return {Kind::abort, {}}; }
    static ClientStep pause(std::chrono::milliseconds wait) { return {Kind::pause, {}, wait}; }

    // The client connection the step uses: 0 is the first; a later one connects at its first
    // step. What every connection reads goes into the one "client got".
    std::size_t connection = 0;
    ClientStep on(std::size_t index) const
    {
        ClientStep step = *this;
        step.connection = index;
        return step;
    }
};

// One recorded transaction as it must end. An empty field is not checked, except `state`.
struct ExpectedTransaction
{
    std::string method;
    std::string host;       // "{origin}" and "{proxy}" stand for 127.0.0.1's ports as above
    std::int64_t port = -1; // -1: not checked; 0: the origin's port; 1: the proxy's
    std::string path;
    HTTPTransactionState state = HTTPTransactionState::completed();
    std::int64_t status = -1; // the response's status; 0: no response; -1: not checked
};

struct WireCase
{
    const char* name;
    std::vector<Step> origin; // the origin's answer to each request
    std::vector<ClientStep> client;
    std::vector<std::string> originSaw;   // each appears in the bytes the origin read
    std::vector<std::string> originNever; // none appears there
    std::optional<std::size_t> originConnections;
    std::vector<std::string> clientGot;            // each appears in the bytes the client read
    std::vector<std::string> clientNever;          // none appears there
    std::vector<ExpectedTransaction> transactions; // in the order they started
    std::function<void(qg::ProxyConfiguration&)> configure = {};
    bool originTLS = false;
    std::vector<qg::MockRule> rules = {};
};

std::string withPorts(std::string text, std::uint16_t origin, std::uint16_t proxy)
{
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{origin}", std::to_string(origin)},
          std::pair<std::string, std::string>{"{proxy}", std::to_string(proxy)}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
            text.replace(at, key.size(), value);
    }
    return text;
}

std::string ok(const std::string& body = "ok")
{
    return OriginServer::answer(200, body);
}

// A GET in absolute form to the loopback origin.
std::string get(const std::string& path, const std::string& extra = {})
{
    return "GET http://127.0.0.1:{origin}" + path + " HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n" +
           extra + "\r\n";
}

const WireCase kCases[] = {
    // ---- What already holds: the frame the rows below change ----------------------------------
    {
        .name = "APlainGetReachesTheOriginAndIsRecorded",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send(get("/a", "Connection: close\r\n")),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /a HTTP/1.1\r\n", "Host: 127.0.0.1:{origin}\r\n"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "\r\n\r\nok"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200}},
    },

    // ---- The codec: trailers, Host, versions, chunk extensions, 100-continue, HTTP/1.0 --------
    {
        // Trailer fields were kept without bound (2 GiB of them held 2.28 GB). They share the
        // head's limit: past it, 431 and the close, nothing forwarded, nothing recorded.
        .name = "EndlessTrailersAreRefusedWith431",
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/t HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"),
                   ClientStep::send([] {
                       std::string lines;
                       while (lines.size() < 80 * 1024)
                           lines += "X-T: " + std::string(100, 'v') + "\r\n";
                       return lines;
                   }()),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 431 Request Header Fields Too Large\r\n", "Connection: close\r\n"},
        .transactions = {},
    },
    {
        // The origin got the client's Host while the record (and the allow list) used the
        // target's: the target's authority, as written, is the Host the origin gets.
        .name = "AnAbsoluteTargetIsTheHostTheOriginGets",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("GET http://127.0.0.1:{origin}/h HTTP/1.1\r\n"
                                    "Host: evil.example\r\nConnection: close\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /h HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"},
        .originNever = {"evil.example"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n"},
        .transactions = {{.method = "GET", .host = "127.0.0.1", .port = 0, .status = 200}},
    },
    {
        // Which of two Host lines would the origin believe? Malformed: closed without an answer.
        .name = "TwoHostLinesCloseWithoutAnAnswer",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("GET http://127.0.0.1:{origin}/h HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nHost: evil.example\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientNever = {"HTTP/1.1"},
        .transactions = {},
    },
    {
        // ": b" was forwarded as a header without a name.
        .name = "AHeaderLineWithoutANameClosesWithoutAnAnswer",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send(get("/h", ": b\r\n")), ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientNever = {"HTTP/1.1"},
        .transactions = {},
    },
    {
        // A request line of another version was forwarded as HTTP/1.1. It gets 505 in its turn,
        // after the answer before it, unrecorded, and the connection closes.
        .name = "AnotherHttpVersionGets505InItsTurn",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send(get("/a") + "GET http://127.0.0.1:{origin}/b HTTP/2.0\r\n"
                                                "Host: 127.0.0.1:{origin}\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /a HTTP/1.1\r\n"},
        .originNever = {"GET /b"},
        .originConnections = 1,
        .clientGot = {"\r\n\r\nokHTTP/1.1 505 HTTP Version Not Supported\r\n",
                      "Connection: close\r\n"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200}},
    },
    {
        // An HTTP/1.0 client got chunked coding, which it cannot read. The body goes as it
        // comes and the connection closes at its end, though the client asked to keep it. The
        // 1.0 request's Expect gets no 100 either.
        .name = "AnHttp10ClientGetsTheOriginsChunkedBodyUnframed",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/x HTTP/1.0\r\n"
                                    "Connection: keep-alive\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 2\r\n\r\nhi"),
                   ClientStep::readUntilClose()},
        .originSaw = {"\r\n\r\nhi"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "\r\n\r\nhello world"},
        .clientNever = {"ransfer-", "5\r\nhello", "100 Continue"},
        .transactions = {{.method = "POST", .path = "/x", .status = 200}},
    },
    {
        // The same for a body that ends when the origin closes.
        .name = "AnHttp10ClientGetsACloseDelimitedBodyUnframed",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello world")},
        .client = {ClientStep::send("GET http://127.0.0.1:{origin}/x HTTP/1.0\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\nConnection: close\r\n\r\nhello world"},
        .clientNever = {"ransfer-", "b\r\nhello"},
        .transactions = {{.method = "GET", .path = "/x", .status = 200}},
    },
    {
        // No "100 Continue" came, so the client waited (curl: 1 s) before every upload. The
        // origin gets no Expect: the proxy has read the body and answered it.
        .name = "ExpectContinueGetsA100FromTheProxy",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/up HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 5\r\nConnection: close\r\n\r\n"),
                   ClientStep::readUntil("HTTP/1.1 100 Continue\r\n\r\n"),
                   ClientStep::send("hello"),
                   ClientStep::readUntilClose()},
        .originSaw = {"POST /up HTTP/1.1\r\n", "\r\n\r\nhello"},
        .originNever = {"100-continue", "xpect"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
        .transactions = {{.method = "POST", .path = "/up", .status = 200}},
    },
    {
        // The 100 for a request behind a pipelined one waits until that one's answer is
        // written whole: sent in the middle of it, or before it, it would be read as its.
        .name = "The100WaitsForTheAnswerBeforeIt",
        .origin = {Step::pause(300ms), Step::send(ok("first"))},
        .client = {ClientStep::send(get("/a") +
                                    "POST http://127.0.0.1:{origin}/up HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 5\r\nConnection: close\r\n\r\n"),
                   ClientStep::readUntil("HTTP/1.1 100 Continue\r\n\r\n"),
                   ClientStep::send("hello"),
                   ClientStep::readUntilClose()},
        .originSaw = {"\r\n\r\nhello"},
        .originConnections = 2,
        .clientGot = {"\r\n\r\nfirstHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200},
                         {.method = "POST", .path = "/up", .status = 200}},
    },
    {
        // A head refused for its declared length gets its 413 only: no 100 invites the body.
        .name = "ARefusedUploadGetsNo100",
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/up HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 100\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 413 "},
        .clientNever = {"100 Continue"},
        .transactions = {{.method = "POST",
                          .path = "/up",
                          .state = HTTPTransactionState::failed(
                              "Quillgate holds request bodies up to 10 bytes in memory"),
                          .status = 0}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxRequestBodyBytes = 10; },
    },
    {
        // A quoted chunk extension holding a quoted-pair was refused as malformed and the
        // connection closed. Extensions are skipped: the origin gets the body with a length.
        .name = "AQuotedChunkExtensionWithAQuotedPairIsSkipped",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/c HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nConnection: close\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n"
                                    "5;foo=\"b;a\\\"r\"\r\nhello\r\n0\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originSaw = {"POST /c HTTP/1.1\r\n", "Content-Length: 5\r\n", "\r\n\r\nhello"},
        .originNever = {"hunked", "foo", "5\r\nhello"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "\r\n\r\nok"},
        .transactions = {{.method = "POST", .path = "/c", .status = 200}},
    },

    // ---- The handler: self-connection, tunnels, close and pipelining, rows that end -----------

    // A CONNECT to our own port on our own address: a tunnel to ourselves reads the next
    // CONNECT in its bytes and opens another tunnel to ourselves, without end.
    {
        .name = "AConnectToTheProxyItselfIsRefused",
        .client = {ClientStep::send("CONNECT 127.0.0.1:{proxy} HTTP/1.1\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 508 Loop Detected\r\n",
                      "Connection: close\r\n",
                      "\r\n\r\nQuillgate does not connect to itself (127.0.0.1:{proxy})"},
        .clientNever = {"Connection Established"},
        .transactions = {{.method = "CONNECT",
                          .host = "127.0.0.1",
                          .port = 1,
                          .state = HTTPTransactionState::failed(
                              "Quillgate does not connect to itself (127.0.0.1:{proxy})"),
                          .status = 0}},
    },
    // The same by the name that is always this machine, refused before any lookup.
    {
        .name = "AConnectToLocalhostOnTheProxyPortIsRefused",
        .client = {ClientStep::send("CONNECT localhost:{proxy} HTTP/1.1\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 508 Loop Detected\r\n",
                      "Quillgate does not connect to itself (localhost:{proxy})"},
        .clientNever = {"Connection Established"},
        .transactions = {{.method = "CONNECT",
                          .host = "localhost",
                          .port = 1,
                          .state = HTTPTransactionState::failed(
                              "Quillgate does not connect to itself (localhost:{proxy})"),
                          .status = 0}},
    },
    // Many in one write: the first is refused and the connection closes; the rest are bytes
    // behind it that nothing reads. Without the refusal every one opened a tunnel inside the
    // previous one, each recorded.
    {
        .name = "ConnectsToItselfInOneWriteGetOneRefusal",
        .client = {ClientStep::send([] {
                       std::string many;
                       for (int i = 0; i < 200; ++i)
                           many += "CONNECT 127.0.0.1:{proxy} HTTP/1.1\r\n\r\n";
                       return many;
                   }()),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 508 Loop Detected\r\n"},
        // A second answer would follow the first one's text.
        .clientNever = {"Connection Established", "{proxy})HTTP/1.1"},
        .transactions = {{.method = "CONNECT",
                          .state = HTTPTransactionState::failed(
                              "Quillgate does not connect to itself (127.0.0.1:{proxy})")}},
    },
    // A phone with the proxy configured opening http://{ip}:{port}: the certificate page at
    // once, unrecorded, instead of a forwarded request that comes back to us.
    {
        .name = "AnAbsoluteGetToTheProxyItselfGetsTheCertificatePage",
        .client = {ClientStep::send("GET http://127.0.0.1:{proxy}/ HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{proxy}\r\nConnection: close\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 200 OK\r\n",
                      "Cache-Control: no-store\r\n",
                      "<title>Quillgate certificate</title>"},
        .transactions = {},
    },
    // A request that asks to close, with another pipelined behind it in the same write: the
    // first is answered and the connection closes; the second is never parsed or sent.
    {
        .name = "ARequestThatAsksToCloseIsAnsweredAndNothingBehindItIsSent",
        .origin = {Step::send(ok("first"))},
        .client = {ClientStep::send(get("/a", "Connection: close\r\n") + get("/b")),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /a HTTP/1.1\r\n"},
        .originNever = {"GET /b"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "\r\n\r\nfirst"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200}},
    },
    // The same for HTTP/1.0 without keep-alive, whose wish to close is implied.
    {
        .name = "AnHttp10RequestIsTheLastOneParsed",
        .origin = {Step::send(ok("first"))},
        .client = {ClientStep::send(
                       "GET http://127.0.0.1:{origin}/a HTTP/1.0\r\nHost: 127.0.0.1:{origin}\r\n"
                       "\r\n" +
                       get("/b")),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /a HTTP/1.1\r\n"},
        .originNever = {"GET /b"},
        .originConnections = 1,
        .clientGot = {"\r\n\r\nfirst"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200}},
    },
    // A client that goes in the middle of a streamed body: the origin is let go and the record
    // ends failed, with the head and the start of the body it had.
    {
        .name = "AClientLeavingMidBodyEndsTheRecordFailed",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 8388613\r\n\r\nstart"),
                   Step::pause(200ms),
                   Step::generate(8ull << 20)},
        .client = {ClientStep::send(get("/stream")),
                   ClientStep::readUntil("start"),
                   ClientStep::close()},
        .originSaw = {"GET /stream HTTP/1.1\r\n"},
        .clientGot = {"\r\n\r\nstart"},
        .transactions = {{.method = "GET",
                          .path = "/stream",
                          .state = HTTPTransactionState::failed("The client closed the connection"),
                          .status = 200}},
    },
    // The same for a reset while the origin has not answered at all: no response is recorded.
    {
        .name = "AClientResettingBeforeTheAnswerEndsTheRecordFailed",
        .origin = {Step::stallUntilClosed()},
        .client = {ClientStep::send(get("/hang")),
                   ClientStep::waitForOrigin(1),
                   ClientStep::abort()},
        .originSaw = {"GET /hang HTTP/1.1\r\n"},
        .transactions = {{.method = "GET",
                          .path = "/hang",
                          .state = HTTPTransactionState::failed("The client closed the connection"),
                          .status = 0}},
    },
    // A valid request with bytes behind it that are not HTTP: no answer can be framed, the
    // connection closes, and the request already dispatched ends failed.
    {
        .name = "AValidRequestThenGarbageEndsTheRecordFailed",
        .origin = {Step::stallUntilClosed()},
        .client = {ClientStep::send(get("/a") + "\x01\x02 not http\r\n\r\n"),
                   ClientStep::readUntilClose()},
        .clientNever = {"HTTP/1.1"},
        .transactions = {{.method = "GET",
                          .path = "/a",
                          .state =
                              HTTPTransactionState::failed("The client sent a malformed request"),
                          .status = 0}},
    },
    // A delayed mock answer whose client resets during the delay: the record ends at the reset,
    // not never.
    {
        .name = "ADelayedMockWhoseClientLeavesEndsTheRecordFailed",
        .client = {ClientStep::send("GET http://mock.test/slow HTTP/1.1\r\nHost: mock.test\r\n"
                                    "\r\n"),
                   ClientStep::pause(200ms),
                   ClientStep::abort()},
        .originConnections = 0,
        .transactions = {{.method = "GET",
                          .host = "mock.test",
                          .path = "/slow",
                          .state = HTTPTransactionState::failed("The client closed the connection"),
                          .status = 0}},
        .rules = {qg::MockRule{qg::Uuid::random(),
                               "slow",
                               true,
                               "ANY",
                               "http://mock.test/slow",
                               200,
                               {},
                               "late",
                               3000}},
    },

    // ---- Time and shared bounds: deadlines, idle connections, bodies held ---------------------

    // A head trickled in pieces (a slow-headers attack) outlives the head deadline: answered
    // 408 and closed, never forwarded, never recorded.
    {
        .name = "AHeadTrickledPastTheHeadTimeoutGets408AndCloses",
        .client = {ClientStep::send("GET http://127.0.0.1:{origin}/slow HTTP/1.1\r\n"),
                   ClientStep::pause(700ms),
                   ClientStep::send("Host: 127.0.0.1"),
                   ClientStep::pause(700ms),
                   ClientStep::send(":{origin}\r\n"),
                   ClientStep::readUntilClose()},
        .originConnections = 0,
        .clientGot = {"HTTP/1.1 408 Request Timeout\r\n",
                      "Connection: close\r\n",
                      "\r\n\r\nQuillgate closed the connection: the request head did not arrive "
                      "within 1 seconds"},
        .transactions = {},
        .configure = [](qg::ProxyConfiguration& c) { c.requestHeadTimeoutSeconds = 1; },
    },
    // A body is the client's to pace: one slower than the head deadline is forwarded whole. The
    // next head on the same connection is held to the deadline again.
    {
        .name = "ABodySlowerThanTheHeadTimeoutIsNotCut",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/upload HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nContent-Length: 6\r\n\r\nab"),
                   ClientStep::pause(800ms),
                   ClientStep::send("cd"),
                   ClientStep::pause(800ms),
                   ClientStep::send("ef"),
                   ClientStep::readUntil("\r\n\r\nok"),
                   ClientStep::send("GET http://127.0.0.1:{origin}/next HTTP/1.1\r\n"),
                   ClientStep::readUntilClose()},
        .originSaw = {"POST /upload HTTP/1.1\r\n", "\r\n\r\nabcdef"},
        .originNever = {"/next"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 OK\r\n", "\r\n\r\nokHTTP/1.1 408 Request Timeout\r\n"},
        .transactions = {{.method = "POST", .path = "/upload", .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.requestHeadTimeoutSeconds = 1; },
    },
    // A keep-alive connection with nothing to do is closed once its idle time is up, with no
    // answer of its own.
    {
        .name = "AnIdleKeepAliveConnectionIsClosedAfterTheIdleTimeout",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send(get("/a")),
                   ClientStep::readUntil("\r\n\r\nok"),
                   ClientStep::readUntilClose()},
        .clientGot = {"HTTP/1.1 200 OK\r\n"},
        .clientNever = {"408"},
        .transactions = {{.method = "GET", .path = "/a", .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.idleConnectionTimeoutSeconds = 1; },
    },
    // A request whose answer takes longer than the idle time is not idle: it is answered whole,
    // and only then does the connection's idle time begin.
    {
        .name = "ARequestInFlightOutlastsTheIdleTimeout",
        .origin = {Step::pause(2500ms), Step::send(ok("late"))},
        .client = {ClientStep::send(get("/slow")),
                   ClientStep::readUntil("\r\n\r\nlate"),
                   ClientStep::readUntilClose()},
        .clientGot = {"HTTP/1.1 200 OK\r\n", "\r\n\r\nlate"},
        .transactions = {{.method = "GET", .path = "/slow", .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.idleConnectionTimeoutSeconds = 1; },
    },
    // A tunnel is never idle-closed: its bytes are not ours to judge, and a quiet one (a push
    // channel) is normal.
    {
        .name = "ATunnelIdleLongerThanTheIdleTimeoutStaysOpen",
        .origin = {Step::send(ok("through"))},
        .client = {ClientStep::send("CONNECT 127.0.0.1:{origin} HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\n\r\n"),
                   ClientStep::readUntil("\r\n\r\n"),
                   ClientStep::pause(2500ms),
                   ClientStep::send("GET /in HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                   ClientStep::readUntilClose(),
                   ClientStep::close()}, // the tunnel is complete once the client has gone
        .originSaw = {"GET /in HTTP/1.1\r\n"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 Connection Established\r\n", "\r\n\r\nthrough"},
        .transactions = {{.method = "CONNECT", .port = 0}},
        .configure = [](qg::ProxyConfiguration& c) { c.idleConnectionTimeoutSeconds = 1; },
    },
    // The bound on request bodies held by all connections together: the second connection's
    // body would pass it while the first one's is in flight, so it is refused 503 and recorded
    // failed; the first is forwarded and answered.
    {
        .name = "ABodyPastTheBoundOfAllConnectionsGets503WhileTheFirstIsForwarded",
        .origin = {Step::pause(1500ms), Step::send(ok())},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/first HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nContent-Length: 80\r\n"
                                    "Connection: close\r\n\r\n" +
                                    std::string(80, 'a')),
                   ClientStep::waitForOrigin(1),
                   ClientStep::send("POST http://127.0.0.1:{origin}/second HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nContent-Length: 50\r\n\r\n" +
                                    std::string(50, 'b'))
                       .on(1),
                   ClientStep::readUntilClose().on(1),
                   ClientStep::readUntilClose()},
        .originSaw = {"POST /first HTTP/1.1\r\n", "\r\n\r\n" + std::string(80, 'a')},
        .originNever = {"/second", "bbbbb"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 503 Service Unavailable\r\n",
                      "Connection: close\r\n",
                      "\r\n\r\nQuillgate is holding too many request bodies right now; try again",
                      "HTTP/1.1 200 OK\r\n"},
        .transactions = {{.method = "POST", .path = "/first", .status = 200},
                         {.method = "POST",
                          .path = "/second",
                          .state = HTTPTransactionState::failed(
                              "Quillgate is holding too many request bodies right now; try again"),
                          .status = 0}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxTotalRequestBodyBytes = 100; },
    },
    // A declared length takes its room in that bound at its head: the second upload is refused
    // before it sends a byte of its body, while the first is still arriving.
    {
        .name = "ADeclaredBodyIsRefusedAtItsHeadWhenTheBoundIsTakenByAnother",
        .origin = {Step::send(ok())},
        .client = {ClientStep::send("POST http://127.0.0.1:{origin}/first HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nContent-Length: 80\r\n"
                                    "Connection: close\r\n\r\n" +
                                    std::string(10, 'a')),
                   ClientStep::pause(100ms),
                   ClientStep::send("POST http://127.0.0.1:{origin}/second HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\nContent-Length: 50\r\n\r\n")
                       .on(1),
                   ClientStep::readUntilClose().on(1),
                   ClientStep::send(std::string(70, 'a')),
                   ClientStep::readUntilClose()},
        .originSaw = {"POST /first HTTP/1.1\r\n", "\r\n\r\n" + std::string(80, 'a')},
        .originNever = {"/second"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 503 Service Unavailable\r\n", "HTTP/1.1 200 OK\r\n"},
        .transactions = {{.method = "POST",
                          .path = "/second",
                          .state = HTTPTransactionState::failed(
                              "Quillgate is holding too many request bodies right now; try again"),
                          .status = 0},
                         {.method = "POST", .path = "/first", .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxTotalRequestBodyBytes = 100; },
    },

    // ---- Zero-copy relays: tunnels whose bytes go through kernel pipes ----------------------

    // The client ends its sending side inside the tunnel: the origin gets the end and may still
    // answer, and the answer comes through before the tunnel closes.
    {
        .name = "ASplicedTunnelPassesAHalfCloseAndTheAnswerBehindIt",
        .origin = {Step::pause(200ms), Step::send(ok("after your end"))},
        .client = {ClientStep::send("CONNECT 127.0.0.1:{origin} HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\n\r\n"),
                   ClientStep::readUntil("\r\n\r\n"),
                   ClientStep::send("GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                   ClientStep::shutdownWrite(),
                   ClientStep::readUntilClose()},
        .originSaw = {"GET /half HTTP/1.1\r\n"},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 Connection Established\r\n", "\r\n\r\nafter your end"},
        .transactions = {{.method = "CONNECT", .port = 0}},
    },
    // The origin goes in the middle of a body it declared longer, while the client is not
    // reading: what it sent before its end is still in the pipe and must all reach the client
    // before the tunnel's end does.
    {
        .name = "AnOriginGoneMidBodyInASplicedTunnelHasAllItSentDelivered",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"),
                   Step::generate(32ull << 20),
                   Step::send("the last bytes it sent")},
        .client = {ClientStep::send("CONNECT 127.0.0.1:{origin} HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\n\r\n"),
                   ClientStep::readUntil("\r\n\r\n"),
                   ClientStep::send("GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                   ClientStep::pause(300ms),
                   ClientStep::readUntilClose(10s),
                   ClientStep::close()}, // the tunnel is complete once the client has gone
        .originConnections = 1,
        .clientGot = {"Content-Length: 99999999\r\n", "the last bytes it sent"},
        .transactions = {{.method = "CONNECT", .port = 0}},
    },
    // The client goes in the middle of a long body that fills the pipe toward it: the origin's
    // connection is let go and the tunnel's record ends, instead of the origin being held by a
    // relay that waits for room that never comes.
    {
        .name = "AClientGoneMidBodyInASplicedTunnelEndsItAndLetsTheOriginGo",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n"),
                   Step::generate(64ull << 20)},
        .client = {ClientStep::send("CONNECT 127.0.0.1:{origin} HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:{origin}\r\n\r\n"),
                   ClientStep::readUntil("\r\n\r\n"),
                   ClientStep::send("GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                   ClientStep::readUntil("Content-Length: 67108864\r\n"),
                   ClientStep::pause(300ms),
                   ClientStep::abort()},
        .originConnections = 1,
        .clientGot = {"HTTP/1.1 200 Connection Established\r\n"},
        .transactions = {{.method = "CONNECT", .port = 0}},
    },
    // A plain body past the captured part goes from socket to socket; the next answer on the
    // connection (a mock's, written at once) must come behind its last byte even while those
    // bytes are still in the pipe toward a client that has not read yet.
    {
        .name = "ThePassedThroughRestOfABodyComesBeforeTheNextAnswer",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 16777219\r\n\r\n"),
                   Step::generate(16ull << 20),
                   Step::send("END")},
        .client = {ClientStep::send(get("/first") +
                                    "GET http://mock.test/next HTTP/1.1\r\nHost: mock.test\r\n"
                                    "Connection: close\r\n\r\n"),
                   ClientStep::pause(300ms),
                   ClientStep::readUntilClose(10s)},
        .originConnections = 1,
        .clientGot = {"ENDHTTP/1.1 200 OK\r\n", "\r\n\r\nnext answer"},
        .transactions = {{.method = "GET", .path = "/first", .status = 200},
                         {.method = "GET", .path = "/next", .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxCapturedBodyBytes = 1000; },
        .rules = {qg::MockRule{qg::Uuid::random(),
                               "next",
                               true,
                               "GET",
                               "http://mock.test/next",
                               200,
                               {},
                               "next answer"}},
    },
    // The origin goes in the middle of a body being passed through: the client gets what the
    // origin sent, then the end of its connection; the record fails with the reason.
    {
        .name = "AnOriginGoneMidBodyPastTheCaptureCutsTheClientOffAfterItsBytes",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"),
                   Step::generate(8ull << 20),
                   Step::send("sent before its end")},
        .client = {ClientStep::send(get("/cut")), ClientStep::readUntilClose(10s)},
        .originConnections = 1,
        .clientGot = {"sent before its end"},
        .transactions = {{.method = "GET",
                          .path = "/cut",
                          .state = HTTPTransactionState::failed(
                              "Server closed the connection before the response finished"),
                          .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxCapturedBodyBytes = 1000; },
    },
    // The client goes in the middle of a body being passed through: the origin's connection is
    // let go and the record fails, with what was captured.
    {
        .name = "AClientGoneMidBodyPastTheCaptureLetsTheOriginGo",
        .origin = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n"),
                   Step::generate(64ull << 20)},
        .client = {ClientStep::send(get("/gone")),
                   ClientStep::readUntil("Content-Length: 67108864\r\n"),
                   ClientStep::pause(300ms),
                   ClientStep::abort()},
        .originConnections = 1,
        .transactions = {{.method = "GET",
                          .path = "/gone",
                          .state = HTTPTransactionState::failed("The client closed the connection"),
                          .status = 200}},
        .configure = [](qg::ProxyConfiguration& c) { c.maxCapturedBodyBytes = 1000; },
    },
};

// A failing row is named, not dumped as bytes.
void PrintTo(const WireCase& c, std::ostream* out)
{
    *out << c.name;
}

class WireFaults : public ::testing::TestWithParam<WireCase>
{
};

std::string describe(const HTTPTransaction& t)
{
    std::string out = t.request.method + " " + t.request.host + ":" +
                      std::to_string(t.request.port) + t.request.path + " state " +
                      std::to_string(static_cast<int>(t.state.type)) + " '" + t.state.message + "'";
    if (t.response)
        out += " status " + std::to_string(t.response->statusCode);
    return out;
}

TEST_P(WireFaults, OnTheWire)
{
    const WireCase& c = GetParam();
    OriginServer::Options options;
    options.answer = c.origin;
    if (c.originTLS)
        options.certificate =
            qg::test::TestCertificate::make("127.0.0.1", {"localhost"}, {"127.0.0.1"});
    OriginServer origin(std::move(options));
    auto configuration = ProxyServerHarness::portZero();
    if (c.configure)
        c.configure(configuration);
    ProxyServerHarness proxy(c.rules, configuration);
    const auto ports = [&](const std::string& text) {
        return withPorts(text, origin.port(), proxy.port());
    };

    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(clients[0]->connected());
    std::string got;
    for (const auto& step : c.client) {
        while (clients.size() <= step.connection) {
            clients.push_back(std::make_unique<RawClient>(proxy.port()));
            ASSERT_TRUE(clients.back()->connected());
        }
        RawClient& client = *clients[step.connection];
        switch (step.kind) {
        case ClientStep::Kind::send:
            ASSERT_TRUE(client.send(ports(step.bytes)));
            break;
        case ClientStep::Kind::waitForOrigin:
            ASSERT_TRUE(origin.waitForRequests(step.count, step.wait));
            break;
        case ClientStep::Kind::readUntilClose: {
            bool closed = false;
            got += client.readAll(&closed, step.wait);
            EXPECT_TRUE(closed) << "the proxy closes the connection";
            break;
        }
        case ClientStep::Kind::readFor:
            got += client.readFor(step.wait);
            break;
        case ClientStep::Kind::readUntil:
            got += client.readUntil(ports(step.bytes));
            break;
        case ClientStep::Kind::shutdownWrite:
            client.shutdownWrite();
            break;
        case ClientStep::Kind::close:
            client.close();
            break;
        case ClientStep::Kind::abort:
            client.abort();
            break;
        case ClientStep::Kind::pause:
            std::this_thread::sleep_for(step.wait);
            break;
        }
    }

    // The record settles: as many transactions as expected, none of them still in flight.
    std::vector<HTTPTransaction> recorded;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        recorded = proxy.transactions();
        const bool settled =
            recorded.size() >= c.transactions.size() &&
            std::none_of(recorded.begin(), recorded.end(), [](const HTTPTransaction& t) {
                return t.state.isInFlight();
            });
        if (settled || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(10ms);
    }

    std::string seen;
    for (const auto& connection : origin.connections())
        seen += connection.received;
    const auto expectIn =
        [&](const std::string& where, const std::string& what, bool present, const char* label) {
            const std::string text = ports(what);
            EXPECT_EQ(where.find(text) != std::string::npos, present)
                << (present ? "missing: " : "unexpected: ") << text << "\n-- " << label << ":\n"
                << where;
        };
    for (const auto& text : c.originSaw)
        expectIn(seen, text, true, "origin saw");
    for (const auto& text : c.originNever)
        expectIn(seen, text, false, "origin saw");
    if (c.originConnections) {
        EXPECT_EQ(origin.connectionCount(), *c.originConnections);
    }
    for (const auto& text : c.clientGot)
        expectIn(got, text, true, "client got");
    for (const auto& text : c.clientNever)
        expectIn(got, text, false, "client got");

    std::string all;
    for (const auto& t : recorded)
        all += "\n  " + describe(t);
    ASSERT_EQ(recorded.size(), c.transactions.size()) << "recorded:" << all;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const HTTPTransaction& t = recorded[i];
        const ExpectedTransaction& e = c.transactions[i];
        SCOPED_TRACE("transaction " + std::to_string(i) + ": " + describe(t));
        if (!e.method.empty()) {
            EXPECT_EQ(t.request.method, e.method);
        }
        if (!e.host.empty()) {
            EXPECT_EQ(t.request.host, ports(e.host));
        }
        if (e.port >= 0) {
            const std::int64_t port = e.port == 0   ? origin.port()
                                      : e.port == 1 ? proxy.port()
                                                    : e.port;
            EXPECT_EQ(t.request.port, port);
        }
        if (!e.path.empty()) {
            EXPECT_EQ(t.request.path, e.path);
        }
        HTTPTransactionState state = e.state;
        state.message = ports(state.message);
        EXPECT_EQ(t.state, state) << "message '" << t.state.message << "'";
        if (e.status == 0) {
            EXPECT_FALSE(t.response.has_value());
        } else if (e.status > 0) {
            ASSERT_TRUE(t.response.has_value());
            EXPECT_EQ(t.response->statusCode, e.status);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         WireFaults,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
