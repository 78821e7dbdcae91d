#include "ProxyServerHarness.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace qg::test {

std::vector<HTTPTransactionEvent> EventRecorder::events() const
{
    std::lock_guard guard(lock_);
    drainLocked();
    return events_;
}

bool EventRecorder::waitForCount(std::size_t n, std::chrono::milliseconds wait) const
{
    std::unique_lock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    return changed_.wait_until(guard, deadline, [&] {
        drainLocked();
        return events_.size() >= n;
    });
}

void EventRecorder::consume(const std::shared_ptr<EventSink>& sink, bool wantsStarted)
{
    {
        std::lock_guard guard(lock_);
        source_ = sink;
    }
    sink->setConsumer(
        [this] {
            {
                std::lock_guard guard(lock_); // not between a waiter's drain and its wait
            }
            changed_.notify_all();
        },
        wantsStarted);
}

void EventRecorder::stopConsuming()
{
    std::lock_guard guard(lock_);
    drainLocked();
    source_.reset();
}

void EventRecorder::drainLocked() const
{
    if (source_)
        source_->take(events_, std::numeric_limits<std::size_t>::max());
}

std::filesystem::path makeTemporaryDirectory()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillgate-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary directory");
    return pattern;
}

ProxyServerHarness::ProxyServerHarness(std::vector<MockRule> rules,
                                       ProxyConfiguration configuration)
    : directory(makeTemporaryDirectory())
{
    auto made = CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    if (!made) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        throw std::runtime_error("certificate authority: " + made.error().message);
    }
    authority = *made;
    configuration.port = 0;
    state = std::make_shared<ProxyState>(std::move(configuration), std::move(rules));
    server = std::make_unique<ProxyServer>(state, authority);
    server->setListenAddress("127.0.0.1");
    recorder->consume(server->events());
    if (auto started = server->start(); !started) {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        throw std::runtime_error("proxy start: " + started.error().message);
    }
}

ProxyServerHarness::~ProxyServerHarness()
{
    // The recorder is destroyed before the server would be: stop and drop the server first.
    if (server) {
        server->stop();
        server->onEvents(nullptr);
    }
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

std::filesystem::path ProxyServerHarness::rootCertificateFile() const
{
    auto path = directory / "root-for-clients.pem";
    std::ofstream(path) << authority->rootCertificatePEM();
    return path;
}

std::vector<HTTPTransaction> ProxyServerHarness::transactions() const
{
    std::vector<HTTPTransaction> out;
    for (const auto& event : events()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const HTTPTransaction& t) {
            return t.id == event.transaction.id;
        });
        if (it == out.end())
            out.push_back(event.transaction);
        else
            *it = event.transaction;
    }
    return out;
}

} // namespace qg::test
