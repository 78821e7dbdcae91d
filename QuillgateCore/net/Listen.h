#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <system_error>

namespace qg::net {

// Opens the acceptor and makes it listen on the endpoint with address reuse, so a port the last
// run left in TIME_WAIT is taken at once. The one way the proxy listens: a check that a port is
// free must bind exactly as the server will, or it would answer for another socket.
inline std::error_code
listenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, int backlog)
{
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(backlog, ec);
    return ec;
}

} // namespace qg::net
