#include "QuillgateCore/net/Poller.h"

#include <cerrno>
#include <unistd.h>

namespace qg::net {
namespace {

// The other descriptor's events carry this in place of a slot's index and generation.
constexpr std::uint64_t kOther = ~std::uint64_t{0};

} // namespace

Poller::Poller(int other)
{
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ < 0)
        throw std::system_error(errno, std::system_category(), "epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kOther;
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, other, &event) != 0) {
        const int error = errno;
        ::close(set_);
        throw std::system_error(error, std::system_category(), "epoll_ctl");
    }
}

Poller::~Poller()
{
    ::close(set_);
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
    if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        free_.push_back(index);
        return {error, std::system_category()};
    }
    slot.watcher = std::move(watcher);
    slot.used = true;
    token = Token{index, slot.generation};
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

bool Poller::wait(int timeoutMs)
{
    gatheredCount_ = 0;
    dispatched_ = 0;
    const int n = ::epoll_wait(set_, gathered_.data(), kBatch, timeoutMs);
    if (n <= 0)
        return false; // EINTR, or nothing in time: the caller's next turn waits again
    gatheredCount_ = n;
    bool other = false;
    for (int i = 0; i < n; ++i)
        other = other || gathered_[i].data.u64 == kOther;
    return other;
}

void Poller::dispatch()
{
    // More than a batch ready: the rest stays in the kernel's ready list for the next wait.
    // A watcher that throws leaves the events after its own for the next call (edge-triggered,
    // an event dropped is a socket never heard from again).
    while (dispatched_ < gatheredCount_) {
        const epoll_event& event = gathered_[dispatched_++];
        const std::uint64_t data = event.data.u64;
        if (data == kOther)
            continue;
        const auto index = static_cast<std::uint32_t>(data & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(data >> 32);
        // A watcher may remove itself or others, or add new ones, while events are handed
        // out: look the slot up again each time.
        if (index >= slots_.size() || !slots_[index].used || slots_[index].generation != generation)
            continue;
        if (auto watcher = slots_[index].watcher.lock())
            watcher->pollerEvents(event.events);
        else
            release(index); // destroyed without a word: its descriptor is closed
    }
}

} // namespace qg::net
