// Many event-loop threads asking the authority for contexts at once. Runs under
// ThreadSanitizer too: the cache and the issuing turn must be race-free, not just correct.
#include "AuthorityFixture.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qg::CertificateAuthority;

class CertificateAuthorityConcurrency : public qg::test::AuthorityFixture
{
};

TEST_F(CertificateAuthorityConcurrency, EveryHostIsIssuedExactlyOnce)
{
    constexpr int kThreads = 8;
    constexpr int kHosts = 100;
    std::vector<std::string> hosts;
    for (int i = 0; i < kHosts; ++i)
        hosts.push_back("host" + std::to_string(i) + ".example.com");

    // seen[thread][host]: the context each thread got for each host.
    std::vector<std::vector<SSL_CTX*>> seen(kThreads, std::vector<SSL_CTX*>(kHosts, nullptr));
    std::vector<int> failures(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads walk the hosts forwards and so keep asking for the same host at the
            // same moment; odd threads walk backwards and meet them in the middle.
            std::vector<int> order(kHosts);
            for (int i = 0; i < kHosts; ++i)
                order[i] = t % 2 == 0 ? i : kHosts - 1 - i;
            start.arrive_and_wait();
            for (int i : order) {
                // Odd threads ask in upper case: still the same host.
                std::string host = hosts[static_cast<std::size_t>(i)];
                if (t % 2 == 1)
                    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
                        return std::toupper(c);
                    });
                auto context = authority_->serverContext(host);
                if (context.ok())
                    seen[t][i] = context->get();
                else
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(authority_->issuedLeafCount(), static_cast<std::size_t>(kHosts));
    std::set<SSL_CTX*> distinct;
    for (int i = 0; i < kHosts; ++i) {
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(failures[t], 0);
            EXPECT_NE(seen[t][i], nullptr);
            EXPECT_EQ(seen[t][i], seen[0][i]) << hosts[i] << " thread " << t;
        }
        distinct.insert(seen[0][i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kHosts));
}

TEST_F(CertificateAuthorityConcurrency, ConcurrentFailuresCacheNothingAndReleaseTheTurn)
{
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<int> okCount(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 5; ++round) {
                if (authority_
                        ->serverContext("stra\xC3\x9F"
                                        "e.example")
                        .ok())
                    ++okCount[t];
                if (authority_->serverContext("fine.example").ok())
                    ++okCount[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(okCount[t], 5) << "thread " << t;
    EXPECT_EQ(authority_->issuedLeafCount(), 1u);
}

} // namespace
