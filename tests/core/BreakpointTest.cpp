// Breakpoints through a running proxy server to a loopback origin: what a paused exchange
// shows, what each answer sends on, and that a pause holds nothing else up. The server runs
// its own event-loop threads, so this file also runs under ThreadSanitizer.
#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/model/BreakpointJson.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ModelsJson.h"
#include "QuillgateCore/model/RewriteRule.h"
#include "RawClient.h"

#include <functional>
#include <gtest/gtest.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Kind = BreakpointAnswer::Kind;
using Stage = BreakpointTrace::Stage;

BreakpointRule rule(std::string pattern, bool requests, bool responses)
{
    return BreakpointRule{
        Uuid::random(), "Hold " + pattern, true, "ANY", pattern, requests, responses};
}

ProxyConfiguration withBreakpoints(std::vector<BreakpointRule> rules)
{
    ProxyConfiguration configuration = ProxyServerHarness::portZero();
    configuration.breakpoints = std::move(rules);
    return configuration;
}

std::string get(const OriginServer& origin, const std::string& path, bool close = true)
{
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// The first paused event that holds the exchange at stage, within the wait.
std::optional<HTTPTransaction>
waitForPause(const ProxyServerHarness& proxy, Stage stage, std::chrono::milliseconds wait = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto events = proxy.events();
        for (; seen < events.size(); ++seen) {
            const HTTPTransactionEvent& event = events[seen];
            if (event.type == HTTPTransactionEvent::Type::paused && event.transaction.breakpoint &&
                event.transaction.breakpoint->pausedAt == stage)
                return event.transaction;
        }
        proxy.waitForEvents(seen + 1,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
    }
    return std::nullopt;
}

// The final version of the only transaction, once it has ended.
std::optional<HTTPTransaction> finalRecord(const ProxyServerHarness& proxy)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const HTTPTransactionEvent& event : proxy.events())
            if (event.type == HTTPTransactionEvent::Type::updated)
                return event.transaction;
        proxy.waitForEvents(proxy.events().size() + 1, 200ms);
    }
    return std::nullopt;
}

