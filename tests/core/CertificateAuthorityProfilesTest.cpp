// The root and leaf certificates the authority signs, field by field, and the IPv4-literal rule
// that picks a leaf's subject alternative name.
#include "CertificateChecks.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "QuillgateCore/tls/CertificateProfiles.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace qg::test::certs;
using qg::CertificateAuthority;
namespace certificates = qg::certificates;
using Clock = std::chrono::system_clock;

TEST(CertificateAuthorityRoot, NewRootFollowsTheProfile)
{
    TemporaryDirectory directory;
    auto authority = load(directory.path() / "nested" / "data");
    ASSERT_TRUE(authority);
    auto root = parseDER(authority->rootCertificateDER());
    ASSERT_TRUE(root);
    X509* x = root.get();

    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    expectRandomSerialEncoding(x);
    expectEcdsaSha256Signature(x);
    expectSubject(x, "Quillgate Root CA");
    EXPECT_EQ(nameDER(X509_get_issuer_name(x)), nameDER(X509_get_subject_name(x)));
    expectIssuedAround(x, 3650 * kDay);
    expectP256UncompressedKey(x);

    const auto ski = sha1OfPublicKey(x);
    EXPECT_EQ(authority->rootSubjectKeyIdentifier(), ski);
    expectExtensions(x,
                     {
                         {NID_basic_constraints, true, {0x30, 0x03, 0x01, 0x01, 0xFF}},
                         {NID_key_usage, true, {0x03, 0x02, 0x01, 0x06}},
                         {NID_subject_key_identifier, false, concat({0x04, 0x14}, ski)},
                     });

    EVP_PKEY* publicKey = X509_get0_pubkey(x);
    EXPECT_EQ(X509_verify(x, publicKey), 1) << "self-signature";

    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm), 1);
    EXPECT_EQ(Clock::to_time_t(authority->rootNotValidAfter()), timegm(&tm));
    EXPECT_EQ(authority->commonName(), "Quillgate Root CA");
    EXPECT_EQ(derOf(authority->rootCertificate()), authority->rootCertificateDER().str());
}

TEST(CertificateAuthorityRoot, TimesAfter2049AreGeneralizedTime)
{
    auto key = certificates::generateKey();
    ASSERT_TRUE(key.ok());
    // 2045-01-01: notBefore stays in UTCTime, notAfter (2054) needs GeneralizedTime.
    auto created = Clock::from_time_t(2366841600);
    auto certificate = certificates::makeRootCertificate("Later", key->get(), created);
    ASSERT_TRUE(certificate.ok());
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate->get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate->get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(certificate->get()),
                             X509_get0_notAfter(certificate->get())),
              3650 * kDay + 3600);
}

TEST(CertificateAuthorityIpv4, RecognisesDottedDecimalOnly)
{
    using Address = std::optional<std::array<std::uint8_t, 4>>;
    const struct
    {
        const char* host;
        Address expected;
    } cases[] = {
        {"192.168.1.10", std::array<std::uint8_t, 4>{192, 168, 1, 10}},
        {"0.0.0.0", std::array<std::uint8_t, 4>{0, 0, 0, 0}},
        {"255.255.255.255", std::array<std::uint8_t, 4>{255, 255, 255, 255}},
        {"1..2.3.4", std::array<std::uint8_t, 4>{1, 2, 3, 4}}, // empty pieces are dropped
        {".1.2.3.4.", std::array<std::uint8_t, 4>{1, 2, 3, 4}},
        {"010.0.0.1", std::array<std::uint8_t, 4>{10, 0, 0, 1}}, // decimal, not octal
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.99999999999", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.4a", std::nullopt},
        {"example.com", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CertificateAuthority::ipv4Bytes(c.host), c.expected) << c.host;
}

Bytes dnsName(std::string_view host)
{
    Bytes der{0x30,
              static_cast<unsigned char>(host.size() + 2),
              0x82,
              static_cast<unsigned char>(host.size())};
    for (char c : host)
        der.push_back(static_cast<unsigned char>(c));
    return der;
}

TEST(CertificateAuthorityLeaf, LeafFollowsTheProfile)
{
    TemporaryDirectory directory;
    auto authority = load(directory.path());
    ASSERT_TRUE(authority);
    const Bytes extendedKeyUsage{0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
                                 0x01, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
    const Bytes authorityKeyId =
        concat({0x30, 0x16, 0x80, 0x14}, authority->rootSubjectKeyIdentifier());

    const struct
    {
        const char* host;
        const char* commonName;
        Bytes subjectAltName;
    } cases[] = {
        {"Api.Example.COM", "api.example.com", dnsName("api.example.com")},
        {"192.168.1.10", "192.168.1.10", {0x30, 0x06, 0x87, 0x04, 0xC0, 0xA8, 0x01, 0x0A}},
        {"256.1.1.1", "256.1.1.1", dnsName("256.1.1.1")},
        {"1.2.3", "1.2.3", dnsName("1.2.3")},
        {"1.2.3.4.5", "1.2.3.4.5", dnsName("1.2.3.4.5")},
        {"::1", "::1", dnsName("::1")},
        // Longer than the 64 characters that name tables usually allow for a CN.
        {"a-very-long-label-that-keeps-going-and-going.and-another-long-label.example.org",
         "a-very-long-label-that-keeps-going-and-going.and-another-long-label.example.org",
         dnsName(
             "a-very-long-label-that-keeps-going-and-going.and-another-long-label.example.org")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto context = authority->serverContext(c.host);
        ASSERT_TRUE(context.ok()) << context.error().description();
        auto leaf = leafOf(context.value());
        ASSERT_TRUE(leaf);
        X509* x = leaf.get();

        EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
        expectRandomSerialEncoding(x);
        expectEcdsaSha256Signature(x);
        EXPECT_EQ(nameDER(X509_get_issuer_name(x)),
                  nameDER(X509_get_subject_name(authority->rootCertificate())));
        expectSubject(x, c.commonName);
        expectIssuedAround(x, 397 * kDay);
        expectP256UncompressedKey(x);
        expectExtensions(x,
                         {
                             {NID_basic_constraints, true, {0x30, 0x00}},
                             {NID_key_usage, true, {0x03, 0x02, 0x05, 0xA0}},
                             {NID_ext_key_usage, false, extendedKeyUsage},
                             {NID_subject_alt_name, false, c.subjectAltName},
                             {NID_authority_key_identifier, false, authorityKeyId},
                         });
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(authority->rootCertificate())), 1)
            << "signed by the root key";
        EXPECT_EQ(X509_check_private_key(x, SSL_CTX_get0_privatekey(context->get())), 1);
        EXPECT_NE(sha1OfPublicKey(x), authority->rootSubjectKeyIdentifier()) << "a key of its own";
    }
    EXPECT_EQ(authority->issuedLeafCount(), std::size(cases));
}

} // namespace
