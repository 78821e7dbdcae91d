#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/ClientAllowList.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/Breakpoints.h"
#include "QuillgateCore/proxy/EventSink.h"
#include "QuillgateCore/proxy/RefusedCertificates.h"
#include "QuillgateCore/proxy/ReplayConnections.h"
#include "QuillgateCore/proxy/StartOptions.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qg {

namespace net {
class EventLoopGroup;
}
class ProxyRuntime;

// The listening proxy port and its four event-loop threads. Each accepted connection is bound
// to one loop (round robin) and gets a ProxyHandler in plain mode there.
//
// start() and stop() are called by one thread at a time (the application's main thread); they
// block only for binding, and for closing connections and joining the threads. onEvents,
// takeEvents, isRunning and boundPort may be called from any thread. The server can be started and
// stopped any number of times; each start takes its port, loops and limits as StartOptions (0 takes
// any free port) and uses a fresh ProxyRuntime and thread group.
class ProxyServer
{
  public:
    static constexpr int kEventLoopThreads = StartOptions::kDefaultEventLoops;
    static constexpr int kListenBacklog = 256;

    ProxyServer(std::shared_ptr<ProxyState> state,
                std::shared_ptr<CertificateAuthority> certificateAuthority);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    const std::shared_ptr<ProxyState>& state() const noexcept { return state_; }
    const std::shared_ptr<CertificateAuthority>& certificateAuthority() const noexcept
    {
        return certificateAuthority_;
    }
    const std::shared_ptr<EventSink>& events() const noexcept { return events_; }
    // Connections to focused hosts that refused our certificate, per host; kept across stop and
    // start.
    const std::shared_ptr<RefusedCertificates>& refusedCertificates() const noexcept
    {
        return refusedCertificates_;
    }
    // Where the application registers the connections it replays requests over; kept across
    // stop and start.
    const std::shared_ptr<ReplayConnections>& replayConnections() const noexcept
    {
        return replayConnections_;
    }

    // The exchanges paused at a breakpoint, and where the window answers them; kept across stop
    // and start. stop() continues every one unchanged before it closes the connections.
    const std::shared_ptr<Breakpoints>& breakpoints() const noexcept { return breakpoints_; }

    // Events queue for takeEvents, and wake is called from a loop thread when some wait and
    // the consumer has drained since it was last woken (EventSink). An empty wake removes the
    // consumer. Kept across stop and start. wantsStarted false: only updated events are queued.
    void onEvents(EventSink::Wake wake, bool wantsStarted = true, bool wantsMessages = false);
    // From the consumer's thread: up to `most` waiting events appended to into; how many.
    std::size_t takeEvents(std::vector<HTTPTransactionEvent>& into, std::size_t most);

    // Every IPv4 interface ("0.0.0.0"), as the window and the headless command listen, unless
    // changed; read by the next start() without options. Tests use "127.0.0.1".
    void setListenAddress(std::string address);

    // Hosts that connections may reach (empty: any host), for every later start() without
    // options; the headless command's --allow.
    void setHostAllowList(HostAllowList allow)
    {
        std::lock_guard guard(lock_);
        hostAllowList_ = std::move(allow);
    }

    // The client networks served before the configuration's allowedClients are added: the
    // local networks unless changed (tests narrow it). Read by the next start() without options.
    void setClientAllowList(ClientAllowList clients)
    {
        std::lock_guard guard(lock_);
        clientAllowList_ = std::move(clients);
    }

    // Called with the address of a refused client, once per address per run (at most
    // kMaxReportedRefusals addresses, so a flood of sources cannot grow memory), on the
    // listening thread; it must return quickly. Set before start(). The headless command's
    // standard-error report; the application writes no log.
    using RefusalHandler = std::function<void(const std::string& address)>;
    static constexpr std::size_t kMaxReportedRefusals = 4096;
    void onClientRefused(RefusalHandler handler)
    {
        std::lock_guard guard(lock_);
        refusalHandler_ = std::move(handler);
    }

    // Starts listening; returns at once when already running. A failure carries the system's
    // error text (for example "Address already in use", or the failure to make an event loop
    // when the process is out of descriptors) and leaves the server stopped.
    Status start(StartOptions options);
    // Starts with startOptions().
    Status start();
    // The options made from the state's configuration now, the listen address and the two allow
    // lists set above.
    StartOptions startOptions() const;
    // Closes the listening socket and every connection of the run, drops pending delayed
    // answers and ends the threads. Does nothing when stopped.
    void stop();

    bool isRunning() const;
    std::optional<std::uint16_t> boundPort() const;

  private:
    class Listener;

    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> certificateAuthority_;
    std::shared_ptr<EventSink> events_;
    const std::shared_ptr<RefusedCertificates> refusedCertificates_ =
        std::make_shared<RefusedCertificates>();
    const std::shared_ptr<ReplayConnections> replayConnections_ =
        std::make_shared<ReplayConnections>();
    const std::shared_ptr<Breakpoints> breakpoints_ = std::make_shared<Breakpoints>();

    mutable std::mutex lock_; // guards the fields below
    std::shared_ptr<net::EventLoopGroup> group_;
    std::shared_ptr<Listener> serverChannel_;
    std::optional<std::uint16_t> boundPort_;
    std::string listenAddress_ = "0.0.0.0";
    HostAllowList hostAllowList_;
    ClientAllowList clientAllowList_;
    RefusalHandler refusalHandler_;
};

} // namespace qg
