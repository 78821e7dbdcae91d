#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace qg::net {

// Readiness of one loop's sockets, from an epoll set of the loop's own. Each socket is
// registered once, edge-triggered, for input, output and the peer's end; the set itself is one
// descriptor waited on in the loop's io_context. asio changes a socket's registration with the
// kernel for every readiness wait it is given, or reads once more to find out that nothing is
// there; with the socket registered once, finding out costs nothing. Loop thread only.
class Poller
{
  public:
    class Watcher
    {
      public:
        // EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP and EPOLLERR, as epoll reports them.
        virtual void pollerEvents(std::uint32_t events) = 0;

      protected:
        ~Watcher() = default;
    };
    struct Token
    {
        std::uint32_t index = 0;
        std::uint32_t generation = 0;
    };

    explicit Poller(asio::io_context& io);
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Reports fd's events to watcher from now on, for as long as the watcher lives (it may be
    // destroyed on any thread, closing the descriptor, without telling the poller). The
    // descriptor stays the caller's.
    std::error_code add(int fd, std::weak_ptr<Watcher> watcher, Token& token);
    // No event reaches the watcher any more, not even one already gathered. Closing the
    // descriptor then takes it out of the kernel's set.
    void remove(const Token& token);

  private:
    void arm();
    void dispatch();

    struct Slot
    {
        std::weak_ptr<Watcher> watcher;
        std::uint32_t generation = 0;
        bool used = false;
    };
    void release(std::uint32_t index);

    asio::posix::stream_descriptor set_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    bool armed_ = false;
};

} // namespace qg::net