// One pause, one answer, each checked on both wires and in the record.
TEST(Breakpoints, EachAnswerToAPauseGoesOnAsTheUserChose)
{
    struct Case
    {
        const char* what;
        bool pauseRequests;
        bool pauseResponses;
        std::int64_t timeoutSeconds;
        // Given the paused record, the answer sent (nothing: nobody answers).
        std::function<std::optional<BreakpointAnswer>(const HTTPTransaction&)> answer;
        bool stopServer;      // the proxy is stopped while paused instead
        std::string atOrigin; // in the request line and headers the origin read; empty: none
        int clientStatus;
        std::string clientBody;
        bool failed;
        std::string note; // among the record's breakpoint notes; empty: none
    };
    const Case cases[] = {
        {"a request edited reaches the origin edited",
         true,
         false,
         300,
         [](const HTTPTransaction& paused) {
             CapturedRequest edited = paused.request;
             edited.path = "/edited?x=1";
             edited.headers.push_back({"X-Edited", "yes"});
             return BreakpointAnswer{Kind::continueEdited, edited, {}, {}};
         },
         false,
         "GET /edited?x=1 HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         ""},
        {"a request continued unchanged reaches the origin as sent",
         true,
         false,
         300,
         [](const HTTPTransaction&) {
             return BreakpointAnswer{Kind::continueUnchanged, {}, {}, {}};
         },
         false,
         "GET /held HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         ""},
        {"an aborted request never leaves; the client gets a 502 saying so",
         true,
         false,
         300,
         [](const HTTPTransaction&) {
             return BreakpointAnswer{Kind::abort, {}, {}, {}};
         },
         false,
         "",
         502,
         "The request was aborted in Quillgate",
         true,
         "Aborted in Quillgate"},
        {"a request nobody answers goes on unchanged after the timeout",
         true,
         false,
         1,
         [](const HTTPTransaction&) { return std::optional<BreakpointAnswer>(); },
         false,
         "GET /held HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         "Continued unchanged: nobody answered within 1 s"},
        {"stopping the proxy sends a paused request on unchanged first",
         true,
         false,
         300,
         [](const HTTPTransaction&) { return std::optional<BreakpointAnswer>(); },
         true,
         "GET /held HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         "Continued unchanged: the proxy stopped"},
        {"a response edited reaches the client edited, framed by its new length",
         false,
         true,
         300,
         [](const HTTPTransaction& paused) {
             CapturedResponse edited = *paused.response;
             edited.statusCode = 201;
             edited.reasonPhrase = "Created";
             edited.body = Bytes(std::string("edited in the window"));
             edited.headers.push_back({"X-Edited", "yes"});
             return BreakpointAnswer{Kind::continueEdited, {}, edited, {}};
         },
         false,
         "GET /held HTTP/1.1\r\n",
         201,
         "edited in the window",
         false,
         ""},
        {"a response continued unchanged reaches the client as the origin sent it",
         false,
         true,
         300,
         [](const HTTPTransaction&) {
             return BreakpointAnswer{Kind::continueUnchanged, {}, {}, {}};
         },
         false,
         "GET /held HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         ""},
        {"an aborted response gives the client a 502 instead",
         false,
         true,
         300,
         [](const HTTPTransaction&) {
             return BreakpointAnswer{Kind::abort, {}, {}, {}};
         },
         false,
         "GET /held HTTP/1.1\r\n",
         502,
         "The response was aborted in Quillgate",
         true,
         "Aborted in Quillgate"},
        {"a response nobody answers reaches the client unchanged after the timeout",
         false,
         true,
         1,
         [](const HTTPTransaction&) { return std::optional<BreakpointAnswer>(); },
         false,
         "GET /held HTTP/1.1\r\n",
         200,
         "from origin",
         false,
         "Continued unchanged: nobody answered within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OriginServer origin({OriginServer::Mode::http,
                             {OriginServer::Step::send(OriginServer::answer(200, "from origin"))},
                             {},
                             "127.0.0.1"});
        ProxyConfiguration configuration =
            withBreakpoints({rule("*/held*", c.pauseRequests, c.pauseResponses)});
        configuration.breakpointTimeoutSeconds = c.timeoutSeconds;
        ProxyServerHarness proxy({}, configuration);
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(get(origin, "/held")));

        const auto paused = waitForPause(proxy, c.pauseRequests ? Stage::request : Stage::response);
        ASSERT_TRUE(paused);
        EXPECT_EQ(paused->breakpoint->ruleName, "Hold */held*");
        EXPECT_TRUE(paused->state.isInFlight());
        if (c.pauseRequests) {
            EXPECT_EQ(paused->request.path, "/held");
            EXPECT_EQ(origin.connectionCount(), 0u) << "a paused request has not left";
        } else {
            ASSERT_TRUE(paused->response);
            EXPECT_EQ(paused->response->body.view(), "from origin");
            EXPECT_EQ(client.readFor(100ms), "") << "nothing of a paused response is sent";
        }
        if (c.stopServer) {
            proxy.server->stop();
        } else if (auto answer = c.answer(*paused)) {
            ASSERT_TRUE(proxy.server->breakpoints()->answer(paused->id, std::move(*answer)));
            EXPECT_FALSE(proxy.server->breakpoints()->answer(paused->id, {}))
                << "one answer per pause";
        }
        const auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.clientStatus);
        EXPECT_NE(response->body.find(c.clientBody), std::string::npos) << response->body;
        if (c.atOrigin.empty()) {
            EXPECT_EQ(origin.connectionCount(), 0u);
        } else {
            ASSERT_TRUE(origin.waitForRequests(1));
            const std::string received = origin.connections().front().received;
            EXPECT_EQ(received.rfind(c.atOrigin, 0), 0u) << received;
            EXPECT_EQ(received.find("X-Edited: yes") != std::string::npos,
                      c.atOrigin.find("edited") != std::string::npos)
                << received;
        }
        const auto record = finalRecord(proxy);
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->breakpoint);
        EXPECT_EQ(record->breakpoint->pausedAt, Stage::none);
        EXPECT_EQ(record->state.isFailed(), c.failed) << record->state.message;
        const auto& notes = record->breakpoint->notes;
        if (c.note.empty())
            EXPECT_TRUE(notes.empty());
        else
            EXPECT_NE(std::find(notes.begin(), notes.end(), c.note), notes.end());
        if (c.clientStatus == 201) {
            // What was sent, and the original beside it.
            ASSERT_TRUE(record->response && record->breakpoint->originalResponse);
            EXPECT_EQ(record->response->statusCode, 201);
            EXPECT_EQ(record->response->body.view(), "edited in the window");
            EXPECT_EQ(response->header("Content-Length"), "20");
            EXPECT_EQ(record->breakpoint->originalResponse->body.view(), "from origin");
        }
        if (c.atOrigin.find("edited") != std::string::npos) {
            EXPECT_EQ(record->request.path, "/edited?x=1");
            ASSERT_TRUE(record->breakpoint->originalRequest);
            EXPECT_EQ(record->breakpoint->originalRequest->path, "/held");
        }
    }
}

// A response past what a pause may hold is never paused: the client gets every byte as it
// came, and the record says why it went on. A declared length past the hold goes on at once;
// a body without one is held until it passes the hold, then sent on from what was held.
TEST(Breakpoints, AResponsePastTheHoldLimitContinuesUnchanged)
{
    constexpr std::uint64_t kBody = 256 * 1024;
    struct Case
    {
        const char* what;
        std::string head;
    };
    const Case cases[] = {
        {"a declared length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"},
        {"a body that ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OriginServer origin({OriginServer::Mode::http,
                             {OriginServer::Step::send(c.head),
                              OriginServer::Step::generate(kBody),
                              OriginServer::Step::shutdownWrite()},
                             {},
                             "127.0.0.1"});
        ProxyConfiguration configuration = withBreakpoints({rule("*/big", false, true)});
        configuration.maxCapturedBodyBytes = 64 * 1024; // the capture limit is the smaller one
        ProxyServerHarness proxy({}, configuration);
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(get(origin, "/big")));
        const auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.size(), kBody);
        EXPECT_TRUE(OriginServer::matchesPattern(0, response->body));
        const auto record = finalRecord(proxy);
        ASSERT_TRUE(record && record->breakpoint);
        EXPECT_EQ(record->breakpoint->notes,
                  std::vector<std::string>{"Continued unchanged: the response body passed the "
                                           "64 KiB a breakpoint holds"});
        for (const HTTPTransactionEvent& event : proxy.events())
            EXPECT_NE(event.type, HTTPTransactionEvent::Type::paused);
        EXPECT_EQ(proxy.server->breakpoints()->pausedIds(), std::vector<Uuid>{});
    }
}

