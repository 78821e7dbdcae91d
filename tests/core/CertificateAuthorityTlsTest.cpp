// Real TLS handshakes against the authority's server contexts, over a connected socket pair:
// the server side runs on its own thread with the context under test, the client is an
// OpenSSL client that trusts only the root.
#include "AuthorityFixture.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "QuillgateCore/tls/OpenSslHandles.h"
#include "QuillgateCore/tls/ServerContext.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qg::CertificateAuthority;

struct ClientOptions
{
    explicit ClientOptions(std::string host, int maxVersion = 0)
        : host(std::move(host)), maxVersion(maxVersion)
    {
    }

    std::string host;   // the name (or IPv4 literal) the client checks
    int maxVersion = 0; // 0: the library's newest
    std::vector<std::string> alpn;
    bool renegotiate = false;
    bool http2Offered = true; // the server connection's setting
};

struct Outcome
{
    bool clientConnected = false;
    bool serverAccepted = false;
    long verifyResult = -1;
    std::string alpn;
    int presentedChainLength = 0;
    qg::X509Ptr peer;
    unsigned long serverError = 0;
    bool renegotiated = false;
};

void setTimeout(int fd)
{
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Outcome handshake(const std::shared_ptr<SSL_CTX>& server, X509* root, const ClientOptions& options)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        return {};
    }
    setTimeout(fds[0]);
    setTimeout(fds[1]);

    Outcome outcome;
    std::thread serverThread([&, fd = fds[0]] {
        qg::SslPtr ssl(SSL_new(server.get()));
        qg::setHttp2Offered(ssl.get(), options.http2Offered);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) {
            outcome.serverAccepted = true;
            // Serve until the client goes, so a renegotiation attempt reaches us.
            char buffer[256];
            while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
            }
            SSL_shutdown(ssl.get());
        } else {
            outcome.serverError = ERR_peek_last_error();
        }
        ERR_clear_error();
        ssl.reset();
        close(fd);
    });

    qg::SslCtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = clientContext.get();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (options.maxVersion != 0) {
        // Let the client really speak old versions, so a refusal comes from the server.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
    }
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& protocol : options.alpn)
            wire += static_cast<char>(protocol.size()) + protocol;
        SSL_CTX_set_alpn_protos(ctx,
                                reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
    qg::SslPtr ssl(SSL_new(ctx));
    if (CertificateAuthority::ipv4Bytes(options.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), options.host.c_str());
        SSL_set1_host(ssl.get(), options.host.c_str());
    }
    SSL_set_fd(ssl.get(), fds[1]);
    if (SSL_connect(ssl.get()) == 1) {
        outcome.clientConnected = true;
        outcome.verifyResult = SSL_get_verify_result(ssl.get());
        const unsigned char* selected = nullptr;
        unsigned int selectedLength = 0;
        SSL_get0_alpn_selected(ssl.get(), &selected, &selectedLength);
        outcome.alpn.assign(reinterpret_cast<const char*>(selected), selectedLength);
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
        outcome.presentedChainLength = chain ? sk_X509_num(chain) : 0;
        outcome.peer.reset(SSL_get1_peer_certificate(ssl.get()));
        if (options.renegotiate) {
            outcome.renegotiated =
                SSL_renegotiate(ssl.get()) == 1 && SSL_do_handshake(ssl.get()) == 1;
        } else {
            SSL_shutdown(ssl.get());
        }
    } else {
        outcome.verifyResult = SSL_get_verify_result(ssl.get());
    }
    ERR_clear_error();
    ssl.reset();
    close(fds[1]);
    serverThread.join();
    return outcome;
}

class CertificateAuthorityTls : public qg::test::AuthorityFixture
{
  protected:
    // A side that gives up closes its socket while the other may still be writing.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    std::shared_ptr<SSL_CTX> context(const std::string& host)
    {
        auto context = authority_->serverContext(host);
        EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error().description());
        return context.ok() ? context.value() : nullptr;
    }
};

