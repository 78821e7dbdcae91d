#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace qg::net {

// Connections waiting out a deadline on one loop, oldest deadline first, with one timer for the
// whole list: linking and unlinking cost two pointer writes and no system call, which matters
// because a busy keep-alive connection enters and leaves the idle list with every request.
// Each entry is a member of the object it stands for and calls back into it when its deadline
// passes (or when the loop asks for its oldest entries early, under descriptor pressure).
//
// Threads and lifetime: loop thread only. An entry unlinks itself when destroyed; the list
// unlinks every entry when it goes, so entries that outlive it (destroyed with the loop's
// pending handlers) find themselves unlinked.
class TimeoutList
{
  public:
    using Clock = std::chrono::steady_clock;

    class Entry
    {
      public:
        // Runs on the loop once the entry's deadline has passed; the entry is unlinked first,
        // so the callback may link it again.
        explicit Entry(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {}
        ~Entry() { unlink(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool linked() const noexcept { return list_ != nullptr; }
        bool linkedTo(const TimeoutList& list) const noexcept { return list_ == &list; }
        void unlink() noexcept;

      private:
        friend class TimeoutList;
        std::function<void()> onExpiry_;
        TimeoutList* list_ = nullptr;
        Entry* previous_ = nullptr;
        Entry* next_ = nullptr;
        Clock::time_point deadline_{};
        Clock::time_point added_{};
    };

    explicit TimeoutList(asio::io_context& io);
    ~TimeoutList();
    TimeoutList(const TimeoutList&) = delete;
    TimeoutList& operator=(const TimeoutList&) = delete;

    // Links the entry (taking it from any list it is in) to expire `timeout` from now.
    void add(Entry& entry, Clock::duration timeout);
    // Expires up to `count` entries now, those with the earliest deadlines first, stopping at
    // the first one added after `addedBy`; returns how many. For a list whose entries share one
    // timeout that is the longest-waiting ones, none younger than now - addedBy.
    std::size_t expireOldest(std::size_t count,
                             Clock::time_point addedBy = Clock::time_point::max());

    bool empty() const noexcept { return head_ == nullptr; }

  private:
    void remove(Entry& entry) noexcept;
    void arm();
    void expireDue();

    asio::steady_timer timer_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    bool armed_ = false;
    Clock::time_point armedFor_{};
};

} // namespace qg::net
