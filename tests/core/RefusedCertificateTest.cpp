// Clients that refuse the certificate Quillgate makes for a focused host: real curl and openssl
// clients without the root, and a raw client that closes right after the certificate, are
// counted per host; handshakes that fail for other reasons, or succeed, are not. No
// transaction is recorded either way. The server runs its own event-loop threads, so this file
// also runs under ThreadSanitizer.
#include "AuthorityFixture.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/tls/TlsEngine.h"
#include "RawClient.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <openssl/x509.h>
#include <thread>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::ProxyServerHarness;
using test::RawClient;

bool have(const char* tool)
{
    int status = 0;
    test::runCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

ProxyConfiguration focusing(std::vector<std::string> hosts)
{
    ProxyConfiguration configuration;
    configuration.focusHosts = std::move(hosts);
    return configuration;
}

// What the server's counter reported, as its handler saw it, for a test to wait on.
class Reports
{
  public:
    explicit Reports(RefusedCertificates& counts) : counts_(counts)
    {
        counts_.setHandler([this](const std::string& host, std::uint64_t count) {
            std::lock_guard guard(lock_);
            seen_.push_back({host, count});
            changed_.notify_all();
        });
    }
    ~Reports() { counts_.setHandler({}); }

    // True once `host` has been reported `count` times in all; bounded so a missed refusal
    // fails the test instead of hanging it.
    bool waitFor(const std::string& host, std::uint64_t count)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 20s, [&] {
            for (const auto& [h, c] : seen_)
                if (h == host && c >= count)
                    return true;
            return false;
        });
    }

    std::vector<std::pair<std::string, std::uint64_t>> seen() const
    {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    RefusedCertificates& counts_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::uint64_t>> seen_;
};

// CONNECT host:443 through the proxy on a raw socket; true when it answered 200.
bool connectThrough(RawClient& client, const std::string& host)
{
    if (!client.connected())
        return false;
    client.send("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
    const auto answer = client.readResponse(/*headOnly=*/true);
    return answer && answer->status == 200;
}

// The client's first flight (a ClientHello), from an engine that checks nothing.
std::string clientHello(const std::string& host, std::unique_ptr<tls::TlsEngine>& engine)
{
    static const std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    engine = std::move(tls::TlsEngine::client(context.get(), host, false)).value();
    std::string plain;
    EXPECT_TRUE(engine->process(plain));
    return engine->takeOutput();
}

TEST(RefusedCertificate, RealClientsWithoutTheRootAreCountedPerHost)
{
    if (!have("curl") || !have("openssl"))
        GTEST_SKIP() << "curl or openssl is not installed";
    ProxyServerHarness proxy({}, focusing({"*.test"}));
    Reports reports(*proxy.server->refusedCertificates());
    const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
    // Both send an alert (unknown_ca with Debian's OpenSSL) once the chain fails to verify.
    struct Case
    {
        const char* what;
        std::string host;
        std::string command;
        int expectedStatus;
    };
    const std::vector<Case> cases = {
        {"curl without the root",
         "curl.test",
         "curl -s -S --max-time 20 --noproxy '' -x http://" + via + " https://curl.test/",
         60},
        {"curl again, same host",
         "curl.test",
         "curl -s -S --max-time 20 --noproxy '' -x http://" + via + " https://curl.test/",
         60},
        {"openssl s_client refusing an unverified chain",
         "sclient.test",
         "echo | timeout 20 openssl s_client -proxy " + via +
             " -connect sclient.test:443 -servername sclient.test -verify_return_error",
         1},
    };
    std::map<std::string, std::uint64_t> expected;
    for (const Case& c : cases) {
        int status = 0;
        const std::string output = test::runCommand(c.command + " 2>&1", &status);
        EXPECT_EQ(status, c.expectedStatus) << c.what << "\n" << output;
        ++expected[c.host];
        EXPECT_TRUE(reports.waitFor(c.host, expected[c.host])) << c.what << "\n" << output;
    }
    EXPECT_EQ(proxy.server->refusedCertificates()->counts(), expected);
    // Each count was reported once, in order: the headless command's "first time" is count 1.
    const auto seen = reports.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("curl.test"), std::uint64_t(1)));
    EXPECT_EQ(seen[1], std::make_pair(std::string("curl.test"), std::uint64_t(2)));
    EXPECT_EQ(seen[2], std::make_pair(std::string("sclient.test"), std::uint64_t(1)));
    // No transaction for a handshake that failed, as before.
    EXPECT_TRUE(proxy.events().empty());

    // The counts are the server's, kept across a restart.
    proxy.server->stop();
    ASSERT_TRUE(proxy.server->start());
    EXPECT_EQ(proxy.server->refusedCertificates()->counts(), expected);
}

