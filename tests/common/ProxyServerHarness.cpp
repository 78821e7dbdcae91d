#include "ProxyServerHarness.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace qg::test {

void EventRecorder::record(const HTTPTransactionEvent& event)
{
    {
        std::lock_guard guard(lock_);
        events_.push_back(event);
    }
    changed_.notify_all();
}

std::vector<HTTPTransactionEvent> EventRecorder::events() const
{
    std::lock_guard guard(lock_);
    return events_;
}

bool EventRecorder::waitForCount(std::size_t n, std::chrono::milliseconds wait) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, wait, [&] { return events_.size() >= n; });
}

std::function<void(const HTTPTransactionEvent&)> EventRecorder::handler()
{
    return [this](const HTTPTransactionEvent& event) { record(event); };
}

std::filesystem::path makeTemporaryDirectory()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillgate-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

ProxyServerHarness::ProxyServerHarness(std::vector<MockRule> rules,
                                       ProxyConfiguration configuration)
    : directory(makeTemporaryDirectory())
{
    auto made = CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    if (!made) {
        ADD_FAILURE() << "certificate authority: " << made.error().message;
        return;
    }
    authority = *made;
    state = std::make_shared<ProxyState>(std::move(configuration), std::move(rules));
    server = std::make_unique<ProxyServer>(state, authority);
    server->setListenAddress("127.0.0.1");
    server->onEvent(recorder->handler());
    if (auto started = server->start(); !started)
        ADD_FAILURE() << "start: " << started.error().message;
}

ProxyServerHarness::~ProxyServerHarness()
{
    if (server)
        server->stop();
    server.reset();
    std::error_code ignored;
    if (!directory.empty())
        std::filesystem::remove_all(directory, ignored);
}

} // namespace qg::test
