#include "Support/NetworkInfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace qg {

std::optional<std::string> NetworkInfo::localIPv4()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || !list)
        return std::nullopt;
    auto address = localIPv4(list);
    ::freeifaddrs(list);
    return address;
}

std::optional<std::string> NetworkInfo::localIPv4(const ifaddrs* list)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        if (entry->ifa_addr->sa_family != AF_INET)
            continue;
        char host[1025];
        if (::getnameinfo(entry->ifa_addr,
                          sizeof(sockaddr_in),
                          host,
                          sizeof host,
                          nullptr,
                          0,
                          NI_NUMERICHOST) != 0)
            continue;
        found.emplace_back(entry->ifa_name, host);
    }

    for (const auto& [name, address] : found) {
        if (name == "en0")
            return address;
    }
    for (const auto& [name, address] : found) {
        if (std::string_view(name).starts_with("en"))
            return address;
    }
    if (!found.empty())
        return found.front().second;
    return std::nullopt;
}

} // namespace qg