// While one request waits at a breakpoint, the request behind it on the same connection waits
// too (HTTP/1.1 answers in order), and another connection is served meanwhile.
TEST(Breakpoints, APauseHoldsOnlyItsOwnConnection)
{
    OriginServer origin({OriginServer::Mode::http,
                         {OriginServer::Step::send(OriginServer::answer(200, "from origin"))},
                         {},
                         "127.0.0.1"});
    ProxyServerHarness proxy({}, withBreakpoints({rule("*/held", true, false)}));
    RawClient pipelined(proxy.port());
    ASSERT_TRUE(pipelined.send(get(origin, "/held", false) + get(origin, "/behind", true)));
    const auto paused = waitForPause(proxy, Stage::request);
    ASSERT_TRUE(paused);

    RawClient other(proxy.port());
    ASSERT_TRUE(other.send(get(origin, "/other")));
    const auto served = other.readResponse(false, 10s);
    ASSERT_TRUE(served) << "another connection is served while the pause waits";
    EXPECT_EQ(served->body, "from origin");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.connections().front().received.rfind("GET /other ", 0), 0u);
    EXPECT_EQ(pipelined.readFor(100ms), "") << "the request behind the pause has no answer yet";
    EXPECT_EQ(origin.connectionCount(), 1u) << "and has not left";

    ASSERT_TRUE(proxy.server->breakpoints()->answer(paused->id, {}));
    const auto first = pipelined.readResponse(false, 10s);
    const auto second = pipelined.readResponse(false, 10s);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(origin.waitForRequests(3));
    const auto connections = origin.connections();
    EXPECT_EQ(connections[1].received.rfind("GET /held ", 0), 0u);
    EXPECT_EQ(connections[2].received.rfind("GET /behind ", 0), 0u);
}

// An edited request is held to the run's rules as the client's was: a host outside the allow
// list is refused with its 403, and the proxy's own address with its 508; neither leaves.
TEST(Breakpoints, AnEditedTargetIsHeldToTheRunsRules)
{
    OriginServer origin({OriginServer::Mode::http,
                         {OriginServer::Step::send(OriginServer::answer(200, "from origin"))},
                         {},
                         "127.0.0.1"});
    ProxyServerHarness proxy({}, withBreakpoints({rule("*/held", true, false)}));
    proxy.server->stop();
    proxy.server->setHostAllowList(HostAllowList({"127.0.0.1"}));
    ASSERT_TRUE(proxy.server->start());
    struct Case
    {
        const char* what;
        std::string host;
        std::int64_t port; // 0: the proxy's own
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"outside the allow list", "elsewhere.test", 80, 403, "elsewhere.test"},
        {"the proxy itself", "127.0.0.1", 0, 508, "Quillgate does not connect to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = proxy.events().size();
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(get(origin, "/held")));
        std::optional<HTTPTransaction> paused;
        for (int i = 0; i < 100 && !paused; ++i) {
            proxy.waitForEvents(before + 2, 100ms);
            const auto events = proxy.events();
            for (std::size_t e = before; e < events.size(); ++e)
                if (events[e].type == HTTPTransactionEvent::Type::paused)
                    paused = events[e].transaction;
        }
        ASSERT_TRUE(paused);
        CapturedRequest edited = paused->request;
        edited.host = c.host;
        edited.port = c.port == 0 ? proxy.port() : c.port;
        ASSERT_TRUE(proxy.server->breakpoints()->answer(paused->id,
                                                        {Kind::continueEdited, edited, {}, {}}));
        const auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_NE(response->body.find(c.text), std::string::npos) << response->body;
    }
    EXPECT_EQ(origin.connectionCount(), 0u);
}

