#pragma once

#include <cstddef>
#include <memory>

namespace qg::net {

// A kernel pipe that carries one direction of a relay from socket to socket with splice(2),
// so the bytes never enter user space. It belongs to the channel whose output it feeds; what it
// holds counts as that channel's pending output. Loop thread only.
class SplicePipe
{
  public:
    // The pipe is asked for `wanted` bytes of room; where the system's limits refuse that, it
    // keeps what it was given. Empty when no pipe can be made (no descriptors left).
    static std::unique_ptr<SplicePipe> make(std::size_t wanted);

    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe();

    int in() const noexcept { return in_; }
    int out() const noexcept { return out_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t held() const noexcept { return held_; }
    std::size_t room() const noexcept { return capacity_ - held_; }
    void filled(std::size_t n) noexcept { held_ += n; }
    void drained(std::size_t n) noexcept { held_ -= n; }

  private:
    SplicePipe(int in, int out, std::size_t capacity) : in_(in), out_(out), capacity_(capacity) {}

    int in_;
    int out_;
    std::size_t capacity_;
    std::size_t held_ = 0;
};

} // namespace qg::net
