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

    // ---- The handler: self-connection, tunnels, close and pipelining, rows that end -----------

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
};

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
    ProxyServerHarness proxy({}, configuration);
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
        EXPECT_EQ(t.state, e.state) << "message '" << t.state.message << "'";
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
