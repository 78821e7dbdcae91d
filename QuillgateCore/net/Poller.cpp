#include "QuillgateCore/net/Poller.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>

namespace qg::net {

Poller::Poller(asio::io_context& io) : set_(io)
{
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "epoll_create1");
    set_.assign(fd);
}

std::error_code Poller::add(int fd, std::weak_ptr<Watcher> watcher, Token& token)
{
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        free_.push_back(index);
        return {error, std::system_category()};
    }
    slot.watcher = std::move(watcher);
    slot.used = true;
    token = Token{index, slot.generation};
    arm();
    return {};
}

void Poller::remove(const Token& token)
{
    if (token.index < slots_.size() && slots_[token.index].used &&
        slots_[token.index].generation == token.generation)
        release(token.index);
}

void Poller::release(std::uint32_t index)
{
    Slot& slot = slots_[index];
    slot.watcher.reset();
    slot.used = false;
    ++slot.generation; // events gathered for the old registration no longer match
    free_.push_back(index);
}

void Poller::arm()
{
    if (armed_)
        return;
    armed_ = true;
    set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
        if (ec) {
            armed_ = false;
            return; // the loop is going away
        }
        armed_ = false;
        dispatch();
        arm();
    });
}

void Poller::dispatch()
{
    constexpr int kBatch = 64;
    std::array<epoll_event, kBatch> events;
    while (true) {
        const int n = ::epoll_wait(set_.native_handle(), events.data(), kBatch, 0);
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t data = events[i].data.u64;
            const auto index = static_cast<std::uint32_t>(data & 0xffffffffu);
            const auto generation = static_cast<std::uint32_t>(data >> 32);
            // A watcher may remove itself or others, or add new ones, while events are handed
            // out: look the slot up again each time.
            if (index >= slots_.size() || !slots_[index].used ||
                slots_[index].generation != generation)
                continue;
            if (auto watcher = slots_[index].watcher.lock())
                watcher->pollerEvents(events[i].events);
            else
                release(index); // destroyed without a word: its descriptor is closed
        }
        if (n < kBatch)
            return;
    }
}

} // namespace qg::net
