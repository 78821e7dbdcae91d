// The root's two files: what a first start writes, when a later start reuses them and when it
// replaces them.
#include "CertificateChecks.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "QuillgateCore/tls/CertificateProfiles.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace qg::test::certs;
using qg::CertificateAuthority;
namespace certificates = qg::certificates;
using Clock = std::chrono::system_clock;

// Writes a root pair whose notAfter is `daysLeft` whole days after the current second.
std::string plantRoot(const fs::path& directory, long daysLeft)
{
    auto key = certificates::generateKey();
    auto created = std::chrono::floor<std::chrono::seconds>(Clock::now()) -
                   std::chrono::seconds((3650 - daysLeft) * kDay);
    auto certificate = certificates::makeRootCertificate("Planted Root", key->get(), created);
    EXPECT_TRUE(certificate.ok());

    qg::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    writeFile(directory / CertificateAuthority::keyFileName,
              std::string_view(data, static_cast<std::size_t>(length)));

    bio.reset(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate->get());
    length = BIO_get_mem_data(bio.get(), &data);
    writeFile(directory / CertificateAuthority::certificateFileName,
              std::string_view(data, static_cast<std::size_t>(length)));

    return CertificateAuthority(
               "Planted Root", std::move(key).value(), std::move(certificate).value())
        .rootFingerprint();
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
    qg::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    qg::X509Ptr fromPem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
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
    bio.reset(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    qg::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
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
             qg::BioPtr bio(BIO_new(BIO_s_mem()));
             PEM_write_bio_PKCS8PrivateKey(
                 bio.get(), other.get(), nullptr, nullptr, 0, nullptr, nullptr);
             char* data = nullptr;
             long length = BIO_get_mem_data(bio.get(), &data);
             writeFile(d / keyName, std::string_view(data, static_cast<std::size_t>(length)));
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

} // namespace