TEST_F(CertificateAuthorityTls, ClientTrustingOnlyTheRootValidatesTheLeaf)
{
    const struct
    {
        const char* serverHost; // what the CONNECT named
        const char* clientHost; // what the client checks
        long verifyResult;
    } cases[] = {
        {"Secure.Example.com", "secure.example.com", X509_V_OK},
        {"192.168.1.10", "192.168.1.10", X509_V_OK}, // through the iPAddress entry
        // The client really checks the name, so the two above prove the leaf matches.
        {"secure.example.com", "other.example.com", X509_V_ERR_HOSTNAME_MISMATCH},
        {"192.168.1.10", "192.168.1.11", X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serverHost) + " checked as " + c.clientHost);
        auto server = context(c.serverHost);
        ASSERT_TRUE(server);
        Outcome outcome =
            handshake(server, authority_->rootCertificate(), ClientOptions(c.clientHost));
        EXPECT_EQ(outcome.verifyResult, c.verifyResult);
        EXPECT_EQ(outcome.clientConnected, c.verifyResult == X509_V_OK);
        if (c.verifyResult != X509_V_OK)
            continue;
        EXPECT_TRUE(outcome.serverAccepted);
        EXPECT_EQ(outcome.presentedChainLength, 1) << "the root is not sent";
        ASSERT_TRUE(outcome.peer);
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(outcome.peer.get()),
                                X509_get_subject_name(authority_->rootCertificate())),
                  0);
        const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(outcome.peer.get());
        ASSERT_NE(keyId, nullptr);
        const auto& ski = authority_->rootSubjectKeyIdentifier();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyId->data), keyId->length),
                  std::string(reinterpret_cast<const char*>(ski.data()), ski.size()));
    }
}

TEST_F(CertificateAuthorityTls, TlsOnePointTwoIsTheMinimum)
{
    auto server = context("versions.example");
    ASSERT_TRUE(server);
    const struct
    {
        int maxVersion;
        bool accepted;
    } cases[] = {
        {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {0, true}, // TLS 1.3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxVersion);
        Outcome outcome = handshake(
            server, authority_->rootCertificate(), ClientOptions("versions.example", c.maxVersion));
        EXPECT_EQ(outcome.clientConnected, c.accepted);
        EXPECT_EQ(outcome.serverAccepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(ERR_GET_REASON(outcome.serverError), SSL_R_UNSUPPORTED_PROTOCOL)
                << "the server, not the client, must refuse";
        }
    }
}

TEST_F(CertificateAuthorityTls, AlpnAnswersH2WhenOfferedElseHttp11OrNothing)
{
    auto server = context("alpn.example");
    ASSERT_TRUE(server);
    const struct
    {
        bool http2Offered; // the setting, on the server's connection
        std::vector<std::string> offered;
        std::string selected;
    } cases[] = {
        // With HTTP/2 on (the default): the server's preference, whatever the client's order.
        {true, {"h2", "http/1.1"}, "h2"},
        {true, {"http/1.1", "h2"}, "h2"},
        {true, {"h2"}, "h2"},
        {true, {"http/1.1"}, "http/1.1"},
        {true, {"spdy/3", "http/1.1"}, "http/1.1"},
        {true, {}, ""},
        // With it off: "http/1.1" or nothing.
        {false, {"h2", "http/1.1"}, "http/1.1"},
        {false, {"http/1.1"}, "http/1.1"},
        {false, {}, ""},     // no ALPN at all still connects
        {false, {"h2"}, ""}, // nothing in common: carry on without ALPN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.http2Offered << " " << c.offered.size());
        ClientOptions options("alpn.example");
        options.alpn = c.offered;
        options.http2Offered = c.http2Offered;
        Outcome outcome = handshake(server, authority_->rootCertificate(), options);
        EXPECT_TRUE(outcome.clientConnected);
        EXPECT_EQ(outcome.alpn, c.selected);
    }
}

TEST_F(CertificateAuthorityTls, ClientRenegotiationIsRefused)
{
    auto server = context("renegotiate.example");
    ASSERT_TRUE(server);
    ClientOptions options("renegotiate.example", TLS1_2_VERSION);
    options.renegotiate = true;
    Outcome outcome = handshake(server, authority_->rootCertificate(), options);
    ASSERT_TRUE(outcome.clientConnected);
    EXPECT_FALSE(outcome.renegotiated);
}

} // namespace
