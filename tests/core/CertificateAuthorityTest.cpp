#include "QuillgateCore/tls/CertificateAuthority.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qg::CertificateAuthority;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<unsigned char>;

constexpr long kDay = 86400;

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
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

qg::X509Ptr parseDER(std::string_view der)
{
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    qg::X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(certificate);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        << "trailing bytes after the DER";
    return certificate;
}

std::string derOf(X509* certificate)
{
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

Bytes nameDER(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length);
    return Bytes(der, der + length);
}

Bytes extensionValue(X509_EXTENSION* extension)
{
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    return Bytes(value->data, value->data + value->length);
}

Bytes concat(Bytes head, const std::array<std::uint8_t, 20>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::array<std::uint8_t, 20> sha1OfPublicKey(X509* certificate)
{
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate);
    std::array<std::uint8_t, 20> digest{};
    SHA1(key->data, static_cast<std::size_t>(key->length), digest.data());
    return digest;
}

long secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to)
{
    int days = 0, seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
    return days * kDay + seconds;
}

// The serial is 20 random bytes without leading zero bytes, as a minimal positive INTEGER.
void expectRandomSerialEncoding(X509* certificate)
{
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &der);
    ASSERT_GE(length, 3);
    Bytes encoded(der, der + length);
    OPENSSL_free(der);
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

void expectEcdsaSha256Signature(X509* certificate)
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
    ECDSA_SIG* value = d2i_ECDSA_SIG(nullptr, &p, signature->length);
    EXPECT_NE(value, nullptr) << "signature is not a DER ECDSA-Sig-Value";
    EXPECT_EQ(p, signature->data + signature->length);
    ECDSA_SIG_free(value);
}

void expectP256UncompressedKey(X509* certificate)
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
void expectSubject(X509* certificate, const std::string& commonName)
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

void expectIssuedAround(X509* certificate, long lifetimeSeconds)
{
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    EXPECT_EQ(ASN1_STRING_type(notBefore), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_UTCTIME);
    EXPECT_EQ(secondsBetween(notBefore, notAfter), lifetimeSeconds + 3600);
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    long sinceNotBefore = secondsBetween(notBefore, now);
    EXPECT_GE(sinceNotBefore, 3600 - 2);
    EXPECT_LE(sinceNotBefore, 3600 + 5);
    ASN1_TIME_free(now);
}

struct ExpectedExtension
{
    int nid;
    bool critical;
    Bytes value;
};

void expectExtensions(X509* certificate, const std::vector<ExpectedExtension>& expected)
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

std::shared_ptr<CertificateAuthority> load(const fs::path& directory)
{
    auto authority = CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    EXPECT_TRUE(authority.ok()) << (authority.ok() ? "" : authority.error().description());
    return authority.ok() ? authority.value() : nullptr;
}

// Writes a root pair whose notAfter is `daysLeft` whole days after the current second.
std::string plantRoot(const fs::path& directory, long daysLeft)
{
    auto key = CertificateAuthority::generateKey();
    auto created = std::chrono::floor<std::chrono::seconds>(Clock::now()) -
                   std::chrono::seconds((3650 - daysLeft) * kDay);
    auto certificate =
        CertificateAuthority::makeRootCertificate("Planted Root", key->get(), created);
    EXPECT_TRUE(certificate.ok());

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    writeFile(directory / CertificateAuthority::keyFileName,
              std::string_view(data, static_cast<std::size_t>(length)));
    BIO_free(bio);

    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate->get());
    length = BIO_get_mem_data(bio, &data);
    writeFile(directory / CertificateAuthority::certificateFileName,
              std::string_view(data, static_cast<std::size_t>(length)));
    BIO_free(bio);

    return CertificateAuthority(
               "Planted Root", std::move(key).value(), std::move(certificate).value())
        .rootFingerprint();
}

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
    auto key = CertificateAuthority::generateKey();
    ASSERT_TRUE(key.ok());
    // 2045-01-01: notBefore stays in UTCTime, notAfter (2054) needs GeneralizedTime.
    auto created = Clock::from_time_t(2366841600);
    auto certificate = CertificateAuthority::makeRootCertificate("Later", key->get(), created);
    ASSERT_TRUE(certificate.ok());
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate->get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate->get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(certificate->get()),
                             X509_get0_notAfter(certificate->get())),
              3650 * kDay + 3600);
}

