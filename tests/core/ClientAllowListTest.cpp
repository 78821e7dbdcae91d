// Which clients the proxy serves: the address classifier as a table, the network texts it reads,
// and the refusal on a running server (a client bound to 127.0.0.2 while only 127.0.0.1 is
// allowed). The server's threads run against the test's clients, so this file also runs under
// ThreadSanitizer.

#include "QuillgateCore/model/ClientAllowList.h"

#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qg::ClientAllowList;

bool allowedByDefault(const std::string& address)
{
    return ClientAllowList().allows(asio::ip::make_address(address));
}

struct AddressCase
{
    const char* address;
    bool allowed;
    const char* why;
};

class DefaultClients : public testing::TestWithParam<AddressCase>
{
};

TEST_P(DefaultClients, AreThisComputerAndLocalNetworksOnly)
{
    EXPECT_EQ(allowedByDefault(GetParam().address), GetParam().allowed)
        << GetParam().address << ": " << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    DefaultClients,
    testing::Values(AddressCase{"127.0.0.1", true, "loopback"},
                    AddressCase{"127.255.255.254", true, "all of 127/8 is loopback"},
                    AddressCase{"10.0.0.1", true, "10/8"},
                    AddressCase{"10.255.255.255", true, "10/8, last address"},
                    AddressCase{"172.16.0.1", true, "172.16/12, first block"},
                    AddressCase{"172.31.255.255", true, "172.16/12, last block"},
                    AddressCase{"172.15.255.255", false, "just below 172.16/12"},
                    AddressCase{"172.32.0.0", false, "just above 172.16/12"},
                    AddressCase{"192.168.1.20", true, "192.168/16"},
                    AddressCase{"192.169.0.1", false, "next to 192.168/16"},
                    AddressCase{"169.254.10.10", true, "link-local"},
                    AddressCase{"100.64.0.1", true, "shared address space"},
                    AddressCase{"100.127.255.255", true, "shared address space, last address"},
                    AddressCase{"100.128.0.0", false, "just above 100.64/10"},
                    AddressCase{"100.63.255.255", false, "just below 100.64/10"},
                    AddressCase{"8.8.8.8", false, "public"},
                    AddressCase{"203.0.113.7", false, "documentation range, not local"},
                    AddressCase{"0.0.0.0", false, "unspecified"},
                    AddressCase{"::1", true, "IPv6 loopback"},
                    AddressCase{"::2", false, "next to ::1"},
                    AddressCase{"fc00::1", true, "unique local, fc half"},
                    AddressCase{"fd12:3456::1", true, "unique local, fd half"},
                    AddressCase{"fe80::1", true, "link-local"},
                    AddressCase{"febf:ffff::1", true, "link-local, last /10 block"},
                    AddressCase{"fec0::1", false, "just above fe80::/10 (old site-local)"},
                    AddressCase{"2001:db8::1", false, "global IPv6"},
                    AddressCase{
                        "::ffff:127.0.0.1", true, "IPv4-mapped loopback (a dual-stack socket)"},
                    AddressCase{"::ffff:192.168.0.9", true, "IPv4-mapped private"},
                    AddressCase{"::ffff:100.64.1.1", true, "IPv4-mapped shared address space"},
                    AddressCase{"::ffff:8.8.8.8", false, "IPv4-mapped public"},
                    AddressCase{"::127.0.0.1", false, "IPv4-compatible form is not loopback"}));

