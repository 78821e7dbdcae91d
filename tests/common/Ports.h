#pragma once

#include <cstdint>
#include <string>

namespace qg::test {

// A TCP socket on a loopback port the kernel picked, held until the object goes.
class HeldPort
{
  public:
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // 0 when the socket could not be made.
    std::uint16_t port() const noexcept { return port_; }

  protected:
    HeldPort(const std::string& address, bool reuseAddress, bool listen);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that stays this test's while the object lives. The socket is bound with SO_REUSEADDR
// and never listens, so:
// - a connect to the port is refused (the "nothing listens there" case);
// - the kernel hands the port to no other port-0 bind and no outgoing connection, here or in
//   another process;
// - a server that sets SO_REUSEADDR itself (ours does) can still bind and listen on it.
// That makes it the way to give a known port to code that binds it later, without the race of
// binding, closing and hoping nobody took the number in between.
class ReservedPort : public HeldPort
{
  public:
    explicit ReservedPort(const std::string& address = "127.0.0.1") : HeldPort(address, true, false)
    {
    }
};

// A port with a listener on it while the object lives, so binding it fails with "address in
// use". Nothing is ever accepted.
class PortBlocker : public HeldPort
{
  public:
    explicit PortBlocker(const std::string& address = "127.0.0.1") : HeldPort(address, false, true)
    {
    }
};

} // namespace qg::test
