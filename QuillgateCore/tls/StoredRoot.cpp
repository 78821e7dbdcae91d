#include "QuillgateCore/tls/StoredRoot.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/SmallFile.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/tls/CertificateProfiles.h"
#include "QuillgateCore/tls/OpenSslError.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qg {

namespace {

namespace fs = std::filesystem;
using certificates::Clock;

constexpr std::chrono::seconds kRenewalMargin{2'592'000}; // 30 days
// Root files are small; anything larger is not ours and is replaced.
constexpr std::uintmax_t kMaxStoredFileBytes = 1 << 20;

int refusePassword(char*, int, int, void*)
{
    return -1;
}

bool isP256(EVP_PKEY* key)
{
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC"))
        return false;
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == SN_X9_62_prime256v1;
}

Result<std::string> pkcs8Pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return cryptoError("Could not encode the private key");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return pem;
}

// The certificate of a file that is exactly one PEM document labelled "CERTIFICATE" around
// one DER certificate with nothing after it.
X509Ptr parseCertificatePem(const std::string& text)
{
    // A second BEGIN line makes it something we did not write.
    static constexpr std::string_view kBegin = "-----BEGIN ";
    const std::size_t firstBegin = text.find(kBegin);
    if (firstBegin == std::string::npos || text.find(kBegin, firstBegin + 1) != std::string::npos)
        return nullptr;

    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLength = 0;
    const bool read = bio && PEM_read_bio(bio.get(), &label, &header, &der, &derLength) == 1;
    OpenSslMemory<char> ownedLabel(label);
    OpenSslMemory<char> ownedHeader(header);
    OpenSslMemory<unsigned char> ownedDer(der);
    X509Ptr certificate;
    if (read && std::string_view(label) == "CERTIFICATE") {
        const unsigned char* p = der;
        certificate.reset(d2i_X509(nullptr, &p, derLength));
        if (certificate && p != der + derLength)
            certificate.reset();
    }
    ERR_clear_error();
    return certificate;
}

// The stored pair when every file reads and parses and the root outlives the renewal margin.
std::optional<StoredRoot>
loadStoredRoot(const fs::path& keyPath, const fs::path& certificatePath, Clock::time_point now)
{
    auto keyText = readSmallFile(keyPath, kMaxStoredFileBytes);
    if (!keyText || !isValidUtf8(*keyText))
        return std::nullopt;
    auto certificateText = readSmallFile(certificatePath, kMaxStoredFileBytes);
    if (!certificateText || !isValidUtf8(*certificateText)) {
        OPENSSL_cleanse(keyText->data(), keyText->size());
        return std::nullopt;
    }

    BioPtr keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr)
                          : nullptr);
    OPENSSL_cleanse(keyText->data(), keyText->size());
    if (!isP256(key.get())) {
        ERR_clear_error();
        return std::nullopt;
    }

    X509Ptr certificate = parseCertificatePem(*certificateText);
    if (!certificate)
        return std::nullopt;
    // A key that is not the root's own would sign leaves no client can verify against the root
    // the user installed, for as long as the root lives: such a pair (left by an interrupted
    // replacement, say) is replaced like any other unusable one.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }

    auto notAfter = certificates::notAfterOf(certificate.get());
    if (!notAfter || !(*notAfter > now + kRenewalMargin))
        return std::nullopt;
    return StoredRoot{std::move(key), std::move(certificate)};
}

} // namespace

Result<StoredRoot> StoredRoot::loadOrCreate(const fs::path& directory, std::string_view commonName)
{
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return Error{"Could not create the folder " + directory.string() + ": " + ec.message()};

    const fs::path keyPath = directory / keyFileName;
    const fs::path certificatePath = directory / certificateFileName;
    const auto now = Clock::now();

    if (auto stored = loadStoredRoot(keyPath, certificatePath, now))
        return std::move(*stored);

    auto key = certificates::generateKey();
    if (!key)
        return key.error();
    auto certificate = certificates::makeRootCertificate(commonName, key->get(), now);
    if (!certificate)
        return certificate.error();

    auto keyPem = pkcs8Pem(key->get());
    if (!keyPem)
        return keyPem.error();
    Status wroteKey = writeFileAtomically(keyPath, *keyPem, 0600, true);
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (!wroteKey)
        return wroteKey.error();

    auto der = certificates::derOf(certificate->get());
    if (!der)
        return cryptoError("Could not encode the root certificate");
    if (Status wrote = writeFileAtomically(
            certificatePath, certificates::pemEncode("CERTIFICATE", *der), 0644, false);
        !wrote)
        return wrote.error();

    return StoredRoot{std::move(key).value(), std::move(certificate).value()};
}

} // namespace qg
