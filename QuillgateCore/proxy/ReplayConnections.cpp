#include "QuillgateCore/proxy/ReplayConnections.h"

namespace qg {

void ReplayConnections::registerPort(std::uint16_t localPort, TransactionCallback onTransaction)
{
    auto entry = std::make_shared<const Claimed>(Claimed{std::move(onTransaction)});
    std::lock_guard guard(lock_);
    ports_[localPort] = std::move(entry);
    registered_.store(ports_.size(), std::memory_order_release);
}

void ReplayConnections::unregisterPort(std::uint16_t localPort)
{
    std::lock_guard guard(lock_);
    ports_.erase(localPort);
    registered_.store(ports_.size(), std::memory_order_release);
}

std::shared_ptr<const ReplayConnections::Claimed> ReplayConnections::claim(std::uint16_t peerPort)
{
    // The port was registered before the application connected, and the connection was
    // accepted after that: a registration this replay needs is already counted.
    if (registered_.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard guard(lock_);
    auto found = ports_.find(peerPort);
    if (found == ports_.end())
        return nullptr;
    auto entry = std::move(found->second);
    ports_.erase(found);
    registered_.store(ports_.size(), std::memory_order_release);
    return entry;
}

} // namespace qg
