#pragma once

#include <optional>
#include <string>

struct ifaddrs;

namespace qg {

// The computer's IPv4 address on the local network, which phones and Android devices use to
// reach the proxy. Any thread may call it; it reads the interface list afresh every time.
class NetworkInfo
{
  public:
    // The address of the primary Ethernet or Wi-Fi interface in dotted-decimal form; none when
    // only loopback (or nothing) is up.
    static std::optional<std::string> localIPv4();

    // The choice made over one interface list: up, not loopback, IPv4 only; then "en0", else
    // the first "en" interface, else the first of all.
    static std::optional<std::string> localIPv4(const ifaddrs* list);
};

} // namespace qg
