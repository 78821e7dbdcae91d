// Which answer a request or a CONNECT gets, as a table: the order of the checks is the point
// (the proxy's own page before anything, a tunnel's authority before the rules, the rules
// before the allow list), so each row is one request that a wrong order would answer otherwise.

#include "QuillgateCore/proxy/Dispatcher.h"

#include "Requests.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using qg::CapturedRequest;
using qg::Dispatcher;
using qg::MockRule;
using Answer = Dispatcher::Answer;
using ConnectAnswer = Dispatcher::ConnectAnswer;

constexpr std::uint16_t kListenPort = 9090;

using qg::test::anyMethodRule;

using qg::test::capturedGet;

struct RequestCase
{
    const char* name;
    CapturedRequest request;
    bool absoluteTarget;
    std::optional<qg::http::Authority> tunnel;
    Answer answer;
    const char* rule = nullptr; // the mock rule's name, for Answer::mock
};

const qg::http::Authority kTunnel{"shop.test", 443};

TEST(Dispatcher, RequestsGetTheAnswerOfTheirFirstMatchingCheck)
{
    const std::vector<MockRule> rules{anyMethodRule("off", "*", false),
                                      anyMethodRule("users", "*shop.test/users/*"),
                                      anyMethodRule("outside", "*blocked.example/mocked")};
    const qg::HostAllowList hosts({"*.test", "127.0.0.1"});
    const RequestCase cases[] = {
        // An origin-form target outside a tunnel asks the proxy itself.
        {"origin form",
         capturedGet("http", "localhost", 80, "/"),
         false,
         {},
         Answer::certificatePage},
        {"page name",
         capturedGet("http", "quillgate.local", 80, "/"),
         true,
         {},
         Answer::certificatePage},
        {"page name, case",
         capturedGet("http", "Cert.Local", 80, "/"),
         true,
         {},
         Answer::certificatePage},
        // A device with the proxy set up opening http://{address}:{port}.
        {"own address and port",
         capturedGet("http", "127.0.0.1", kListenPort, "/"),
         true,
         {},
         Answer::certificatePage},
        {"own address, other port",
         capturedGet("http", "127.0.0.1", 8080, "/"),
         true,
         {},
         Answer::forwarded},
        {"forwarded", capturedGet("http", "api.test", 80, "/v1"), true, {}, Answer::forwarded},
        // Inside a decrypted tunnel.
        {"tunnel, origin form",
         capturedGet("https", "shop.test", 443, "/"),
         false,
         kTunnel,
         Answer::forwarded},
        {"tunnel, host in other case",
         capturedGet("https", "SHOP.test", 443, "/"),
         true,
         kTunnel,
         Answer::forwarded},
        {"tunnel, plain scheme",
         capturedGet("http", "shop.test", 443, "/"),
         true,
         kTunnel,
         Answer::misdirected},
        {"tunnel, other host",
         capturedGet("https", "api.test", 443, "/"),
         true,
         kTunnel,
         Answer::misdirected},
        {"tunnel, other port",
         capturedGet("https", "shop.test", 8443, "/"),
         true,
         kTunnel,
         Answer::misdirected},
        // The page's names are the proxy's own, tunnel or not; a mock rule never sees them.
        {"tunnel, page name",
         capturedGet("https", "quillgate.local", 443, "/"),
         true,
         kTunnel,
         Answer::certificatePage},
        // A tunnel's authority is checked before the rules: a rule matching the other host
        // would otherwise answer for a host the client never opened a tunnel to.
        {"tunnel, rule for other host",
         capturedGet("https", "api.shop.test", 443, "/users/1"),
         true,
         kTunnel,
         Answer::misdirected},
        {"rule", capturedGet("http", "shop.test", 80, "/users/1"), true, {}, Answer::mock, "users"},
        {"rule in tunnel",
         capturedGet("https", "shop.test", 443, "/users/1"),
         false,
         kTunnel,
         Answer::mock,
         "users"},
        // A mocked answer never leaves the machine, so the allow list does not stop it.
        {"rule for a host outside allow list",
         capturedGet("http", "blocked.example", 80, "/mocked"),
         true,
         {},
         Answer::mock,
         "outside"},
        {"outside allow list, no rule",
         capturedGet("http", "blocked.example", 80, "/other"),
         true,
         {},
         Answer::refusedByAllowList},
        {"outside allow list",
         capturedGet("http", "example.com", 80, "/"),
         true,
         {},
         Answer::refusedByAllowList},
        {"disabled rule", capturedGet("http", "other.test", 80, "/"), true, {}, Answer::forwarded},
    };
    const Dispatcher::Settings settings{std::make_shared<const qg::ProxyConfiguration>(),
                                        std::make_shared<const std::vector<MockRule>>(rules)};
    for (const auto& c : cases) {
        const auto decision = Dispatcher::dispatch(
            {c.request, c.absoluteTarget, c.tunnel}, {kListenPort, hosts}, settings);
        EXPECT_EQ(decision.answer, c.answer) << c.name;
        if (c.rule) {
            ASSERT_TRUE(decision.rule) << c.name;
            EXPECT_EQ(decision.rule->name, c.rule) << c.name;
        } else {
            EXPECT_FALSE(decision.rule) << c.name;
        }
    }
}

TEST(Dispatcher, ARequestWithAnyHostAllowedIsForwarded)
{
    const auto request = capturedGet("http", "example.com", 80, "/");
    const qg::HostAllowList any;
    const Dispatcher::Settings settings{std::make_shared<const qg::ProxyConfiguration>(), nullptr};
    EXPECT_EQ(Dispatcher::dispatch({request, true, {}}, {kListenPort, any}, settings).answer,
              Answer::forwarded);
}

TEST(Dispatcher, ConnectsAreRefusedTunnelledOrDecrypted)
{
    struct Case
    {
        const char* name;
        qg::http::Authority target;
        qg::QuillgateScope scope;
        ConnectAnswer answer;
    };
    const qg::HostAllowList hosts({"*.test", "127.0.0.1", "localhost"});
    const Case cases[] = {
        {"focused",
         {"api.shop.test", 443},
         qg::QuillgateScope::focusedHosts,
         ConnectAnswer::decrypted},
        {"not focused",
         {"api.test", 443},
         qg::QuillgateScope::focusedHosts,
         ConnectAnswer::tunnelled},
        {"every host", {"api.test", 443}, qg::QuillgateScope::allHosts, ConnectAnswer::decrypted},
        // Outside the allow list comes first: no certificate is made for it.
        {"outside allow list",
         {"example.com", 443},
         qg::QuillgateScope::allHosts,
         ConnectAnswer::refusedByAllowList},
        {"own port",
         {"127.0.0.1", kListenPort},
         qg::QuillgateScope::allHosts,
         ConnectAnswer::selfConnection},
        {"own port by name",
         {"localhost", kListenPort},
         qg::QuillgateScope::focusedHosts,
         ConnectAnswer::selfConnection},
        {"this machine, other port",
         {"127.0.0.1", 8443},
         qg::QuillgateScope::focusedHosts,
         ConnectAnswer::tunnelled},
    };
    for (const auto& c : cases) {
        qg::ProxyConfiguration configuration;
        configuration.focusHosts = {"shop.test"};
        configuration.interceptScope = c.scope;
        EXPECT_EQ(Dispatcher::dispatchConnect(c.target, {kListenPort, hosts}, configuration),
                  c.answer)
            << c.name;
    }
}

} // namespace
