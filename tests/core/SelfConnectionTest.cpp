// Which targets the proxy recognises as itself: a CONNECT or a request there would come back to
// the proxy. A miss here is a tunnel to ourselves that nests without end.
#include "QuillgateCore/proxy/SelfConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace qg {
namespace {

constexpr std::uint16_t kListen = 9090;

// An address of one of this machine's interfaces other than loopback, if it has one.
std::optional<std::string> interfaceAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0)
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(SelfConnection, NamesThisMachineOnTheListenPort)
{
    const struct
    {
        const char* host;
        std::int64_t port;
        bool self;
    } cases[] = {
        {"127.0.0.1", kListen, true},
        {"127.1.2.3", kListen, true}, // all of 127/8 is loopback
        {"::1", kListen, true},
        {"::ffff:127.0.0.1", kListen, true}, // IPv4-mapped
        {"0.0.0.0", kListen, true},          // a connect there reaches a local listener
        {"::", kListen, true},
        {"localhost", kListen, true},
        {"LocalHost", kListen, true},
        {"localhost.", kListen, true},
        {"api.localhost", kListen, true},
        {"127.0.0.1", kListen + 1, false}, // another port: another server
        {"localhost", 443, false},
        {"192.0.2.1", kListen, false}, // documentation range, on no interface here
        {"example.test", kListen, false},
        {"notlocalhost", kListen, false},
        {"localhost.example.test", kListen, false},
        {"", kListen, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelfConnection::names(c.host, c.port, kListen), c.self)
            << c.host << ":" << c.port;
    }
    // A runtime that does not know its port recognises nothing.
    EXPECT_FALSE(SelfConnection::names("127.0.0.1", 0, 0));
    EXPECT_EQ(SelfConnection::refusalText("localhost", 9090),
              "Quillgate does not connect to itself (localhost:9090)");
}

TEST(SelfConnection, AnInterfaceAddressIsThisMachine)
{
    const auto address = interfaceAddress();
    if (!address) {
        GTEST_SKIP() << "no interface address besides loopback";
    }
    EXPECT_TRUE(SelfConnection::names(*address, kListen, kListen)) << *address;
    EXPECT_TRUE(SelfConnection::names("::ffff:" + *address, kListen, kListen)) << *address;
}

TEST(SelfConnection, AConnectedEndpointIsCheckedByAddressAndPort)
{
    using asio::ip::make_address;
    using Endpoint = asio::ip::tcp::endpoint;
    EXPECT_TRUE(SelfConnection::reaches(Endpoint(make_address("127.0.0.1"), kListen), kListen));
    EXPECT_TRUE(SelfConnection::reaches(Endpoint(make_address("::1"), kListen), kListen));
    EXPECT_FALSE(
        SelfConnection::reaches(Endpoint(make_address("127.0.0.1"), kListen + 1), kListen));
    EXPECT_FALSE(SelfConnection::reaches(Endpoint(make_address("192.0.2.1"), kListen), kListen));
    EXPECT_FALSE(SelfConnection::reaches(Endpoint(make_address("127.0.0.1"), kListen), 0));
}

} // namespace
} // namespace qg
