#pragma once

#include "QuillgateCore/base/Result.h"

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// Which client addresses the proxy serves. The proxy listens on every interface so that phones
// on the same network can use it; without this check any host that reaches the port could use
// it to reach whatever this machine reaches, its loopback services included.
//
// By default: loopback, the private ranges, link-local, shared address space and their IPv6
// counterparts (IPv4-mapped forms included, for a socket that listens on IPv6). add() widens the
// set. Every network is kept in its 16-byte IPv6 form, so an IPv4 client and its mapped form
// match the same entries. A plain value, checked once per accepted connection; read from any
// thread.
class ClientAllowList
{
  public:
    struct Network
    {
        std::array<std::uint8_t, 16> bytes{}; // IPv4 networks as ::ffff:a.b.c.d
        int prefixLength = 0;                 // 0 to 128, over the 16-byte form

        bool contains(const std::array<std::uint8_t, 16>& address) const noexcept;
        bool operator==(const Network&) const = default;
    };

    // The local networks only.
    ClientAllowList();
    // Nothing at all; add() what is allowed (tests narrow the set this way).
    static ClientAllowList none();

    // "10.1.0.0/16", "2001:db8::/32", or a single address ("203.0.113.7", "::1"). Bits after
    // the prefix must be zero, so a typo such as "10.1.2.3/8" is refused rather than read as
    // something wider than written.
    static Result<Network> parseNetwork(std::string_view text);

    void add(const Network& network) { networks_.push_back(network); }
    // Adds every entry; the first that does not parse is the error and nothing is added.
    Status addAll(const std::vector<std::string>& networks);

    bool allows(const asio::ip::address& address) const noexcept;
    const std::vector<Network>& networks() const noexcept { return networks_; }

    // The answer a refused client gets, naming its address.
    static std::string refusalText(std::string_view address);

  private:
    std::vector<Network> networks_;
};

} // namespace qg
