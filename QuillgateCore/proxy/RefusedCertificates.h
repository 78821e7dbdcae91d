#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qg {

// Per focused host, how many client connections gave up their handshake because they did not
// accept the leaf certificate Quillgate made (an alert saying so, or a close right after it):
// an app that pins its certificate, or a device that does not trust the root yet. No
// transaction is recorded for such a connection; this count is what the user sees instead.
//
// One per ProxyServer, kept across restarts. Every member may be called from any thread.
class RefusedCertificates
{
  public:
    // A flood of names (a client that makes up a host per connection) stops being counted here.
    static constexpr std::size_t kMaxHosts = 4096;

    // Called after each count, with the host and its new count (1 the first time), on the
    // counting loop's thread; it must return quickly. Setting another handler (or none) waits
    // for a call in progress, so after it returns the old handler is not called again.
    using Handler = std::function<void(const std::string& host, std::uint64_t count)>;
    void setHandler(Handler handler);

    // Counts one refusal for host; returns the new count, or 0 when a new host was not kept.
    std::uint64_t record(const std::string& host);

    std::map<std::string, std::uint64_t> counts() const;
    // Forgets every count (the window's session was cleared): the next refusal counts 1 again.
    void clear();

  private:
    mutable std::mutex lock_; // guards counts_
    std::map<std::string, std::uint64_t> counts_;
    std::mutex handlerLock_; // guards handler_ and is held while it runs
    Handler handler_;
};

} // namespace qg
