#include "QuillgateCore/proxy/Breakpoints.h"

namespace qg {

bool Breakpoints::paused(const Uuid& id, Deliver deliver)
{
    std::lock_guard guard(lock_);
    if (closed_)
        return false;
    paused_[id] = std::move(deliver);
    return true;
}

void Breakpoints::resumed(const Uuid& id)
{
    std::lock_guard guard(lock_);
    paused_.erase(id);
}

void Breakpoints::ended(const Uuid& id)
{
    std::lock_guard guard(lock_);
    paused_.erase(id);
    if (continuedByStop_.erase(id) > 0 && continuedByStop_.empty())
        draining_.notify_all();
}

bool Breakpoints::answer(const Uuid& id, BreakpointAnswer answer)
{
    std::lock_guard guard(lock_);
    auto found = paused_.find(id);
    if (found == paused_.end())
        return false;
    Deliver deliver = std::move(found->second);
    paused_.erase(found);
    deliver(std::move(answer));
    return true;
}

std::vector<Uuid> Breakpoints::pausedIds() const
{
    std::lock_guard guard(lock_);
    std::vector<Uuid> ids;
    ids.reserve(paused_.size());
    for (const auto& [id, deliver] : paused_)
        ids.push_back(id);
    return ids;
}

std::size_t Breakpoints::continueAll(std::string note, std::chrono::milliseconds grace)
{
    std::unique_lock guard(lock_);
    closed_ = true;
    const std::size_t count = paused_.size();
    for (auto& [id, deliver] : paused_) {
        continuedByStop_.insert(id);
        deliver(BreakpointAnswer{BreakpointAnswer::Kind::continueUnchanged, {}, {}, note});
    }
    paused_.clear();
    draining_.wait_for(guard, grace, [this] { return continuedByStop_.empty(); });
    continuedByStop_.clear();
    return count;
}

void Breakpoints::reopen()
{
    std::lock_guard guard(lock_);
    closed_ = false;
}

} // namespace qg
