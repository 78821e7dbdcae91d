// The headless replay's pure parts as tables (the --to target, retargeting, comparing bodies)
// and its run against loopback origins: order of the outcomes, the allow list, a dead port.
#include "QuillgateCore/proxy/Replayer.h"

#include "Deflate.h"
#include "OriginServer.h"
#include "QuillgateCore/http/OriginRequest.h"

#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qg {
namespace {

using test::OriginServer;
using Step = OriginServer::Step;

// Wraps a script of steps in otherwise default options. An origin plays the script again for each
// connection: one script answers two requests in the ordering test below and six in the
// one-at-a-time test.
OriginServer::Options answering(std::vector<Step> steps)
{
    OriginServer::Options options;
    options.answer = std::move(steps);
    return options;
}

TEST(ReplayTarget, ParsesHostAndPort)
{
    struct Case
    {
        std::string_view text;
        std::optional<std::string> host; // nothing: refused
        // Nothing here means the text named no port. In refused rows it is not compared, because
        // the loop moves on before reaching it.
        std::optional<std::int64_t> port;
    };
    const Case cases[] = {
        {"staging.test", "staging.test", std::nullopt}, // the request's own port is kept
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"[::1]:9000", "::1", 9000}, // brackets off, as CapturedRequest keeps IPv6 hosts
        {"[::1]", "::1", std::nullopt},
        {"::1", std::nullopt, std::nullopt},    // a v6 address with a port must be bracketed
        {"host:0", std::nullopt, std::nullopt}, // nothing listens on port 0
        {"host:65536", std::nullopt, std::nullopt},
        {"host:", std::nullopt, std::nullopt},
        {":80", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"a b", std::nullopt, std::nullopt},
        {"http://host", std::nullopt, std::nullopt}, // a URL, not a host
        {"[::1]x", std::nullopt, std::nullopt},
        {"[]:80", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto target = parseReplayTarget(c.text);
        // Both sides must agree on refusal before anything is dereferenced. Once this holds and
        // target is set, c.host is set too, so *c.host below is valid.
        ASSERT_EQ(target.has_value(), c.host.has_value());
        if (!target)
            continue;
        EXPECT_EQ(target->host, *c.host);
        EXPECT_EQ(target->port, c.port);
    }
}

// Retargeting changes where the request connects, not whom it claims to address. Each row checks
// the head that would be written as well as the host and port used for connecting.
TEST(ReplayTarget, RetargetingKeepsTheRecordedHostHeader)
{
    struct Case
    {
        const char* what;
        CapturedRequest request;
        std::string target;
        std::string expectedHead; // what the other server is sent
    };
    const CapturedRequest withHost{
        "GET", "http", "api.test", 8080, "/a?b=1", {{"Host", "api.test:8080"}}, {}};
    const CapturedRequest noHost{"GET", "http", "api.test", 8080, "/a", {{"Accept", "*/*"}}, {}};
    // Port 443 is the default for https, so the expected Host line is [::1] without a port, while
    // 8080 on http has to be written out.
    const CapturedRequest noHostDefaultPort{"GET", "https", "::1", 443, "/", {}, {}};
    const Case cases[] = {
        {"the recorded Host line stays",
         withHost,
         "127.0.0.1:9",
         "GET /a?b=1 HTTP/1.1\r\nHost: api.test:8080\r\nConnection: close\r\n\r\n"},
        {"a missing one names the recorded authority, not the target",
         noHost,
         "127.0.0.1:9",
         "GET /a HTTP/1.1\r\nAccept: */*\r\nHost: api.test:8080\r\nConnection: close\r\n\r\n"},
        {"a default port stays unwritten, an IPv6 host is bracketed",
         noHostDefaultPort,
         "127.0.0.1",
         "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A target that failed to parse would arrive as nothing and leave the request as recorded.
        // The host check below would then see api.test or ::1 and fail.
        const CapturedRequest sent = retarget(c.request, parseReplayTarget(c.target));
        EXPECT_EQ(originRequestHead(sent), c.expectedHead);
        EXPECT_EQ(sent.host, "127.0.0.1");
        // Targets ending in :9 must replace the port. The last row names only a host, so its
        // recorded 443 has to survive.
        EXPECT_EQ(sent.port, c.target.ends_with(":9") ? 9 : c.request.port);
    }
    // Without --to the request goes as recorded, no Host line added.
    EXPECT_EQ(retarget(noHost, std::nullopt), noHost);
}

TEST(ReplayComparison, ComparesInflatedBodies)
{
    // The second argument follows zlib's window bits: 15 for the largest window, plus 16 for a
    // gzip wrapper, which matches the Content-Encoding used below.
    const std::string gz = test::deflated("hello", 15 + 16);
    ASSERT_FALSE(gz.empty());
    const HeaderList gzip{{"Content-Encoding", "gzip"}};
    struct Case
    {
        const char* what;
        CapturedResponse recorded;
        ReplayOutcome replayed;
        BodyComparison expected;
    };
    // Builds a complete answer: no failure is set and the body is not marked too large, so the
    // comparison may rely on its bytes.
    auto answer = [](std::string body, HeaderList headers = {}) {
        ReplayOutcome o;
        o.status = 200;
        o.headers = std::move(headers);
        o.body = Bytes(std::move(body));
        return o;
    };
    // With truncated set, the body is only a prefix. Recorded "hel" against replayed "hello" must
    // give unknown, although the bytes alone would say changed.
    auto recorded = [](std::string body, HeaderList headers = {}, bool truncated = false) {
        return CapturedResponse{200, "OK", std::move(headers), Bytes(std::move(body)), truncated};
    };
    // The body is left empty on purpose. Compared with "hello" it would look changed, so the
    // unknown result has to come from the flag.
    ReplayOutcome tooLarge = answer("");
    tooLarge.bodyTooLarge = true;
    // These bytes equal the recorded "hel" in its row, so a comparison that ignored the failure
    // would wrongly report same.
    ReplayOutcome cut = answer("hel");
    cut.failure = Error{"closed early", ErrorKind::upstreamClosedEarly};
    const Case cases[] = {
        {"equal bytes", recorded("hello"), answer("hello"), BodyComparison::same},
        {"different bytes", recorded("hello"), answer("hellO"), BodyComparison::changed},
        {"a longer body", recorded("hello"), answer("hello!"), BodyComparison::changed},
        // A HAR keeps the inflated text beside Content-Encoding: gzip; the wire brings gzip.
        {"inflated record, gzip on the wire",
         recorded("hello", gzip),
         answer(gz, gzip),
         BodyComparison::same},
        {"gzip on the wire, other text",
         recorded("hellO", gzip),
         answer(gz, gzip),
         BodyComparison::changed},
        {"both empty", recorded(""), answer(""), BodyComparison::same},
        {"recorded cut by the capture limit",
         recorded("hel", {}, true),
         answer("hello"),
         BodyComparison::unknown},
        {"replayed too large to keep", recorded("hello"), tooLarge, BodyComparison::unknown},
        {"replayed cut short", recorded("hel"), cut, BodyComparison::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compareBodies(c.recorded, c.replayed), c.expected);
    }
}

// Runs the replayer directly on a runtime without mock rules, so a status or body in an outcome
// comes from a loopback origin.
class ReplayerRun : public ::testing::Test
{
  protected:
    // The default list lets loopback requests through. Tests about refusals pass a list of their
    // own.
    std::shared_ptr<ProxyRuntime> runtime(HostAllowList allow = {})
    {
        return std::make_shared<ProxyRuntime>(
            std::make_shared<ProxyState>(ProxyConfiguration{}, std::vector<MockRule>{}),
            nullptr,
            std::make_shared<EventSink>(),
            std::move(allow));
    }
    // The Host line carries no port, so the port field alone decides which loopback origin a
    // request reaches.
    static CapturedRequest get(std::uint16_t port, std::string path)
    {
        return CapturedRequest{
            "GET", "http", "127.0.0.1", port, std::move(path), {{"Host", "127.0.0.1"}}, {}};
    }
    struct Seen
    {
        std::size_t index;
        ReplayOutcome outcome;
    };
    // Collects outcomes in the order they are reported. The callback appends to a local vector
    // without a lock, so this relies on callbacks that do not overlap and have all finished when
    // run returns.
    std::vector<Seen> replay(const std::vector<CapturedRequest>& requests,
                             std::shared_ptr<ProxyRuntime> rt,
                             std::size_t parallel)
    {
        std::vector<Seen> seen;
        Replayer::run(
            requests, std::move(rt), parallel, [&](std::size_t i, const ReplayOutcome& o) {
                // The outcome arrives by reference and is copied here, so tests can inspect it
                // after the callback has ended.
                seen.push_back({i, o});
            });
        return seen;
    }
};

TEST_F(ReplayerRun, OutcomesComeInFileOrderWhenALaterOneAnswersFirst)
{
    // The pause keeps /1 unanswered while /2 and /3 finish. Their outcomes must be held back until
    // that of /1 has been reported.
    OriginServer slow(answering({Step::pause(std::chrono::milliseconds(300)),
                                 Step::send(OriginServer::answer(201, "slow"))}));
    OriginServer fast(answering({Step::send(OriginServer::answer(202, "fast"))}));
    const std::vector<CapturedRequest> requests{
        get(slow.port(), "/1"), get(fast.port(), "/2"), get(fast.port(), "/3")};
    // Four slots for three requests let all of them be under way together. With a single slot the
    // order would hold trivially and prove nothing.
    const auto seen = replay(requests, runtime(), 4);
    ASSERT_EQ(seen.size(), 3u);
    const std::int64_t statuses[] = {201, 202, 202};
    const char* bodies[] = {"slow", "fast", "fast"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].index, i);
        EXPECT_EQ(seen[i].outcome.status, statuses[i]);
        EXPECT_EQ(seen[i].outcome.body.view(), bodies[i]);
        EXPECT_FALSE(seen[i].outcome.failure);
    }
    // Each origin got the bytes the proxy forwards for the request, once.
    ASSERT_EQ(slow.connections().size(), 1u);
    EXPECT_EQ(slow.connections()[0].received, originRequestBytes(requests[0]));
    EXPECT_EQ(fast.connections().size(), 2u);
}

