#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace qg::test {

// A loopback listener whose accept queue is already full: the kernel drops new SYNs, so a
// connect to it stays pending, the path a distant server takes. accept() makes room; the
// dropped SYNs are then retried (after about a second) and get through.
class FullListener
{
  public:
    explicit FullListener(asio::io_context& io) : listener_(io), queued_(io)
    {
        listener_.open(asio::ip::tcp::v4());
        listener_.bind({asio::ip::make_address("127.0.0.1"), 0});
        listener_.listen(0);
        queued_.connect(listener_.local_endpoint());
    }

    unsigned short port() const { return listener_.local_endpoint().port(); }
    asio::ip::tcp::acceptor& acceptor() noexcept { return listener_; }

  private:
    asio::ip::tcp::acceptor listener_;
    asio::ip::tcp::socket queued_; // the connection that fills the queue
};

} // namespace qg::test
