#include "QuillgateCore/proxy/ReplayConnections.h"

namespace qg {

void ReplayConnections::registerPort(std::uint16_t localPort, TransactionCallback onTransaction)
{
    auto entry = std::make_shared<const Claimed>(Claimed{std::move(onTransaction)});
    std::lock_guard guard(lock_);
    ports_[localPort] = std::move(entry);
}

void ReplayConnections::unregisterPort(std::uint16_t localPort)
{
    std::lock_guard guard(lock_);
    ports_.erase(localPort);
}

std::shared_ptr<const ReplayConnections::Claimed> ReplayConnections::claim(std::uint16_t peerPort)
{
    std::lock_guard guard(lock_);
    auto found = ports_.find(peerPort);
    if (found == ports_.end())
        return nullptr;
    auto entry = std::move(found->second);
    ports_.erase(found);
    return entry;
}

} // namespace qg
