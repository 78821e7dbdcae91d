// The promises of the test kit that other suites lean on without checking: the generated
// origin stream is the formula it documents at any offset, and a reserved port refuses
// connects yet lets the proxy server listen on it.
#include "OriginServer.h"
#include "Ports.h"
#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

using qg::test::OriginServer;

std::string byFormula(std::uint64_t offset, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t at = offset + i;
        out[i] = static_cast<char>((at * 131 + (at >> 11)) & 0xff);
    }
    return out;
}

TEST(TestKit, TheGeneratedStreamIsItsFormulaAtEveryOffset)
{
    constexpr std::uint64_t kPeriod = std::uint64_t(1) << 19;
    struct Case
    {
        std::uint64_t offset;
        std::size_t size;
    };
    const Case cases[] = {
        {0, 4096},                           // the start
        {kPeriod - 5, 10},                   // across the first period's end
        {3 * kPeriod - 100, kPeriod + 200},  // more than a period, across two ends
        {(std::uint64_t(200) << 20) - 7, 7}, // the end of a 200 MiB body
        {std::uint64_t(5) << 32, 300},       // past 32 bits
    };
    for (const auto& c : cases) {
        const std::string expected = byFormula(c.offset, c.size);
        EXPECT_EQ(OriginServer::patternBytes(c.offset, c.size), expected) << c.offset;
        EXPECT_TRUE(OriginServer::matchesPattern(c.offset, expected)) << c.offset;
        std::string changed = expected;
        changed.back() = static_cast<char>(changed.back() ^ 1);
        EXPECT_FALSE(OriginServer::matchesPattern(c.offset, changed)) << c.offset;
        EXPECT_FALSE(OriginServer::matchesPattern(c.offset + 1, expected)) << c.offset;
    }
}

TEST(TestKit, AReservedPortRefusesConnectsAndTheServerCanStillListenThere)
{
    const qg::test::ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    qg::test::RawClient refused(reserved.port());
    EXPECT_FALSE(refused.connected());

    qg::test::ProxyServerHarness proxy(
        {qg::MockRule{qg::Uuid::random(), "all", true, "ANY", "*", 200, {}, "ok", 0}});
    proxy.server->stop();
    auto configuration = proxy.state->configuration();
    configuration.port = reserved.port();
    proxy.state->setConfiguration(configuration);
    ASSERT_TRUE(proxy.server->start());
    EXPECT_EQ(proxy.port(), reserved.port());
    qg::test::RawClient client(reserved.port());
    ASSERT_TRUE(client.send("GET http://a.test/ HTTP/1.1\r\n\r\n"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ok");
}

} // namespace
