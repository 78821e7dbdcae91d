#include "QuillgateCore/proxy/SelfConnection.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qg {

namespace {

asio::ip::address unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Compared by their bytes: a link-local interface address carries its scope, a literal in a
// request usually does not, and both name the same interface address here.
bool sameBytes(const asio::ip::address& a, const asio::ip::address& b)
{
    if (a.is_v4() != b.is_v4())
        return false;
    return a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool isInterfaceAddress(const asio::ip::address& address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        const sockaddr* raw = entry->ifa_addr;
        if (!raw)
            continue;
        if (raw->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, raw, sizeof in);
            asio::ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            found = sameBytes(asio::ip::address_v4(bytes), address);
        } else if (raw->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, raw, sizeof in6);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            found = sameBytes(asio::ip::address_v6(bytes), address);
        }
    }
    ::freeifaddrs(list);
    return found;
}

bool isLocalhostName(std::string_view host)
{
    // A name is the same with one trailing dot (the root), and everything under "localhost" is
    // loopback by definition.
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    constexpr std::string_view kName = "localhost";
    if (text::equalsLowerAscii(host, kName))
        return true;
    return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
           text::equalsLowerAscii(host.substr(host.size() - kName.size()), kName);
}

} // namespace

bool SelfConnection::isThisMachine(const asio::ip::address& given)
{
    const asio::ip::address address = unmapped(given);
    if (address.is_loopback() || address.is_unspecified())
        return true;
    return isInterfaceAddress(address);
}

bool SelfConnection::isThisMachine(std::string_view host)
{
    if (isLocalhostName(host))
        return true;
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    return !ec && isThisMachine(address);
}

bool SelfConnection::names(std::string_view host, std::int64_t port, std::uint16_t listenPort)
{
    return listenPort != 0 && port == listenPort && isThisMachine(host);
}

bool SelfConnection::reaches(const asio::ip::tcp::endpoint& remote, std::uint16_t listenPort)
{
    return listenPort != 0 && remote.port() == listenPort && isThisMachine(remote.address());
}

std::string SelfConnection::refusalText(std::string_view host, std::int64_t port)
{
    return "Quillgate does not connect to itself (" + std::string(host) + ":" +
           std::to_string(port) + ")";
}

} // namespace qg
