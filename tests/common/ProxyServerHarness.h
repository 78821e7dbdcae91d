#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qg::test {

// Collects the events a proxy emits and lets a test wait for them: the consumer of a sink's
// queue, drained whenever the test asks or is woken. Any thread may call it.
class EventRecorder
{
  public:
    std::vector<HTTPTransactionEvent> events() const;
    // True once at least n events have arrived within the wait.
    bool waitForCount(std::size_t n,
                      std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
    // Makes this recorder the consumer of the sink's queue (replacing the sink's consumer).
    void consume(const std::shared_ptr<EventSink>& sink, bool wantsStarted = true);
    // Takes nothing more from the sink (another recorder has become its consumer); keeps what
    // it has.
    void stopConsuming();

  private:
    void drainLocked() const;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable std::vector<HTTPTransactionEvent> events_;
    std::shared_ptr<EventSink> source_;
};

// The proxy under test: a running ProxyServer on 127.0.0.1 and a port the kernel picked (the
// configuration's port is always replaced by 0), with its own root certificate authority in a
// temporary folder and an event recorder installed. Tear-down stops the server and removes the
// folder. A set-up failure throws, which fails the test that made it. The members are the
// test's to use directly (stop, reconfigure, restart); the event accessors may be called from
// any thread.
class ProxyServerHarness
{
  public:
    explicit ProxyServerHarness(std::vector<MockRule> rules = {},
                                ProxyConfiguration configuration = portZero());
    ~ProxyServerHarness();
    ProxyServerHarness(const ProxyServerHarness&) = delete;
    ProxyServerHarness& operator=(const ProxyServerHarness&) = delete;

    static ProxyConfiguration portZero()
    {
        ProxyConfiguration c;
        c.port = 0;
        return c;
    }

    // The port the server listens on now; 0 while it is stopped.
    std::uint16_t port() const { return server->boundPort().value_or(0); }
    // The root certificate as a PEM file in the temporary folder (for --cacert).
    std::filesystem::path rootCertificateFile() const;

    std::vector<HTTPTransactionEvent> events() const { return recorder->events(); }
    bool waitForEvents(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        return recorder->waitForCount(count, limit);
    }
    // The latest version of every transaction, in the order they started.
    std::vector<HTTPTransaction> transactions() const;

    std::filesystem::path directory;
    std::shared_ptr<CertificateAuthority> authority;
    std::shared_ptr<ProxyState> state;
    std::unique_ptr<ProxyServer> server;
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
};

// A fresh empty folder under the system's temporary directory; throws when none can be made.
std::filesystem::path makeTemporaryDirectory();

} // namespace qg::test