// With one slot, each request can start only after the previous one ends. A run that failed to
// refill its slot would report fewer than six outcomes.
TEST_F(ReplayerRun, OneAtATimeStillSendsEveryRequest)
{
    OriginServer origin(answering({Step::send(OriginServer::answer(200, "x"))}));
    std::vector<CapturedRequest> requests;
    for (int i = 0; i < 6; ++i)
        requests.push_back(get(origin.port(), "/" + std::to_string(i)));
    const auto seen = replay(requests, runtime(), 1);
    ASSERT_EQ(seen.size(), requests.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].index, i);
    // One at a time: each request's connection came after the one before it had its answer,
    // so the origin saw them in file order.
    const auto connections = origin.connections();
    // Checked before the loop, which indexes requests by connection number.
    ASSERT_EQ(connections.size(), requests.size());
    for (std::size_t i = 0; i < connections.size(); ++i)
        EXPECT_EQ(connections[i].received, originRequestBytes(requests[i]));
}

TEST_F(ReplayerRun, RefusedAndUnreachableRequestsReportWhy)
{
    OriginServer origin(answering({Step::send(OriginServer::answer(200, "x"))}));
    // Bound and closed again: nothing listens there now.
    std::uint16_t deadPort = 0;
    {
        // No steps are needed, since this origin exists only to obtain a port and is destroyed at
        // the end of the block.
        OriginServer gone(answering({}));
        deadPort = gone.port();
    }
    CapturedRequest refused = get(origin.port(), "/refused");
    refused.host = "elsewhere.test";
    const std::vector<CapturedRequest> requests{
        get(deadPort, "/dead"), refused, get(origin.port(), "/ok")};
    // The list admits the first and third requests, so one run covers a failed connection, a
    // refusal and a normal answer, and neither failure may stop the rest.
    const auto seen = replay(requests, runtime(HostAllowList({"127.0.0.1"})), 4);
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_TRUE(seen[0].outcome.failure);
    EXPECT_FALSE(seen[0].outcome.status);
    EXPECT_EQ(seen[0].outcome.failure->kind, ErrorKind::upstreamConnectionFailed);
    ASSERT_TRUE(seen[1].outcome.failure);
    // Comparing the text tells a refusal by the list apart from a failed lookup or connection for
    // the same name.
    EXPECT_EQ(seen[1].outcome.failure->description(), HostAllowList::refusalText("elsewhere.test"));
    EXPECT_EQ(seen[2].outcome.status, 200);
    EXPECT_FALSE(seen[2].outcome.failure);
    // The refused one never reached any origin.
    EXPECT_EQ(origin.connections().size(), 1u);
}

// A HAR of thousands of requests that the allow list refuses: each ends inside its own start,
// and the next must not start from there, or the loop's stack grows with the file.
TEST_F(ReplayerRun, ThousandsOfRefusalsInARowAllReport)
{
    constexpr std::size_t kRequests = 50000;
    // The port does not matter, because the list refuses the host before a connection is made.
    std::vector<CapturedRequest> requests(kRequests, get(9, "/x"));
    for (auto& r : requests)
        r.host = "refused.test";
    std::size_t reported = 0;
    std::size_t refused = 0;
    Replayer::run(requests,
                  runtime(HostAllowList({"127.0.0.1"})),
                  Replayer::kDefaultParallel,
                  [&](std::size_t index, const ReplayOutcome& outcome) {
                      // The index must equal the number reported so far, which catches a skipped,
                      // repeated or reordered outcome at the point where it happens.
                      EXPECT_EQ(index, reported);
                      ++reported;
                      refused += outcome.failure ? 1 : 0;
                  });
    // The first count shows that run did not return early, the second that no request was reported
    // without a failure.
    EXPECT_EQ(reported, kRequests);
    EXPECT_EQ(refused, kRequests);
}

} // namespace
} // namespace qg
