#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace qg {

// Whether a connection the proxy is about to make would come back to the proxy itself. A
// CONNECT to our own port is answered by a handler that reads the next CONNECT in the tunnel's
// bytes and opens another tunnel to itself: one write of repeated CONNECTs becomes thousands of
// nested tunnels. And a request in absolute form to our own address is a phone opening the
// certificate page with the proxy configured, not traffic to forward.
//
// "This machine" is loopback (127.0.0.0/8, ::1), the unspecified addresses (a connect to them
// reaches a local listener), "localhost" and the names under it, and the address of any of its
// interfaces (read with getifaddrs when asked, since addresses come and go while a run lasts).
// IPv4-mapped IPv6 forms count as their IPv4 address. Pure functions apart from getifaddrs;
// callable from any thread.
class SelfConnection
{
  public:
    // A listen port of 0 (not known, as in tests that make a runtime without a server) matches
    // nothing.
    static bool names(std::string_view host, std::int64_t port, std::uint16_t listenPort);
    // After the lookup and the connect, for a target given by a name other than "localhost".
    static bool reaches(const asio::ip::tcp::endpoint& remote, std::uint16_t listenPort);

    // The host is literally this machine: "localhost" or an IP literal of it (IPv6 without
    // brackets). A name that only a lookup would resolve is not.
    static bool isThisMachine(std::string_view host);
    static bool isThisMachine(const asio::ip::address& address);

    // "Quillgate does not connect to itself ({host}:{port})"
    static std::string refusalText(std::string_view host, std::int64_t port);
};

} // namespace qg
