#include "QuillgateCore/net/TimeoutList.h"

#include <utility>

namespace qg::net {

void TimeoutList::Entry::unlink() noexcept
{
    if (list_)
        list_->remove(*this);
}

TimeoutList::TimeoutList(asio::io_context& io) : timer_(io) {}

TimeoutList::~TimeoutList()
{
    for (Entry* entry = head_; entry;) {
        Entry* next = entry->next_;
        entry->list_ = nullptr;
        entry->previous_ = entry->next_ = nullptr;
        entry = next;
    }
    head_ = tail_ = nullptr;
}

void TimeoutList::add(Entry& entry, Clock::duration timeout)
{
    entry.unlink();
    const auto now = Clock::now();
    entry.added_ = now;
    // A timeout too long for the clock waits as long as it allows.
    entry.deadline_ =
        timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    // Entries of one list share a timeout, so a new one nearly always goes last; the walk back
    // only runs when they do not.
    Entry* before = tail_;
    while (before && before->deadline_ > entry.deadline_)
        before = before->previous_;
    entry.list_ = this;
    entry.previous_ = before;
    entry.next_ = before ? before->next_ : head_;
    if (entry.next_)
        entry.next_->previous_ = &entry;
    else
        tail_ = &entry;
    if (before)
        before->next_ = &entry;
    else
        head_ = &entry;
    arm();
}

void TimeoutList::remove(Entry& entry) noexcept
{
    if (entry.previous_)
        entry.previous_->next_ = entry.next_;
    else
        head_ = entry.next_;
    if (entry.next_)
        entry.next_->previous_ = entry.previous_;
    else
        tail_ = entry.previous_;
    entry.list_ = nullptr;
    entry.previous_ = entry.next_ = nullptr;
}

std::size_t TimeoutList::expireOldest(std::size_t count, Clock::time_point addedBy)
{
    std::size_t expired = 0;
    while (head_ && expired < count && head_->added_ <= addedBy) {
        Entry& entry = *head_;
        remove(entry);
        ++expired;
        // A copy: the callback may end the object that holds the entry.
        auto callback = entry.onExpiry_;
        callback();
    }
    return expired;
}

void TimeoutList::arm()
{
    // An armed timer that fires before the first deadline finds nothing due and arms again, so
    // entries that leave the list cost nothing here.
    if (!head_ || (armed_ && armedFor_ <= head_->deadline_))
        return;
    armed_ = true;
    armedFor_ = head_->deadline_;
    timer_.expires_at(armedFor_); // cancels a wait for a later deadline
    timer_.async_wait([this](const std::error_code& ec) {
        // Cancelled by a re-arm, or by the list going away with its loop: touch nothing.
        if (ec)
            return;
        armed_ = false;
        expireDue();
        arm();
    });
}

void TimeoutList::expireDue()
{
    const auto now = Clock::now();
    while (head_ && head_->deadline_ <= now) {
        Entry& entry = *head_;
        remove(entry);
        auto callback = entry.onExpiry_;
        callback();
    }
}

} // namespace qg::net
