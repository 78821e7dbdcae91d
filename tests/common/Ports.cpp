/*
 * Binds an IPv4 TCP socket to port 0 of the given address, notes the number the kernel assigned
 * and keeps the descriptor open until destruction.
 */
#include "Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::test {

HeldPort::HeldPort(const std::string& address, bool reuseAddress, bool listen)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    // SO_REUSEADDR must be set before bind to affect it. Any failing step closes the socket and
    // leaves port() at 0.
    if ((reuseAddress && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        (listen && ::listen(fd_, 1) != 0)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(local.sin_port);
}

HeldPort::~HeldPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace qg::test
