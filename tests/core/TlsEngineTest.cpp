/*
 * Runs a TLS client engine and a server engine against each other with no sockets: the output of
 * one is fed to the other by hand, so handshakes, name checks and closes happen on one thread
 * without any timing. makePair builds both ends and pump carries bytes across until a round moves
 * nothing. Tests write or shut down first and pump afterwards, because nothing reaches the other
 * end before that. Unless a test brings its own, a single certificate is both what the server
 * presents and what a verifying client trusts.
 */
#include "QuillgateCore/tls/TlsEngine.h"

#include "TestCertificate.h"

#include <gtest/gtest.h>

namespace qg::tls {
namespace {

using test::TestCertificate;

// Runs two engines against each other in memory until neither has anything left to say.
struct Pair
{
    std::unique_ptr<TlsEngine> client;
    std::unique_ptr<TlsEngine> server;
    // Both strings collect text over all rounds and all pumps. The last round of a pump brings
    // nothing new, so the checks count on process leaving earlier text in place.
    std::string clientPlain;
    std::string serverPlain;
    std::string clientError;
    std::string serverError;

    void pump()
    {
        // The bound keeps two engines that never fall silent from hanging the test.
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            // The client goes first because it has to open the handshake: with nothing fed yet,
            // this call is what yields the first bytes. An error is noted once and the loop goes
            // on, so output still waiting after a failure, such as an alert, reaches the other
            // side.
            if (auto status = client->process(clientPlain); !status && clientError.empty()) {
                clientError = status.error().message;
            }
            if (std::string out = client->takeOutput(); !out.empty()) {
                server->feed(out);
                moved = true;
            }
            if (auto status = server->process(serverPlain); !status && serverError.empty()) {
                serverError = status.error().message;
            }
            if (std::string out = server->takeOutput(); !out.empty()) {
                client->feed(out);
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
    }
};

const TestCertificate& certificate()
{
    static const TestCertificate cert =
        TestCertificate::make("origin.test", {"origin.test"}, {"127.0.0.1", "::1"});
    return cert;
}

Pair makePair(const std::string& host, bool verify)
{
    // The engines get bare pointers to these contexts, which therefore have to outlive every pair
    // made here.
    static auto serverContext = certificate().serverContext();
    static auto trusting = certificate().clientContext(true);
    static auto trustingNothing = certificate().clientContext(false);
    auto client = TlsEngine::client((verify ? trusting : trustingNothing).get(), host, verify);
    auto server = TlsEngine::server(serverContext.get());
    // EXPECT and not ASSERT: the latter returns without a value, which a function returning a Pair
    // cannot do.
    EXPECT_TRUE(client.ok());
    EXPECT_TRUE(server.ok());
    return Pair{std::move(client).value(), std::move(server).value(), {}, {}, {}, {}};
}

TEST(TlsEngine, CarriesDataBothWaysAndWritesQueuedBeforeTheHandshake)
{
    Pair pair = makePair("origin.test", true);
    pair.client->write("GET / HTTP/1.1\r\n\r\n"); // queued until the handshake allows
    pair.pump();
    ASSERT_EQ(pair.clientError, "");
    ASSERT_EQ(pair.serverError, "");
    EXPECT_TRUE(pair.client->handshakeComplete());
    EXPECT_EQ(pair.serverPlain, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(pair.client->selectedProtocol(), "http/1.1");

    // A TLS record holds at most 16384 bytes of plain text, so 300000 bytes need at least 19
    // records. The alphabet's 26 letters do not divide 16384, so a lost record would shift the
    // pattern and show.
    std::string big(300000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    pair.server->write(big);
    pair.pump();
    EXPECT_EQ(pair.clientPlain, big);

    pair.server->shutdown();
    pair.pump();
    EXPECT_TRUE(pair.client->peerClosed());
}

// Which server name reaches the origin, per kind of host.
TEST(TlsEngine, SendsServerNameOnlyForNames)
{
    struct Case
    {
        std::string host;
        std::string expectedName;
    };
    const Case cases[] = {
        {"origin.test", "origin.test"},
        {"127.0.0.1", ""}, // IPv4 literal: no name
        {"::1", ""},       // IPv6 literal: no name either
    };
    for (const auto& c : cases) {
        // Without verification the certificate has no say, and the handshake completes for each
        // host, leaving the name as the only difference.
        Pair pair = makePair(c.host, false);
        pair.pump();
        ASSERT_EQ(pair.serverError, "") << c.host;
        EXPECT_TRUE(pair.server->handshakeComplete()) << c.host;
        EXPECT_EQ(pair.server->serverName(), c.expectedName) << c.host;
    }
}

// Verification outcomes: the chain is trusted, so only the name or address decides.
TEST(TlsEngine, ChecksTheHostNameOrAddressWhenVerifying)
{
    struct Case
    {
        std::string host;
        bool ok;
    };
    const Case cases[] = {
        {"origin.test", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"other.test", false},
        {"127.0.0.2", false},
    };
    for (const auto& c : cases) {
        Pair pair = makePair(c.host, true);
        pair.pump();
        if (c.ok) {
            EXPECT_EQ(pair.clientError, "") << c.host;
            EXPECT_TRUE(pair.client->handshakeComplete()) << c.host;
        } else {
            EXPECT_NE(pair.clientError.find("certificate verify failed"), std::string::npos)
                << c.host << ": " << pair.clientError;
            // The one word covers both a wrong name and a wrong address, and tells them from a
            // chain that is not trusted.
            EXPECT_NE(pair.clientError.find("mismatch"), std::string::npos) << pair.clientError;
        }
    }
}

TEST(TlsEngine, UntrustedCertificateFailsOnlyWhenVerifying)
{
    // Same name, but signed by nobody the client trusts.
    auto stranger = TestCertificate::make("stranger", {"origin.test"}, {});
    auto serverContext = stranger.serverContext();
    auto trusting = certificate().clientContext(true);
    auto trustingNothing = certificate().clientContext(false);
    for (bool verify : {true, false}) {
        auto client =
            TlsEngine::client((verify ? trusting : trustingNothing).get(), "origin.test", verify);
        auto server = TlsEngine::server(serverContext.get());
        ASSERT_TRUE(client.ok() && server.ok());
        Pair pair{std::move(client).value(), std::move(server).value(), {}, {}, {}, {}};
        pair.pump();
        if (verify) {
            EXPECT_NE(pair.clientError.find("certificate verify failed (self-signed certificate)"),
                      std::string::npos)
                << pair.clientError;
            EXPECT_FALSE(pair.client->handshakeComplete());
        } else {
            EXPECT_EQ(pair.clientError, "");
            EXPECT_TRUE(pair.client->handshakeComplete());
        }
    }
}

TEST(TlsEngine, GarbageIsAnError)
{
    Pair pair = makePair("origin.test", false);
    // A plain HTTP request starts with a byte that is no TLS record type, so the server fails
    // without the client taking part.
    pair.server->feed("GET / HTTP/1.1\r\n\r\n");
    std::string plain;
    auto status = pair.server->process(plain);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(plain.empty());
    // The error sticks: later calls report it again.
    EXPECT_FALSE(pair.server->process(plain).ok());
}

TEST(TlsEngine, TransportEndWithoutCloseNotifyEndsTheStream)
{
    Pair pair = makePair("origin.test", false);
    pair.pump();
    pair.server->write("partial");
    pair.pump();
    // The transport ends here with no shutdown from the server. The engine has to report that as a
    // normal close, not as an error, and keep the text delivered before it.
    pair.client->feedEnd();
    std::string plain;
    EXPECT_TRUE(pair.client->process(plain).ok());
    EXPECT_TRUE(pair.client->peerClosed());
    EXPECT_EQ(pair.clientPlain, "partial");
}

} // namespace
} // namespace qg::tls