// The state file's breakpoint keys: a configuration without them writes neither, set ones
// round-trip, and bad ones name where they are.
TEST(Breakpoints, ConfigurationKeys)
{
    const nlohmann::json plain = toJson(ProxyConfiguration{});
    EXPECT_FALSE(plain.contains("breakpoints"));
    EXPECT_FALSE(plain.contains("breakpointTimeoutSeconds"));

    ProxyConfiguration set;
    set.breakpoints = {rule("*/a", true, false), rule("https://*.example.com/*", false, true)};
    set.breakpoints[1].isEnabled = false;
    set.breakpoints[1].method = "POST";
    set.breakpointTimeoutSeconds = 30;
    const auto read = configurationFromJson(toJson(set));
    ASSERT_TRUE(read) << read.error().description();
    EXPECT_EQ(*read, set);

    const std::pair<const char*, const char*> bad[] = {
        {R"({"breakpoints": {}})", "breakpoints: not an array"},
        {R"({"breakpoints": [{"name": "x"}]})", "breakpoints[0].id: missing"},
        {R"({"breakpointTimeoutSeconds": 0})", "breakpointTimeoutSeconds: not a whole number"},
        {R"({"breakpointTimeoutSeconds": "300"})", "breakpointTimeoutSeconds: not a whole number"},
    };
    for (const auto& [member, error] : bad) {
        nlohmann::json spoiled = plain;
        spoiled.update(nlohmann::json::parse(member));
        const auto decoded = configurationFromJson(spoiled);
        ASSERT_FALSE(decoded) << member;
        EXPECT_EQ(decoded.error().description().rfind(error, 0), 0u)
            << member << ": " << decoded.error().description();
    }
    nlohmann::json wrongFlag = toJson(set);
    wrongFlag["breakpoints"][0]["pauseResponses"] = 1;
    const auto decoded = configurationFromJson(wrongFlag);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().description(), "breakpoints[0].pauseResponses: not true or false");
}

// Rewrites act before a breakpoint: a paused request is held as it would leave, with its
// rewritten header, and a paused response as it would reach the client, with its body replaced
// and its header set; continued unchanged, each goes on as rewritten.
TEST(Breakpoints, APauseHoldsTheExchangeAsTheRewritesLeftIt)
{
    using Action = RewriteAction::Kind;
    for (const bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "response" : "request");
        OriginServer origin({OriginServer::Mode::http,
                             {OriginServer::Step::send(OriginServer::answer(200, "from origin"))},
                             {},
                             "127.0.0.1"});
        ProxyConfiguration configuration =
            withBreakpoints({rule("*/held*", !responses, responses)});
        RewriteAction header;
        header.kind = responses ? Action::setResponseHeader : Action::setRequestHeader;
        header.name = "X-Rewritten";
        header.value = "yes";
        RewriteAction replace;
        replace.kind = Action::replaceResponseBody;
        replace.find = "origin";
        replace.replacement = "the rewrite";
        configuration.rewriteRules =
            RewriteRuleList::make(
                {RewriteRule{Uuid::random(), "First", true, "ANY", "*/held*", {header, replace}}})
                .value();
        ProxyServerHarness proxy({}, configuration);
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(get(origin, "/held")));

        const auto paused = waitForPause(proxy, responses ? Stage::response : Stage::request);
        ASSERT_TRUE(paused);
        if (responses) {
            ASSERT_TRUE(paused->response);
            EXPECT_EQ(paused->response->body.view(), "from the rewrite");
            EXPECT_NE(std::find(paused->response->headers.begin(),
                                paused->response->headers.end(),
                                HTTPHeader{"X-Rewritten", "yes"}),
                      paused->response->headers.end());
        } else {
            EXPECT_NE(std::find(paused->request.headers.begin(),
                                paused->request.headers.end(),
                                HTTPHeader{"X-Rewritten", "yes"}),
                      paused->request.headers.end());
            EXPECT_EQ(origin.connectionCount(), 0u);
        }
        ASSERT_TRUE(proxy.server->breakpoints()->answer(
            paused->id, BreakpointAnswer{Kind::continueUnchanged, {}, {}, {}}));
        const auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "from the rewrite");
        EXPECT_EQ(response->header("X-Rewritten"),
                  responses ? std::optional<std::string>("yes") : std::nullopt);
        ASSERT_TRUE(origin.waitForRequests(1));
        EXPECT_EQ(origin.connections().front().received.find("X-Rewritten: yes") !=
                      std::string::npos,
                  !responses);
    }
}

} // namespace
} // namespace qg
