#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <sys/epoll.h>
#include <system_error>
#include <vector>

namespace qg::net {

// Readiness of one loop's sockets, from an epoll set of the loop's own, which is also where the
// loop blocks. Each socket is registered once, edge-triggered, for input, output and the peer's
// end, so a socket costs one epoll_ctl for its life (closing it takes it out of the set) and
// one epoll_wait serves every socket ready in a turn. The set also watches one more descriptor,
// the loop's other source of work (asio's reactor), reported by wait() instead of a watcher.
// Loop thread only.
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

    // other stays the caller's; it is watched level-triggered, so what is left ready there
    // after a turn is reported again.
    explicit Poller(int other);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Reports fd's events to watcher from now on, for as long as the watcher lives (it may be
    // destroyed on any thread, closing the descriptor, without telling the poller). The
    // descriptor stays the caller's.
    std::error_code add(int fd, std::weak_ptr<Watcher> watcher, Token& token);
    // No event reaches the watcher any more, not even one already gathered. Closing the
    // descriptor then takes it out of the kernel's set.
    void remove(const Token& token);

    // Blocks until something is ready or timeoutMs passes (-1: no limit), and gathers what is.
    // True if the other descriptor is among it.
    bool wait(int timeoutMs);
    // Hands the gathered socket events to their watchers; after a watcher threw, the ones left.
    void dispatch();

  private:
    static constexpr int kBatch = 64;
    struct Slot
    {
        std::weak_ptr<Watcher> watcher;
        std::uint32_t generation = 0;
        bool used = false;
    };
    void release(std::uint32_t index);

    int set_ = -1;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::array<epoll_event, kBatch> gathered_{};
    int gatheredCount_ = 0;
    int dispatched_ = 0;
};

} // namespace qg::net
