#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/Breakpoints.h"
#include "QuillgateCore/proxy/EventSink.h"
#include "QuillgateCore/proxy/RefusedCertificates.h"
#include "QuillgateCore/proxy/ReplayConnections.h"
#include "QuillgateCore/proxy/StartOptions.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>

namespace qg {

// What every connection of one server run shares: the proxy state, the certificate authority,
// the event sink, and the TLS client contexts used towards origin servers. Made fresh by each
// ProxyServer::start(), so every run begins with an empty context cache. Hold it by
// std::shared_ptr; every member may be called from any thread.
class ProxyRuntime
{
  public:
    // The run's limits and host allow list are the options'.
    ProxyRuntime(std::shared_ptr<ProxyState> state,
                 std::shared_ptr<CertificateAuthority> certificateAuthority,
                 std::shared_ptr<EventSink> events,
                 const StartOptions& options);
    // The limits of the state's configuration now (the defaults without a state).
    ProxyRuntime(std::shared_ptr<ProxyState> state,
                 std::shared_ptr<CertificateAuthority> certificateAuthority,
                 std::shared_ptr<EventSink> events,
                 HostAllowList hostAllowList = {});
    ProxyRuntime(const ProxyRuntime&) = delete;
    ProxyRuntime& operator=(const ProxyRuntime&) = delete;

    const std::shared_ptr<ProxyState>& state() const noexcept { return state_; }
    const std::shared_ptr<CertificateAuthority>& certificateAuthority() const noexcept
    {
        return certificateAuthority_;
    }
    const std::shared_ptr<EventSink>& events() const noexcept { return events_; }
    // Where connections that refuse our certificate are counted: the server's, set before
    // the first connection; a run of its own otherwise.
    const std::shared_ptr<RefusedCertificates>& refusedCertificates() const noexcept
    {
        return refusedCertificates_;
    }
    void setRefusedCertificates(std::shared_ptr<RefusedCertificates> counts) noexcept
    {
        refusedCertificates_ = std::move(counts);
    }
    // The application's replay connections: the server's, set before the first connection.
    const std::shared_ptr<ReplayConnections>& replayConnections() const noexcept
    {
        return replayConnections_;
    }
    void setReplayConnections(std::shared_ptr<ReplayConnections> replays) noexcept
    {
        replayConnections_ = std::move(replays);
    }
    // Where paused exchanges wait for the window's answer: the server's, set before the first
    // connection; null (nothing pauses) for a runtime made without a server.
    const std::shared_ptr<Breakpoints>& breakpoints() const noexcept { return breakpoints_; }
    void setBreakpoints(std::shared_ptr<Breakpoints> breakpoints) noexcept
    {
        breakpoints_ = std::move(breakpoints);
    }
    // Where connections of this run may go; checked before any lookup or connect.
    const HostAllowList& hostAllowList() const noexcept { return hostAllowList_; }
    // The most request bytes one connection may hold (the start options' maxRequestBodyBytes).
    std::int64_t maxRequestBodyBytes() const noexcept { return maxRequestBodyBytes_; }
    // The port the server is bound to, set once binding has worked and before the first
    // connection is accepted (so every handler sees it); 0 while unknown. A connection to this
    // port on one of this machine's addresses would come back to the proxy (SelfConnection).
    std::uint16_t listenPort() const noexcept
    {
        return listenPort_.load(std::memory_order_acquire);
    }
    void setListenPort(std::uint16_t port) noexcept
    {
        listenPort_.store(port, std::memory_order_release);
    }
    // The server is stopping: connections closed from now on were closed by the proxy.
    bool isStopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
    void markStopping() noexcept { stopping_.store(true, std::memory_order_release); }

    // From the start options, like maxRequestBodyBytes: how long a request head may take from
    // its first byte, and how long a client connection with nothing to do is kept.
    std::chrono::seconds requestHeadTimeout() const noexcept { return requestHeadTimeout_; }
    std::chrono::seconds idleConnectionTimeout() const noexcept { return idleConnectionTimeout_; }

    // Request body bytes held by all connections of this run together (received, queued or in
    // flight), bounded by the start options' maxTotalRequestBodyBytes: the per-connection
    // limit alone lets a few connections take the machine's memory. Any thread.
    std::int64_t maxTotalRequestBodyBytes() const noexcept { return maxTotalRequestBodyBytes_; }
    // Adds n to the bytes held unless that would pass the bound; false (and nothing added) then.
    bool holdRequestBodyBytes(std::int64_t n) noexcept;
    void releaseRequestBodyBytes(std::int64_t n) noexcept;
    std::int64_t heldRequestBodyBytes() const noexcept
    {
        return heldRequestBodyBytes_.load(std::memory_order_relaxed);
    }

    // The client context for origin connections: the system's trusted roots, the library's
    // default versions and ciphers, ALPN offering only "http/1.1", and full chain
    // verification (verify) or none. Made at most once per flag per run; a failure is returned
    // with OpenSSL's error text and not cached. Host-name checking is per connection
    // (SSL_set1_host / X509_VERIFY_PARAM_set1_ip_asc), since a context serves every host.
    // offerHttp2: ALPN "h2" before "http/1.1", for the streams of an HTTP/2 client connection
    // only (every HTTP/1.1 request goes upstream offering "http/1.1" alone).
    Result<std::shared_ptr<SSL_CTX>> clientTLSContext(bool verify, bool offerHttp2 = false);

  private:
    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> certificateAuthority_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<RefusedCertificates> refusedCertificates_ =
        std::make_shared<RefusedCertificates>();
    std::shared_ptr<ReplayConnections> replayConnections_ = std::make_shared<ReplayConnections>();
    const HostAllowList hostAllowList_;
    const std::int64_t maxRequestBodyBytes_;
    std::atomic<std::uint16_t> listenPort_{0};
    std::atomic<bool> stopping_{false};
    const std::chrono::seconds requestHeadTimeout_;
    const std::chrono::seconds idleConnectionTimeout_;
    const std::int64_t maxTotalRequestBodyBytes_;
    std::atomic<std::int64_t> heldRequestBodyBytes_{0};
    std::shared_ptr<Breakpoints> breakpoints_;

    std::mutex lock_;                            // guards the two cache entries
    std::shared_ptr<SSL_CTX> clientContexts_[4]; // by verify, then offerHttp2
};

} // namespace qg
