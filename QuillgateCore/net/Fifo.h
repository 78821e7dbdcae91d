#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qg::net {

// A first-in first-out queue over one vector. Unlike std::deque it allocates nothing until the
// first push, which matters for the two queues of every short-lived connection.
template <typename T> class Fifo
{
  public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }

    template <typename... Args> void emplace_back(Args&&... args)
    {
        items_.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T item) { items_.push_back(std::move(item)); }

    void pop_front()
    {
        items_[head_] = T();
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
            // A queue that never empties (a long stream) would otherwise only grow.
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
    }

    void clear() noexcept
    {
        items_.clear();
        head_ = 0;
    }

  private:
    static constexpr std::size_t kCompactAt = 64;

    std::vector<T> items_;
    std::size_t head_ = 0;
};

} // namespace qg::net
