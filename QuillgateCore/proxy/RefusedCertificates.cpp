#include "QuillgateCore/proxy/RefusedCertificates.h"

#include <utility>

namespace qg {

void RefusedCertificates::setHandler(Handler handler)
{
    std::lock_guard guard(handlerLock_);
    handler_ = std::move(handler);
}

std::uint64_t RefusedCertificates::record(const std::string& host)
{
    std::uint64_t count = 0;
    {
        std::lock_guard guard(lock_);
        auto at = counts_.find(host);
        if (at == counts_.end()) {
            if (counts_.size() >= kMaxHosts)
                return 0;
            at = counts_.emplace(host, 0).first;
        }
        count = ++at->second;
    }
    // The counts' lock is not held here: a handler that reads counts() does not deadlock.
    std::lock_guard guard(handlerLock_);
    if (handler_)
        handler_(host, count);
    return count;
}

std::map<std::string, std::uint64_t> RefusedCertificates::counts() const
{
    std::lock_guard guard(lock_);
    return counts_;
}

void RefusedCertificates::clear()
{
    std::lock_guard guard(lock_);
    counts_.clear();
}

} // namespace qg
