/*
 * Decides which client addresses may connect by comparing them with a list of networks. IPv4 and
 * IPv6 share one form, 16 bytes with a prefix counted over 128 bits, so contains needs a single
 * comparison. The constructor fills the list with local networks, addAll appends more through
 * parseNetwork, and allows accepts an address as soon as one network contains it. Order does not
 * matter, and an empty list accepts nobody.
 */
#include "QuillgateCore/model/ClientAllowList.h"

#include <charconv>

namespace qg {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

Bytes16 sixteenBytes(const asio::ip::address& address)
{
    if (address.is_v4())
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

// For the built-in networks, which are known to parse.
ClientAllowList::Network network(std::string_view text)
{
    auto parsed = ClientAllowList::parseNetwork(text);
    return parsed.value();
}

} // namespace

bool ClientAllowList::Network::contains(const Bytes16& address) const noexcept
{
    const int whole = prefixLength / 8;
    for (int i = 0; i < whole; ++i) {
        if (address[i] != bytes[i])
            return false;
    }
    const int rest = prefixLength % 8;
    // Returns before address[whole] is read, which for a prefix of 128 would be index 16, past the
    // end.
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    // bytes needs no mask, because parseNetwork refuses networks with bits set past the prefix.
    return (address[whole] & mask) == bytes[whole];
}

ClientAllowList::ClientAllowList()
{
    for (std::string_view local : {
             "127.0.0.0/8",    // this computer
             "10.0.0.0/8",     // private ranges
             "172.16.0.0/12",  //
             "192.168.0.0/16", //
             "169.254.0.0/16", // link-local
             "100.64.0.0/10",  // shared address space (carrier-grade NAT, some VPNs)
             "::1/128",        // this computer over IPv6
             "fc00::/7",       // unique local addresses
             "fe80::/10",      // link-local
         })
        networks_.push_back(network(local));
}

ClientAllowList ClientAllowList::none()
{
    ClientAllowList list;
    list.networks_.clear();
    return list;
}

Result<ClientAllowList::Network> ClientAllowList::parseNetwork(std::string_view text)
{
    const auto invalid = [text] {
        return Error{"'" + std::string(text) +
                     "' is not an IP address or a network (ADDRESS/BITS)"};
    };
    const auto slash = text.find('/');
    const std::string addressText(text.substr(0, slash));
    // Zone indexes ("fe80::1%eth0") name an interface, not a network.
    if (addressText.find('%') != std::string::npos)
        return invalid();
    std::error_code ec;
    const auto address = asio::ip::make_address(addressText, ec);
    if (ec)
        return invalid();
    const int width = address.is_v4() ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // from_chars stops at the first non-digit, so the end check is what refuses "8x".
        if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() ||
            prefix < 0 || prefix > width)
            return invalid();
    }
    // An IPv4 prefix moves up by the 96 bits of the mapped form: /8 becomes 8 + 96 = 104.
    Network result{sixteenBytes(address), prefix + (128 - width)};
    // Host bits set below the prefix: refuse instead of silently widening.
    Network masked = result;
    for (int bit = masked.prefixLength; bit < 128; ++bit)
        masked.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    if (masked.bytes != result.bytes)
        return Error{"'" + std::string(text) + "' has address bits set past its prefix length"};
    return result;
}

Status ClientAllowList::addAll(const std::vector<std::string>& networks)
{
    // Everything is parsed before networks_ changes, so one bad entry adds none of them.
    std::vector<Network> parsed;
    parsed.reserve(networks.size());
    for (const auto& text : networks) {
        auto network = parseNetwork(text);
        if (!network)
            return network.error();
        parsed.push_back(*network);
    }
    networks_.insert(networks_.end(), parsed.begin(), parsed.end());
    return Ok{};
}

bool ClientAllowList::allows(const asio::ip::address& address) const noexcept
{
    const Bytes16 bytes = sixteenBytes(address);
    for (const auto& network : networks_) {
        if (network.contains(bytes))
            return true;
    }
    return false;
}

std::string ClientAllowList::refusalText(std::string_view address)
{
    return "Quillgate accepts connections from this computer and your local network only (" +
           std::string(address) + ")";
}

} // namespace qg
