/*
 * Checks which IPv4 address is picked to stand for this machine. The table test builds interface
 * lists by hand and gives the head of each to NetworkInfo::localIPv4, so its results do not depend
 * on the host. The second test calls the same function without a list and judges the answer
 * against getifaddrs or, where it is installed, the ip tool. A hand-built list must outlive the
 * call, because the function gets a raw pointer into it.
 */
#include "Support/NetworkInfo.h"

#include "Support/SetupEnvironment.h"
#include "Support/Shell.h"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <vector>

namespace qg {
namespace {

// The "en0 down" row sets IFF_RUNNING alone, so an interface that lacks IFF_UP must be passed
// over.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

struct Interface
{
    const char* name;
    unsigned flags;
    int family; // AF_INET, AF_INET6, or AF_UNSPEC for an entry without address
    // Null in the AF_UNSPEC row, where the constructor does not read it; the other rows need text
    // that inet_pton can parse for their family.
    const char* address;
};

// An interface list built by hand, linked like the one getifaddrs returns; it points into its
// own storage, so it is neither copied nor moved.
class InterfaceList
{
  public:
    explicit InterfaceList(const std::vector<Interface>& interfaces)
    {
        for (const auto& interface : interfaces) {
            // The new entry is zeroed, so ifa_next and ifa_addr start as null: the last entry ends
            // the list and an AF_UNSPEC entry has no address.
            ifaddrs& entry = entries_.emplace_back();
            entry.ifa_name = const_cast<char*>(interface.name);
            entry.ifa_flags = interface.flags;
            if (interface.family == AF_INET) {
                sockaddr_in& address = ipv4s_.emplace_back();
                address.sin_family = AF_INET;
                inet_pton(AF_INET, interface.address, &address.sin_addr);
                entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
            } else if (interface.family == AF_INET6) {
                sockaddr_in6& address = ipv6s_.emplace_back();
                address.sin6_family = AF_INET6;
                inet_pton(AF_INET6, interface.address, &address.sin6_addr);
                entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
            }
            // With the second entry the size is 2, so entry 0 gets its ifa_next set to it.
            if (entries_.size() > 1)
                entries_[entries_.size() - 2].ifa_next = &entry;
        }
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

  private:
    // deques keep element addresses stable while the list grows
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_in> ipv4s_;
    std::deque<sockaddr_in6> ipv6s_;
};

TEST(NetworkInfo, ChoosesThePrimaryInterface)
{
    const Interface loopback = {"lo0", kUp | IFF_LOOPBACK, AF_INET, "127.0.0.1"};
    struct Case
    {
        const char* what;
        std::vector<Interface> interfaces;
        std::optional<std::string> expected;
    } cases[] = {
        {"Wi-Fi on en0 beside a VPN listed first",
         {loopback,
          {"utun3", kUp, AF_INET, "10.8.0.2"},
          {"en0", kUp, AF_INET6, "fe80::1"},
          {"en0", kUp, AF_INET, "192.168.1.20"}},
         "192.168.1.20"},
        {"only a USB Ethernet adapter",
         {loopback, {"utun0", kUp, AF_INET, "10.8.0.2"}, {"en5", kUp, AF_INET, "172.20.10.3"}},
         "172.20.10.3"},
        {"en0 down",
         {{"en0", IFF_RUNNING, AF_INET, "192.168.1.20"}, {"bridge0", kUp, AF_INET, "192.168.2.1"}},
         "192.168.2.1"},
        {"no en interface: the first of all",
         {{"eth0", kUp, AF_INET, "10.0.0.5"}, {"wlan0", kUp, AF_INET, "10.0.0.6"}},
         "10.0.0.5"},
        {"loopback only", {loopback}, std::nullopt},
        {"loopback flag on another address",
         {{"lo1", kUp | IFF_LOOPBACK, AF_INET, "10.1.1.1"}},
         std::nullopt},
        {"IPv6 only", {{"en0", kUp, AF_INET6, "2001:db8::5"}}, std::nullopt},
        {"entry without address",
         {{"en0", kUp, AF_UNSPEC, nullptr}, {"en1", kUp, AF_INET, "192.168.0.9"}},
         "192.168.0.9"},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        InterfaceList list(c.interfaces);
        EXPECT_EQ(NetworkInfo::localIPv4(list.head()), c.expected) << c.what;
    }
}

TEST(NetworkInfo, ThisMachineNeverGivesLoopback)
{
    auto address = NetworkInfo::localIPv4();
    if (!address) {
        // Only when no interface but loopback is up.
        ifaddrs* list = nullptr;
        ASSERT_EQ(getifaddrs(&list), 0);
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            bool candidate = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
                             (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK);
            EXPECT_FALSE(candidate) << entry->ifa_name;
        }
        freeifaddrs(list);
        return;
    }
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
    EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << *address;
    // The system's own tool lists it, where it is installed.
    if (isExecutableFile("/usr/bin/ip")) {
        auto listed = Shell::run("/usr/bin/ip", {"-4", "-o", "addr", "show", "up"});
        EXPECT_NE(listed.output.find("inet " + *address + "/"), std::string::npos) << listed.output;
    }
}

} // namespace
} // namespace qg
