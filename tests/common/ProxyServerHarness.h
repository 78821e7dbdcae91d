#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace qg::test {

// Collects the events a proxy emits, from any thread, and lets a test wait for them.
class EventRecorder
{
  public:
    void record(const HTTPTransactionEvent& event);
    std::vector<HTTPTransactionEvent> events() const;
    // True once at least n events have arrived within the wait.
    bool waitForCount(std::size_t n,
                      std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
    // An EventSink handler feeding this recorder.
    std::function<void(const HTTPTransactionEvent&)> handler();

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<HTTPTransactionEvent> events_;
};

// A running proxy on 127.0.0.1 and a free port, with its own root certificate authority in a
// temporary folder (removed at the end) and an event recorder installed.
class ProxyServerHarness
{
  public:
    explicit ProxyServerHarness(std::vector<MockRule> rules = {},
                                ProxyConfiguration configuration = portZero());
    ~ProxyServerHarness();

    static ProxyConfiguration portZero()
    {
        ProxyConfiguration c;
        c.port = 0;
        return c;
    }

    std::uint16_t port() const { return server->boundPort().value_or(0); }

    std::filesystem::path directory;
    std::shared_ptr<CertificateAuthority> authority;
    std::shared_ptr<ProxyState> state;
    std::unique_ptr<ProxyServer> server;
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
};

// A fresh empty folder under the system's temporary directory.
std::filesystem::path makeTemporaryDirectory();

} // namespace qg::test