TEST(ClientAllowList, ReadsNetworksAndRefusesWhatItCannotReadExactly)
{
    const struct
    {
        const char* text;
        bool valid;
    } cases[] = {
        {"203.0.113.0/24", true},
        {"203.0.113.7", true}, // one address
        {"0.0.0.0/0", true},   // every IPv4 client
        {"2001:db8::/32", true},
        {"::/0", true},            // every client
        {"203.0.113.7/24", false}, // host bits past the prefix: a typo, not a network
        {"203.0.113.0/33", false}, // prefix too long for IPv4
        {"2001:db8::/129", false},
        {"203.0.113.0/", false},
        {"203.0.113.0/x", false},
        {"203.0.113.0/-1", false},
        {"203.0.113", false},    // no shorthand forms
        {"fe80::1%eth0", false}, // a zone names an interface
        {"example.test", false},
        {"", false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(ClientAllowList::parseNetwork(row.text).ok(), row.valid) << row.text;

    ClientAllowList widened;
    ASSERT_TRUE(widened.addAll({"203.0.113.0/24", "2001:db8::/32"}));
    EXPECT_TRUE(widened.allows(asio::ip::make_address("203.0.113.200")));
    EXPECT_TRUE(widened.allows(asio::ip::make_address("::ffff:203.0.113.1")));
    EXPECT_TRUE(widened.allows(asio::ip::make_address("2001:db8:1::5")));
    EXPECT_FALSE(widened.allows(asio::ip::make_address("203.0.114.1")));
    EXPECT_TRUE(widened.allows(asio::ip::make_address("10.1.2.3"))) << "defaults stay";

    ClientAllowList unchanged;
    EXPECT_FALSE(unchanged.addAll({"198.51.100.0/24", "nonsense"}));
    EXPECT_FALSE(unchanged.allows(asio::ip::make_address("198.51.100.1")))
        << "nothing of a list with a bad entry is added";
}

// A client connecting from a given loopback source address; reads until the server closes.
std::string exchangeFrom(const char* source, std::uint16_t port, const std::string& request)
{
    qg::test::RawClient client(port, "127.0.0.1", source);
    if (!client.connected())
        return std::string("no connection from ") + source;
    if (!client.send(request))
        return {};
    return client.readAll(nullptr, 5s);
}

const std::string kRequest = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";

TEST(ClientRefusal, AClientOutsideTheSetGetsOne403AndIsReportedOncePerAddress)
{
    qg::test::ProxyServerHarness proxy(
        {qg::MockRule{qg::Uuid::random(), "all", true, "ANY", "*", 200, {}, "ok", 0}});
    std::mutex lock;
    std::vector<std::string> reported;
    proxy.server->stop();
    ClientAllowList onlyOne = ClientAllowList::none();
    onlyOne.add(*ClientAllowList::parseNetwork("127.0.0.1/32"));
    proxy.server->setClientAllowList(onlyOne);
    proxy.server->onClientRefused([&](const std::string& address) {
        std::lock_guard guard(lock);
        reported.push_back(address);
    });
    ASSERT_TRUE(proxy.server->start());
    const auto port = *proxy.server->boundPort();

    const std::string text =
        "Quillgate accepts connections from this computer and your local network only "
        "(127.0.0.2)";
    const std::string expected = "HTTP/1.1 403 Forbidden\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(text.size()) +
                                 "\r\n"
                                 "Connection: close\r\n\r\n" +
                                 text;
    // The whole answer, then the close (recv returns 0 within the wait), twice over.
    EXPECT_EQ(exchangeFrom("127.0.0.2", port, kRequest), expected);
    EXPECT_EQ(exchangeFrom("127.0.0.2", port, kRequest + kRequest), expected);
    EXPECT_NE(exchangeFrom("127.0.0.3", port, kRequest).find("(127.0.0.3)"), std::string::npos);

    // The allowed address is served as usual, so the refusals recorded nothing before it.
    EXPECT_EQ(
        exchangeFrom("127.0.0.1", port, "GET http://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n")
            .substr(0, 15),
        "HTTP/1.1 200 OK");
    ASSERT_TRUE(proxy.recorder->waitForCount(2));
    const auto events = proxy.recorder->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].transaction.clientAddress, "127.0.0.1");
    std::lock_guard guard(lock);
    EXPECT_EQ(reported, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST(ClientRefusal, TheConfigurationWidensTheSetAtTheNextStart)
{
    qg::test::ProxyServerHarness proxy(
        {qg::MockRule{qg::Uuid::random(), "all", true, "ANY", "*", 200, {}, "ok", 0}});
    proxy.server->stop();
    ClientAllowList onlyOne = ClientAllowList::none();
    onlyOne.add(*ClientAllowList::parseNetwork("127.0.0.1/32"));
    proxy.server->setClientAllowList(onlyOne);
    auto configuration = proxy.state->configuration();
    configuration.allowedClients = {"127.0.0.2/31"}; // .2 and .3
    proxy.state->setConfiguration(configuration);
    ASSERT_TRUE(proxy.server->start());
    const auto port = *proxy.server->boundPort();
    const std::string request = "GET http://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(exchangeFrom("127.0.0.3", port, request).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchangeFrom("127.0.0.4", port, request).substr(0, 12), "HTTP/1.1 403");

    // A text that is no network stops the start rather than being skipped.
    proxy.server->stop();
    configuration.allowedClients = {"not-a-network"};
    proxy.state->setConfiguration(configuration);
    const auto started = proxy.server->start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().description().find("not-a-network"), std::string::npos);
    EXPECT_FALSE(proxy.server->isRunning());
}

} // namespace