TEST(CertificateAuthorityRoot, StoredFilesAndFingerprint)
{
    TemporaryDirectory directory;
    auto authority = load(directory.path());
    ASSERT_TRUE(authority);

    // Certificate file: BEGIN line, Base64 in lines of 64 (last shorter or equal), END line, no
    // final line feed; the same text as rootCertificatePEM.
    const std::string pem = readFile(directory.path() / CertificateAuthority::certificateFileName);
    EXPECT_EQ(pem, authority->rootCertificatePEM());
    ASSERT_FALSE(pem.empty());
    EXPECT_NE(pem.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= pem.size();) {
        std::size_t end = pem.find('\n', at);
        if (end == std::string::npos)
            end = pem.size();
        lines.push_back(pem.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size())
            EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
        else
            EXPECT_TRUE(!lines[i].empty() && lines[i].size() <= 64)
                << "last line " << lines[i].size();
        EXPECT_TRUE(std::all_of(lines[i].begin(), lines[i].end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
        })) << lines[i];
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    qg::X509Ptr fromPem(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(fromPem);
    EXPECT_EQ(derOf(fromPem.get()), authority->rootCertificateDER().str());

    // Key file: owner-only, PKCS #8, the root's own P-256 key.
    struct stat info
    {
    };
    ASSERT_EQ(stat((directory.path() / CertificateAuthority::keyFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string keyText = readFile(directory.path() / CertificateAuthority::keyFileName);
    EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    qg::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(authority->rootCertificate(), key.get()), 1);

    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"root-ca.cert.pem", "root-ca.key.pem"}));

    // Fingerprint: SHA-256 of the DER, 32 upper-case pairs joined by colons.
    const std::string fingerprint = authority->rootFingerprint();
    EXPECT_EQ(fingerprint.size(), 95u);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(fingerprint[i], ':') << i;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fingerprint[i])) ||
                        (fingerprint[i] >= 'A' && fingerprint[i] <= 'F'))
                << i;
    }
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(authority->rootCertificateDER().data()),
           authority->rootCertificateDER().size(),
           digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 32 && 3 * i + 1 < fingerprint.size(); ++i) {
        EXPECT_EQ(fingerprint[3 * i], kHex[digest[i] >> 4]) << "byte " << i;
        EXPECT_EQ(fingerprint[3 * i + 1], kHex[digest[i] & 0xF]) << "byte " << i;
    }
}

