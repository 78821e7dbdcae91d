#pragma once

#include "QuillgateCore/base/Uuid.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qg {

// Loopback client connections that the application opens to its own listener to send a
// captured request again, so a replay takes exactly the path of any client's request (focus,
// allow list, mocks) and the origin sees the original bytes: no header marks it. The
// application registers the local port it has bound before it connects; the handler of the
// connection that arrives from that port on a loopback address claims the registration once and
// reports each transaction it starts there, by id, through the callback.
//
// Threads: every member may be called from any thread. The callback runs on the connection's
// loop, so it only hands the id on (the application posts it to its main thread). Lifetime: one
// per server, kept across stop and start, shared with each run's runtime; a claimed entry lives
// as long as its connection's handler holds it.
class ReplayConnections
{
  public:
    using TransactionCallback = std::function<void(const Uuid& transactionId)>;

    struct Claimed
    {
        TransactionCallback onTransaction;
    };

    // A connection from this local port is a replay; replaces an earlier registration of it.
    void registerPort(std::uint16_t localPort, TransactionCallback onTransaction);
    // The connection never came (it failed before the proxy accepted it).
    void unregisterPort(std::uint16_t localPort);
    // For the handler of a loopback connection from this peer port: the registration, taken off
    // the list so that a later connection reusing the port is not mistaken for it.
    std::shared_ptr<const Claimed> claim(std::uint16_t peerPort);

  private:
    std::mutex lock_;
    std::map<std::uint16_t, std::shared_ptr<const Claimed>> ports_;
    // ports_.size(), read without the lock: every loopback connection asks, and almost none is
    // a replay, so the loops do not take one process-wide lock per connection to learn that.
    std::atomic<std::size_t> registered_{0};
};

} // namespace qg