TEST(RefusedCertificate, AClientThatClosesRightAfterTheCertificateIsCounted)
{
    ProxyServerHarness proxy({}, focusing({"*.test"}));
    Reports reports(*proxy.server->refusedCertificates());
    RawClient client(proxy.port());
    ASSERT_TRUE(connectThrough(client, "pinned.test"));
    std::unique_ptr<tls::TlsEngine> engine;
    ASSERT_TRUE(client.send(clientHello("pinned.test", engine)));
    // The server's flight (its certificate among it) arrives; the client looks no further and
    // hangs up without an alert, as a pinning app that checks the key itself does.
    EXPECT_FALSE(client.readSome().empty());
    client.shutdownWrite();
    EXPECT_TRUE(reports.waitFor("pinned.test", 1));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(proxy.events().empty());
}

TEST(RefusedCertificate, RefusalsOnEveryLoopAtOnceAreAllCounted)
{
    // Four clients at a time for two hosts, so the server's loops count into one map together.
    ProxyServerHarness proxy({}, focusing({"*.test"}));
    Reports reports(*proxy.server->refusedCertificates());
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&proxy, t] {
            const std::string host = t % 2 ? "odd.test" : "even.test";
            for (int i = 0; i < kEach; ++i) {
                RawClient client(proxy.port());
                if (!connectThrough(client, host))
                    return;
                std::unique_ptr<tls::TlsEngine> engine;
                client.send(clientHello(host, engine));
                client.readSome();
                client.shutdownWrite();
                client.waitForClose();
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(reports.waitFor("odd.test", 2 * kEach));
    EXPECT_TRUE(reports.waitFor("even.test", 2 * kEach));
    EXPECT_EQ(
        proxy.server->refusedCertificates()->counts(),
        (std::map<std::string, std::uint64_t>{{"even.test", 2 * kEach}, {"odd.test", 2 * kEach}}));
    EXPECT_EQ(reports.seen().size(), std::size_t(kThreads * kEach));
}

TEST(RefusedCertificate, HandshakesThatFailForOtherReasonsOrSucceedAreNotCounted)
{
    ProxyServerHarness proxy({}, focusing({"*.test"}));
    Reports reports(*proxy.server->refusedCertificates());
    struct Case
    {
        const char* what;
        std::string host;
        // Acts on the connection after the CONNECT answer; the proxy's close follows.
        std::function<void(RawClient&, const std::string& host)> act;
    };
    const std::vector<Case> cases = {
        {"no byte after the CONNECT answer, then a close",
         "silent.test",
         [](RawClient& c, const std::string&) { c.shutdownWrite(); }},
        {"bytes that are no ClientHello",
         "garbage.test",
         [](RawClient& c, const std::string&) {
             c.send("GET / HTTP/1.1\r\nHost: garbage.test\r\n\r\n");
         }},
        {"a client that trusts the root and completes the handshake, then leaves",
         "trusting.test",
         [&proxy](RawClient& c, const std::string& host) {
             std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
             X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                                 proxy.authority->rootCertificate());
             SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
             auto engine = std::move(tls::TlsEngine::client(context.get(), host, true)).value();
             std::string plain;
             while (!engine->handshakeComplete()) {
                 ASSERT_TRUE(engine->process(plain));
                 if (std::string out = engine->takeOutput(); !out.empty())
                     c.send(out);
                 if (engine->handshakeComplete())
                     break;
                 const std::string in = c.readSome();
                 ASSERT_FALSE(in.empty());
                 engine->feed(in);
             }
             engine->shutdown();
             ASSERT_TRUE(engine->process(plain));
             c.send(engine->takeOutput());
             c.shutdownWrite();
         }},
    };
    for (const Case& c : cases) {
        RawClient client(proxy.port());
        ASSERT_TRUE(connectThrough(client, c.host)) << c.what;
        c.act(client, c.host);
        // The proxy decides before it closes: once the close is seen, a count would be there.
        EXPECT_TRUE(client.waitForClose()) << c.what;
    }
    // A client that offers only TLS 1.1 fails before any certificate (the proxy refuses the
    // version, or the client's own library does not even offer it).
    if (have("openssl")) {
        int status = 0;
        test::runCommand(
            "echo | timeout 20 openssl s_client -proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                " -connect old.test:443 -servername old.test -tls1_1 >/dev/null 2>&1",
            &status);
        EXPECT_NE(status, 0);
    }
    // A refusal last: once it is counted, everything before it on any loop was decided.
    RawClient last(proxy.port());
    ASSERT_TRUE(connectThrough(last, "last.test"));
    std::unique_ptr<tls::TlsEngine> engine;
    ASSERT_TRUE(last.send(clientHello("last.test", engine)));
    EXPECT_FALSE(last.readSome().empty());
    last.shutdownWrite();
    ASSERT_TRUE(reports.waitFor("last.test", 1));
    EXPECT_EQ(proxy.server->refusedCertificates()->counts(),
              (std::map<std::string, std::uint64_t>{{"last.test", 1}}));
}

