// The per-host leaf cache: one leaf and one context per host whatever its case, and nothing
// kept for a host that cannot be issued.
#include "CertificateChecks.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace {

using namespace qg::test::certs;

TEST(CertificateAuthorityLeaf, HostsDifferingInCaseShareOneContextAndLeaf)
{
    TemporaryDirectory directory;
    auto authority = load(directory.path());
    ASSERT_TRUE(authority);
    auto mixed = authority->serverContext("WWW.Example.Com");
    auto lower = authority->serverContext("www.example.com");
    auto again = authority->serverContext("www.example.com");
    ASSERT_TRUE(mixed.ok() && lower.ok() && again.ok());
    EXPECT_EQ(mixed->get(), lower->get());
    EXPECT_EQ(lower->get(), again->get());
    EXPECT_EQ(authority->issuedLeafCount(), 1u);
    auto leaf = leafOf(lower.value());
    ASSERT_TRUE(leaf);
    expectSubject(leaf.get(), "www.example.com");

    auto other = authority->serverContext("other.example.com");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), lower->get());
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(SSL_CTX_get0_certificate(other->get())),
                               X509_get0_serialNumber(leaf.get())),
              0);
    EXPECT_EQ(authority->issuedLeafCount(), 2u);

    // Lower-casing is Unicode's: the Kelvin sign becomes an ASCII "k", so the host is the same
    // as its ASCII spelling and can be issued.
    auto kelvin = authority->serverContext("\xE2\x84\xAA"
                                           "elvin.example");
    ASSERT_TRUE(kelvin.ok()) << kelvin.error().description();
    auto ascii = authority->serverContext("kelvin.example");
    ASSERT_TRUE(ascii.ok());
    EXPECT_EQ(kelvin->get(), ascii->get());
    auto kelvinLeaf = leafOf(kelvin.value());
    ASSERT_TRUE(kelvinLeaf);
    expectSubject(kelvinLeaf.get(), "kelvin.example");
    EXPECT_EQ(authority->issuedLeafCount(), 3u);
}

TEST(CertificateAuthorityLeaf, HostsThatCannotBeANameFailAndCacheNothing)
{
    TemporaryDirectory directory;
    auto authority = load(directory.path());
    ASSERT_TRUE(authority);
    for (const char* host : {"b\xC3\xBC"
                             "cher.example",
                             "caf\xC3\xA9",
                             "",
                             "bad host",
                             "nul\x01host"}) {
        SCOPED_TRACE(host);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto context = authority->serverContext(host);
            ASSERT_FALSE(context.ok());
            EXPECT_FALSE(context.error().description().empty());
        }
    }
    EXPECT_EQ(authority->issuedLeafCount(), 0u);
    // A failure leaves the authority usable.
    EXPECT_TRUE(authority->serverContext("example.com").ok());
}

} // namespace
