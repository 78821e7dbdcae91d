#pragma once

// Checks shared by the certificate authority's suites: the parts of a certificate that its
// profile fixes, and a temporary data directory to load an authority from.
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qg::test::certs {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

inline constexpr long kDay = 86400;

class TemporaryDirectory
{
  public:
    TemporaryDirectory()
    {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("qg-ca-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TemporaryDirectory()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline X509Ptr parseDER(std::string_view der)
{
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(certificate);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        << "trailing bytes after the DER";
    return certificate;
}

inline std::string derOf(X509* certificate)
{
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    OpenSslMemory<unsigned char> owned(der);
    return std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
}

inline Bytes nameDER(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length);
    return Bytes(der, der + length);
}

inline Bytes extensionValue(X509_EXTENSION* extension)
{
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    return Bytes(value->data, value->data + value->length);
}

inline Bytes concat(Bytes head, const std::array<std::uint8_t, 20>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

inline std::array<std::uint8_t, 20> sha1OfPublicKey(X509* certificate)
{
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate);
    std::array<std::uint8_t, 20> digest{};
    SHA1(key->data, static_cast<std::size_t>(key->length), digest.data());
    return digest;
}

inline long secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to)
{
    int days = 0, seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
    return days * kDay + seconds;
}

// The serial is 20 random bytes without leading zero bytes, as a minimal positive INTEGER.
inline void expectRandomSerialEncoding(X509* certificate)
{
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &der);
    OpenSslMemory<unsigned char> owned(der);
    ASSERT_GE(length, 3);
    Bytes encoded(der, der + length);
    ASSERT_EQ(encoded[0], 0x02);
    const std::size_t contentLength = encoded[1];
    ASSERT_EQ(contentLength + 2, encoded.size());
    if (encoded[2] == 0x00) {
        ASSERT_GE(contentLength, 2u);
        EXPECT_GE(encoded[3], 0x80) << "superfluous leading zero";
        EXPECT_LE(contentLength, 21u);
    } else {
        EXPECT_LT(encoded[2], 0x80) << "negative serial";
        EXPECT_LE(contentLength, 20u);
    }
    // Twenty random bytes almost never shrink by more than two.
    EXPECT_GE(contentLength, 18u);
}

inline void expectEcdsaSha256Signature(X509* certificate)
{
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature, &outer, certificate);
    for (const X509_ALGOR* algorithm : {outer, X509_get0_tbs_sigalg(certificate)}) {
        const ASN1_OBJECT* oid = nullptr;
        int parameterType = 0;
        X509_ALGOR_get0(&oid, &parameterType, nullptr, algorithm);
        EXPECT_EQ(OBJ_obj2nid(oid), NID_ecdsa_with_SHA256);
        EXPECT_EQ(parameterType, V_ASN1_UNDEF) << "parameters must be absent";
    }
    const unsigned char* p = signature->data;
    OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> value(d2i_ECDSA_SIG(nullptr, &p, signature->length));
    EXPECT_NE(value.get(), nullptr) << "signature is not a DER ECDSA-Sig-Value";
    EXPECT_EQ(p, signature->data + signature->length);
}

inline void expectP256UncompressedKey(X509* certificate)
{
    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
    ASN1_OBJECT* algorithmOid = nullptr;
    const unsigned char* point = nullptr;
    int pointLength = 0;
    X509_ALGOR* algorithm = nullptr;
    ASSERT_EQ(X509_PUBKEY_get0_param(&algorithmOid, &point, &pointLength, &algorithm, publicKey),
              1);
    EXPECT_EQ(OBJ_obj2nid(algorithmOid), NID_X9_62_id_ecPublicKey);
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    ASSERT_EQ(parameterType, V_ASN1_OBJECT) << "curve must be a named curve";
    EXPECT_EQ(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)), NID_X9_62_prime256v1);
    ASSERT_EQ(pointLength, 65);
    EXPECT_EQ(point[0], 0x04) << "point must be uncompressed";
}

// CN then O, each in its own RDN, both UTF8String.
inline void expectSubject(X509* certificate, const std::string& commonName)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    const struct
    {
        int nid;
        std::string value;
    } expected[] = {{NID_commonName, commonName}, {NID_organizationName, "Quillgate"}};
    for (int i = 0; i < 2; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "each attribute is its own RDN";
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].nid);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              ASN1_STRING_length(value)),
                  expected[i].value);
    }
}

inline void expectIssuedAround(X509* certificate, long lifetimeSeconds)
{
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    EXPECT_EQ(ASN1_STRING_type(notBefore), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_UTCTIME);
    EXPECT_EQ(secondsBetween(notBefore, notAfter), lifetimeSeconds + 3600);
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_set(nullptr, std::time(nullptr)));
    long sinceNotBefore = secondsBetween(notBefore, now.get());
    EXPECT_GE(sinceNotBefore, 3600 - 2);
    EXPECT_LE(sinceNotBefore, 3600 + 5);
}

struct ExpectedExtension
{
    int nid;
    bool critical;
    Bytes value;
};

inline void expectExtensions(X509* certificate, const std::vector<ExpectedExtension>& expected)
{
    ASSERT_EQ(X509_get_ext_count(certificate), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, static_cast<int>(i));
        SCOPED_TRACE("extension " + std::to_string(i));
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected[i].nid);
        EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, expected[i].critical);
        EXPECT_EQ(extensionValue(extension), expected[i].value);
    }
}

inline std::shared_ptr<CertificateAuthority> load(const fs::path& directory)
{
    auto authority = CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    EXPECT_TRUE(authority.ok()) << (authority.ok() ? "" : authority.error().description());
    return authority.ok() ? authority.value() : nullptr;
}

// The leaf a server context presents, parsed again from its DER.
inline X509Ptr leafOf(const std::shared_ptr<SSL_CTX>& context)
{
    X509* leaf = SSL_CTX_get0_certificate(context.get());
    EXPECT_NE(leaf, nullptr);
    return leaf ? parseDER(derOf(leaf)) : nullptr;
}

} // namespace qg::test::certs