// The engine's verdict alone, two engines in memory: what the client does after our flight, and
// whether the server's handshake then reads as a refusal of its certificate.
class RefusalVerdict : public test::AuthorityFixture
{
};

TEST_F(RefusalVerdict, AlertsAndClosesAfterTheCertificateReadAsRefusals)
{
    auto serverContext = authority_->serverContext("app.test");
    ASSERT_TRUE(serverContext);
    const std::shared_ptr<SSL_CTX> distrusting(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(distrusting.get(), SSL_VERIFY_PEER, nullptr);
    const std::shared_ptr<SSL_CTX> trusting(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(trusting.get()), authority_->rootCertificate());
    SSL_CTX_set_verify(trusting.get(), SSL_VERIFY_PEER, nullptr);

    enum class After { alert, close, nothing };
    struct Case
    {
        const char* what;
        SSL_CTX* client; // null: the client sends no ClientHello at all
        After after;
        bool handshakeDone;
        bool refused;
    };
    const std::vector<Case> cases = {
        // The client's own verification fails: it answers the flight with unknown_ca.
        {"an alert, the connection still open", distrusting.get(), After::alert, false, true},
        {"the flight read, then a close and no alert", trusting.get(), After::close, false, true},
        {"a client that trusts the root", trusting.get(), After::nothing, true, false},
        {"a close before any ClientHello", nullptr, After::close, false, false},
    };
    for (const Case& c : cases) {
        auto server = std::move(tls::TlsEngine::server(serverContext.value().get())).value();
        std::string plain;
        if (c.client) {
            auto client = std::move(tls::TlsEngine::client(c.client, "app.test", true)).value();
            // Round trips until neither side has anything more to say.
            for (int turn = 0; turn < 10; ++turn) {
                (void)client->process(plain);
                const std::string hello = client->takeOutput();
                if (hello.empty() && turn > 0)
                    break;
                server->feed(hello);
                (void)server->process(plain);
                const std::string flight = server->takeOutput();
                if (c.after == After::close && !flight.empty())
                    break; // read and dropped, as a pinning app does
                client->feed(flight);
            }
        }
        if (c.after == After::close) {
            server->feedEnd();
            (void)server->process(plain);
        }
        EXPECT_EQ(server->handshakeComplete(), c.handshakeDone) << c.what;
        EXPECT_EQ(server->clientRefusedCertificate(), c.refused) << c.what;
    }
}

TEST(RefusedCertificate, TheCountKeepsAtMostItsBoundOfHosts)
{
    RefusedCertificates counts;
    for (std::size_t i = 0; i < RefusedCertificates::kMaxHosts; ++i)
        EXPECT_EQ(counts.record("h" + std::to_string(i)), 1u);
    EXPECT_EQ(counts.record("one.too.many"), 0u);
    EXPECT_EQ(counts.record("h0"), 2u); // a host already there still counts
    EXPECT_EQ(counts.counts().size(), RefusedCertificates::kMaxHosts);
    counts.clear();
    EXPECT_TRUE(counts.counts().empty());
    EXPECT_EQ(counts.record("one.too.many"), 1u); // room again, counted from 1
}

} // namespace
} // namespace qg