TEST(CertificateAuthorityRoot, KeyFileIsOwnerOnlyWhateverTheUmask)
{
    TemporaryDirectory directory;
    const mode_t previous = umask(0);
    auto authority = load(directory.path());
    umask(previous);
    ASSERT_TRUE(authority);
    struct stat info
    {
    };
    ASSERT_EQ(stat((directory.path() / CertificateAuthority::keyFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // An existing key file with wider permissions is replaced by a new owner-only file.
    fs::remove(directory.path() / CertificateAuthority::certificateFileName);
    fs::permissions(directory.path() / CertificateAuthority::keyFileName, fs::perms::all);
    ASSERT_TRUE(load(directory.path()));
    ASSERT_EQ(stat((directory.path() / CertificateAuthority::keyFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(CertificateAuthorityRoot, SecondStartReusesTheStoredRoot)
{
    TemporaryDirectory directory;
    auto first = load(directory.path());
    ASSERT_TRUE(first);
    const std::string key = readFile(directory.path() / CertificateAuthority::keyFileName);
    auto second = load(directory.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rootFingerprint(), first->rootFingerprint());
    EXPECT_EQ(second->rootCertificatePEM(), first->rootCertificatePEM());
    EXPECT_EQ(readFile(directory.path() / CertificateAuthority::keyFileName), key);
}

// Every way the stored pair can be unusable leads to a new root and two rewritten files.
TEST(CertificateAuthorityRoot, UnusableStoredRootIsReplaced)
{
    const auto keyName = CertificateAuthority::keyFileName;
    const auto certificateName = CertificateAuthority::certificateFileName;
    const struct
    {
        const char* name;
        std::function<void(const fs::path&, const CertificateAuthority&)> spoil;
    } cases[] = {
        {"key file missing",
         [&](const fs::path& d, const CertificateAuthority&) { fs::remove(d / keyName); }},
        {"certificate file missing",
         [&](const fs::path& d, const CertificateAuthority&) { fs::remove(d / certificateName); }},
        {"key file not PEM",
         [&](const fs::path& d, const CertificateAuthority&) {
             writeFile(d / keyName, "not a key");
         }},
        {"key of another root",
         [&](const fs::path& d, const CertificateAuthority&) {
             TemporaryDirectory other;
             ASSERT_TRUE(load(other.path()));
             fs::copy_file(
                 other.path() / keyName, d / keyName, fs::copy_options::overwrite_existing);
         }},
        {"key of another curve",
         [&](const fs::path& d, const CertificateAuthority&) {
             qg::EvpPkeyPtr other(EVP_EC_gen("P-384"));
             BIO* bio = BIO_new(BIO_s_mem());
             PEM_write_bio_PKCS8PrivateKey(bio, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
             char* data = nullptr;
             long length = BIO_get_mem_data(bio, &data);
             writeFile(d / keyName, std::string_view(data, static_cast<std::size_t>(length)));
             BIO_free(bio);
         }},
        {"certificate with another PEM label",
         [&](const fs::path& d, const CertificateAuthority& ca) {
             std::string pem = ca.rootCertificatePEM();
             pem.replace(pem.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
             pem.replace(pem.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
             writeFile(d / certificateName, pem);
         }},
        {"certificate file with a second PEM document",
         [&](const fs::path& d, const CertificateAuthority& ca) {
             writeFile(d / certificateName,
                       ca.rootCertificatePEM() + "\n" + ca.rootCertificatePEM());
         }},
        {"certificate text not PEM",
         [&](const fs::path& d, const CertificateAuthority&) {
             writeFile(d / certificateName, "hello, world\n");
         }},
        {"certificate PEM around a broken DER",
         [&](const fs::path& d, const CertificateAuthority&) {
             writeFile(d / certificateName,
                       "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----");
         }},
        {"key file not UTF-8",
         [&](const fs::path& d, const CertificateAuthority&) {
             writeFile(d / keyName, "\xc0\xaf\n" + readFile(d / keyName));
         }},
        {"certificate file not UTF-8",
         [&](const fs::path& d, const CertificateAuthority& ca) {
             writeFile(d / certificateName, "\xff\xfe\n" + ca.rootCertificatePEM());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        auto original = load(directory.path());
        ASSERT_TRUE(original);
        c.spoil(directory.path(), *original);
        const std::string spoiltKey = readFile(directory.path() / keyName);
        const std::string spoiltCertificate = readFile(directory.path() / certificateName);

        auto replaced = load(directory.path());
        ASSERT_TRUE(replaced);
        EXPECT_NE(replaced->rootFingerprint(), original->rootFingerprint());
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(replaced->rootCertificate()),
                                   X509_get0_serialNumber(original->rootCertificate())),
                  0);
        EXPECT_NE(readFile(directory.path() / keyName), spoiltKey);
        EXPECT_NE(readFile(directory.path() / certificateName), spoiltCertificate);
        EXPECT_EQ(readFile(directory.path() / certificateName), replaced->rootCertificatePEM());
        // And the replacement is what the next start uses.
        auto again = load(directory.path());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->rootFingerprint(), replaced->rootFingerprint());
    }
}

TEST(CertificateAuthorityRoot, RootCloseToExpiryIsReplaced)
{
    const struct
    {
        long daysLeft;
        bool reused;
    } cases[] = {
        {31, true},
        {30, false}, // exactly 30 days left is not enough
        {29, false},
        {-1, false}, // already expired
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("days left: " + std::to_string(c.daysLeft));
        TemporaryDirectory directory;
        const std::string planted = plantRoot(directory.path(), c.daysLeft);
        auto authority = load(directory.path());
        ASSERT_TRUE(authority);
        EXPECT_EQ(authority->rootFingerprint() == planted, c.reused);
        if (!c.reused)
            expectSubject(authority->rootCertificate(), "Quillgate Root CA");
    }
}

TEST(CertificateAuthorityRoot, FileSystemFailuresAreReported)
{
    TemporaryDirectory directory;
    // The data directory path names a file.
    writeFile(directory.path() / "occupied", "x");
    auto blocked = CertificateAuthority::loadOrCreate(directory.path() / "occupied" / "data",
                                                      "Quillgate Root CA");
    ASSERT_FALSE(blocked.ok());
    EXPECT_FALSE(blocked.error().description().empty());

    // The key path is a directory, so the key cannot be put in place.
    fs::create_directories(directory.path() / "d" / CertificateAuthority::keyFileName / "inside");
    auto unwritable =
        CertificateAuthority::loadOrCreate(directory.path() / "d", "Quillgate Root CA");
    ASSERT_FALSE(unwritable.ok());
    EXPECT_NE(unwritable.error().description().find("root-ca.key.pem"), std::string::npos)
        << unwritable.error().description();
    EXPECT_FALSE(fs::exists(directory.path() / "d" / CertificateAuthority::certificateFileName));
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

qg::X509Ptr leafOf(const std::shared_ptr<SSL_CTX>& context)
{
    X509* leaf = SSL_CTX_get0_certificate(context.get());
    EXPECT_NE(leaf, nullptr);
    return leaf ? parseDER(derOf(leaf)) : nullptr;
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
